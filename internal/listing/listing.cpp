/*
 * Turns a declared listing and one request's order, direction and time into SQL that pages by key
 * instead of by offset. Query::Make settles the choices once; Count and Fetch build their
 * statements from the same conditions and arguments, and Run combines them into a page whose last
 * row supplies the next key. SQL fragments of the Spec enter the statements as written while
 * values are bound, so conditions and arguments must stay in step. MoveTo stands apart and
 * renumbers a positioned table inside the caller's transaction.
 */
#include "listing/listing.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "db/db.hpp"

namespace velmo::listing {
namespace {

// The message is formatted before name and text are moved into the detail, since both are used
// twice: "direction" and "must be asc or desc" give "direction must be asc or desc."
Error Param(std::string name, std::string text) {
  std::string msg = fmt::format("{} {}.", name, text);
  return Error::WithDetail(std::move(msg), ParamError{std::move(name), std::move(text)});
}

// The instant as the listing text writes it: "2026-10-01 09:30:00.5 +0000 UTC".
std::string SinceText(Time t) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps t - day non-negative for instants before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  if (const auto ms = hms.subseconds().count(); ms != 0) {
    // Padding to three digits keeps the place value: 12 stays ".012", while 500 is cut to ".5".
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

db::Arg ToArg(const Value& v) {
  return std::visit([](const auto& x) { return db::Arg(x); }, v);
}

db::Arg ToArg(const KeyValue& v) {
  return std::visit([](const auto& x) { return db::Arg(x); }, v);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

const Error& ErrBadKey() {
  static const Error& e = *new Error(Error::New("the cursor's key does not fit this listing"));
  return e;
}

Result<Query> Query::Make(Spec spec, std::optional<std::string_view> order, std::optional<std::string_view> direction,
                          std::optional<Time> since) {
  Query q;
  // Tested ahead of the order, so an empty direction is the error reported even when the order is
  // unknown too.
  if (direction && direction->empty()) return Fail(Param("direction", "must be asc or desc"));
  q.order_ = order ? std::string(*order) : spec.Order;
  const auto col = spec.Columns.find(q.order_);
  if (col == spec.Columns.end()) {
    std::vector<std::string> names = spec.Orders;
    if (names.empty())
      for (const auto& [name, _] : spec.Columns) names.push_back(name);  // a map is sorted
    return Fail(Param("order", "must be one of " + Join(names, ", ")));
  }
  q.direction_ = direction ? std::string(*direction) : spec.Direction;
  if (q.direction_.empty()) q.direction_ = "asc";
  // Covers the Spec's default as well. Fetch pastes this word into ORDER BY, so nothing but these
  // two may pass.
  if (q.direction_ != "asc" && q.direction_ != "desc") return Fail(Param("direction", "must be asc or desc"));

  q.idSQL_ = spec.ID.empty() ? "id" : spec.ID;
  q.where_ = spec.Where;
  q.args_ = spec.Args;
  q.listing_ = spec.Name + ":" + spec.Filter;
  if (since) {
    const auto updated = spec.Columns.find("updated_at");
    q.sortSQL_ = updated != spec.Columns.end() ? updated->second.SQL : "updated_at";
    q.text_ = updated != spec.Columns.end() && updated->second.Text;
    // The condition and its argument both go last in their lists, which keeps placeholders and
    // values aligned.
    q.where_.push_back(q.sortSQL_ + " >= ?");
    q.args_.emplace_back(UnixMillis(*since));
    q.listing_ += "|since:" + SinceText(*since);
    q.order_ = "updated_at";
    q.direction_ = "asc";
  } else {
    q.sortSQL_ = col->second.SQL;
    q.text_ = col->second.Text;
  }
  q.listing_ += "|" + q.order_ + ":" + q.direction_;
  // Compares the SQL, not the order's name, and runs after `since` may have replaced the sort
  // column.
  q.byID_ = q.sortSQL_ == q.idSQL_;
  q.spec_ = std::move(spec);
  return q;
}

std::vector<KeyKind> Query::KeyKinds() const {
  if (byID_) return {KeyKind::Text};
  return {text_ ? KeyKind::Text : KeyKind::Integer, KeyKind::Text};
}

std::vector<KeyValue> Query::KeyOf(const Key& row) const {
  if (byID_) return {row.id};
  if (text_) return {row.text, row.id};
  return {row.n, row.id};
}

Result<std::int64_t> Query::Count(const db::Tx& tx) const {
  const std::string filter = where_.empty() ? "1" : Join(where_, " AND ");
  std::vector<db::Arg> args;
  for (const auto& v : args_) args.push_back(ToArg(v));
  auto rows = TRY(tx.QueryArgs("SELECT count(*) FROM " + spec_.From + " WHERE " + filter, args));
  std::int64_t n = 0;
  if (TRY(rows.Next())) TRY(rows.Scan(n));
  return n;
}

Result<std::vector<Key>> Query::Fetch(const db::Tx& tx, std::span<const KeyValue> after, int limit) const {
  // The true condition 1 lets a key condition be appended with AND. Conditions are joined without
  // parentheses, so one containing OR must bring its own.
  std::string filter = where_.empty() ? "1" : Join(where_, " AND ");
  std::vector<db::Arg> args;
  for (const auto& v : args_) args.push_back(ToArg(v));

  if (!after.empty()) {
    const auto kinds = KeyKinds();
    if (after.size() != kinds.size()) return Fail(ErrBadKey());
    for (std::size_t i = 0; i < kinds.size(); ++i)
      if (std::holds_alternative<std::string>(after[i]) != (kinds[i] == KeyKind::Text)) return Fail(ErrBadKey());
    // Both columns run the same way, so one row comparison matches ORDER BY: ascending after
    // ("banana", "b") keeps later names, plus banana rows with an id above "b".
    const char* cmp = direction_ == "desc" ? "<" : ">";
    if (byID_) {
      filter += fmt::format(" AND {} {} ?", idSQL_, cmp);
    } else {
      filter += fmt::format(" AND ({}, {}) {} (?, ?)", sortSQL_, idSQL_, cmp);
    }
    for (const auto& k : after) args.push_back(ToArg(k));
  }
  const std::string orderBy = byID_ ? fmt::format("{} {}", idSQL_, direction_)
                                    : fmt::format("{0} {1}, {2} {1}", sortSQL_, direction_, idSQL_);
  // Bound last, as LIMIT is the last placeholder. A negative limit becomes 0, because SQLite reads
  // a negative LIMIT as no limit.
  args.emplace_back(std::max(limit, 0));
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT {}, {} FROM {} WHERE {} ORDER BY {} LIMIT ?", idSQL_, sortSQL_, spec_.From, filter, orderBy),
      args));

  std::vector<Key> out;
  while (TRY(rows.Next())) {
    Key k;
    TRY(rows.ScanOne(0, k.id));
    if (byID_) {
      // The sort value is the identifier itself.
    } else if (text_) {
      TRY(rows.ScanOne(1, k.text));
    } else {
      TRY(rows.ScanOne(1, k.n));
    }
    out.push_back(std::move(k));
  }
  return out;
}

Result<Page> Query::Run(const db::Tx& tx, const Position& pos) const {
  Page page;
  if (pos.Count) page.Total = TRY(Count(tx));
  // At least 1, because rows.back() below needs a row to be left after the resize.
  const int limit = std::max(pos.Limit, 1);
  auto rows = TRY(Fetch(tx, pos.After, limit + 1));
  if (rows.size() > std::size_t(limit)) {
    rows.resize(std::size_t(limit));
    // With Limit 2 over a, b, c, the third row is dropped and b gives the key. This must come
    // before the identifiers are moved out of the rows.
    page.Next = KeyOf(rows.back());
  }
  page.IDs.reserve(rows.size());
  for (auto& r : rows) page.IDs.push_back(std::move(r.id));
  return page;
}

Spec Positioned(std::string table, std::string name_key) {
  return Spec{.Name = table,
              .From = table,
              .Columns = {{"position", {"position"}},
                          {"id", {"id", true}},
                          {"name", {std::move(name_key), true}},
                          {"updated_at", {"updated_at"}}},
              .Orders = {"position", "id", "name", "updated_at"},
              .Order = "position"};
}

Status MoveTo(const db::Tx& tx, std::string_view table, std::string_view id, int position) {
  struct Row {
    std::string id;
    std::int64_t position;
  };
  std::vector<Row> others;
  std::optional<Row> moved;
  {
    // The inner scope ends this read before the first UPDATE on the same table.
    auto rows = TRY(tx.Query(fmt::format("SELECT id, position FROM {} ORDER BY position, id", table)));
    while (TRY(rows.Next())) {
      Row r;
      TRY(rows.Scan(r.id, r.position));
      if (r.id == id)
        moved = std::move(r);
      else
        others.push_back(std::move(r));
    }
  }
  if (!moved) return Fail(db::ErrNoRows());

  // The upper bound is the count without the moved row, so inserting at the end is allowed:
  // position 9 among four rows gives 8, clamped to 3. Widening before the subtraction avoids
  // overflow at the smallest int.
  const auto place = std::clamp<std::int64_t>(std::int64_t(position) - 1, 0, std::int64_t(others.size()));
  others.insert(others.begin() + place, std::move(*moved));
  const std::string update = fmt::format("UPDATE {} SET position = ?, updated_at = ? WHERE id = ?", table);
  for (std::size_t j = 0; j < others.size(); ++j) {
    const auto want = std::int64_t(j + 1);
    if (others[j].position != want) TRY(tx.Exec(update, want, tx.Now(), others[j].id));
  }
  return {};
}

}  // namespace velmo::listing
