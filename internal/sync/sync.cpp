/*
 * Writes, withdraws and pages through the tombstones in the deletions table. Record and Revoke
 * work inside the caller's transaction, so a tombstone is committed or rolled back together with
 * the delete or restore it belongs to. ReadFeed walks the table by (deleted_at, id), a key that
 * stays unique when many records share one time, and FeedScope gives the text that ties a cursor
 * to its since value.
 */
#include "sync/sync.hpp"

#include <chrono>

#include <fmt/format.h>

namespace velmo::sync {

namespace {

// Serves both public overloads, hence the conversion of each id to string_view. The conflict
// clause passes over a record that already has a tombstone; any other failure ends the loop and
// goes to the caller.
template <class Ids>
Status record(const db::Tx& tx, std::string_view recordType, const Ids& ids) {
  const Time now = tx.Now();
  for (const auto& id : ids)
    TRY(tx.Exec("INSERT INTO deletions (record_type, record_id, deleted_at) VALUES (?, ?, ?) "
                "ON CONFLICT (record_type, record_id) DO NOTHING",
                recordType, std::string_view(id), now));
  return {};
}

template <class Ids>
Status revoke(const db::Tx& tx, std::string_view recordType, const Ids& ids) {
  for (const auto& id : ids)
    TRY(tx.Exec("DELETE FROM deletions WHERE record_type = ? AND record_id = ?", recordType, std::string_view(id)));
  return {};
}

}  // namespace

Status Record(const db::Tx& tx, std::string_view recordType, std::span<const std::string> ids) {
  return record(tx, recordType, ids);
}
Status Record(const db::Tx& tx, std::string_view recordType, std::initializer_list<std::string_view> ids) {
  return record(tx, recordType, ids);
}
Status Revoke(const db::Tx& tx, std::string_view recordType, std::span<const std::string> ids) {
  return revoke(tx, recordType, ids);
}
Status Revoke(const db::Tx& tx, std::string_view recordType, std::initializer_list<std::string_view> ids) {
  return revoke(tx, recordType, ids);
}

// A table name cannot be a bound parameter, so it is formatted in; Table limits it to compile-time
// constants.
Result<bool> Seen(const db::Tx& tx, Table table, std::string_view recordType, std::string_view id) {
  bool seen = false;
  TRY(tx.QueryRow(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE id = ?) OR EXISTS "
                              "(SELECT 1 FROM deletions WHERE record_type = ? AND record_id = ?)",
                              table.name()),
                  id, recordType, id)
          .Scan(seen));
  return seen;
}

std::string FeedScope(std::optional<Time> since) {
  std::string scope = "deletions:deleted_at:asc";
  if (!since) return scope;
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day is never negative.
  const auto day = floor<days>(*since);
  const year_month_day ymd(day);
  const hh_mm_ss hms(*since - day);
  scope += fmt::format(":{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto ms = hms.subseconds().count(); ms != 0) {
    // Padding comes first, so 5 ms gives "005" and not "5". Cutting zeros then turns "200" into
    // "2"; since ms is not 0, a digit always remains.
    std::string frac = fmt::format("{:03}", ms);
    frac.erase(frac.find_last_not_of('0') + 1);
    scope += "." + frac;
  }
  scope += " +0000 UTC";
  return scope;
}

Result<FeedPage> ReadFeed(db::DB& db, const Context& ctx, const FeedQuery& q) {
  std::string where = "1";
  std::vector<db::Arg> filter;
  if (q.since) {
    where += " AND deleted_at >= ?";
    filter.emplace_back(*q.since);
  }

  FeedPage page;
  TRY(db.Read(ctx, [&](db::Tx& tx) -> Status {
    if (q.count) {
      // Counts without the cursor, so the total is the same on every page.
      auto rows = TRY(tx.QueryArgs("SELECT count(*) FROM deletions WHERE " + where, filter));
      std::int64_t total = 0;
      if (TRY(rows.Next())) TRY(rows.Scan(total));
      page.total = total;
    }
    std::string sql = "SELECT id, record_type, record_id, deleted_at FROM deletions WHERE " + where;
    std::vector<db::Arg> args = filter;
    if (q.after) {
      // Compares the pair as a whole: rows with the same time continue at the next higher id.
      sql += " AND (deleted_at, id) > (?, ?)";
      args.emplace_back(q.after->deletedAt);
      args.emplace_back(q.after->id);
    }
    sql += " ORDER BY deleted_at, id LIMIT ?";
    // One row beyond the limit shows whether another page follows.
    args.emplace_back(q.limit + 1);
    auto rows = TRY(tx.QueryArgs(sql, args));
    while (TRY(rows.Next())) {
      deletion d;
      TRY(rows.Scan(d.id, d.typ, d.recordID, d.deletedAt));
      page.rows.push_back(std::move(d));
    }
    return {};
  }));

  // With limit 25, a 26th row is dropped and the 25th becomes the cursor, so the next page starts
  // with the dropped row. Exactly 25 rows leave next unset.
  if (q.limit >= 0 && page.rows.size() > std::size_t(q.limit)) {
    page.rows.resize(q.limit);
    if (!page.rows.empty()) page.next = FeedKey{page.rows.back().deletedAt, page.rows.back().id};
  }
  return page;
}

}  // namespace velmo::sync
