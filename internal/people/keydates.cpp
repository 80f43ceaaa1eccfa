// Key dates that fall in a window of days: their yearly occurrences,
// counted, listed for the API and the calendar, and one person's for
// briefings.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/models/shared.gen.hpp"
#include "people/internal.hpp"

namespace velmo::people {

using namespace std::chrono;

// In a year without 29 February that day falls on 1 March: (2, 29, 2027) gives 2027-03-01, while
// (2, 29, 2028) gives 2028-02-29. annualKeys has to follow the same rule.
std::chrono::sys_days inYear(int m, int d, int y) {
  year_month_day date{year(y), month(unsigned(m)), day(unsigned(d))};
  if (!date.ok() && m == 2 && d == 29) return sys_days(year_month_day{year(y), March, day(1)});
  return sys_days(date);
}

// The day `from` itself counts. Seen from 2026-12-20, 5 January 2026 is past, so the result is
// 2027-01-05.
std::chrono::sys_days nextOn(int m, int d, sys_days from) {
  int y = int(year_month_day(from).year());
  auto at = inYear(m, d, y);
  return at < from ? inYear(m, d, y + 1) : at;
}

// Walks the days with both ends included and gives each month-day once, even if the window is
// longer than a year. The result is empty when `to` is before `from`.
std::vector<std::pair<int, int>> annualKeys(sys_days from, sys_days to) {
  std::vector<std::pair<int, int>> out;
  std::set<std::pair<int, int>> seen;
  for (auto d = from; d <= to; d += days(1)) {
    year_month_day ymd(d);
    std::pair<int, int> k{int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
    if (seen.insert(k).second) out.push_back(k);
    // A leap-day record is stored as (2, 29), which no day of a common year yields, so 1 March
    // brings that key along. `seen` keeps it single if the window also holds a real 29 February.
    if (k == std::pair{3, 1} && !ymd.year().is_leap() && seen.insert({2, 29}).second) out.emplace_back(2, 29);
  }
  return out;
}

namespace {

// The condition of the key dates of live people other than Me on the
// month-day keys, and of the given kinds.
std::string keyDateWhere(const std::vector<std::pair<int, int>>& keys,
                         const std::optional<std::vector<std::string>>& kinds, std::vector<db::Arg>& args) {
  std::string pairs;
  // Arguments are appended in the order of their placeholders: pairs first, then kinds. `keys`
  // must not be empty, or VALUES would have no row; both callers return before that.
  for (const auto& [m, d] : keys) {
    pairs += pairs.empty() ? "(?, ?)" : ", (?, ?)";
    args.emplace_back(m);
    args.emplace_back(d);
  }
  std::string out = fmt::format("(month, day) IN (VALUES {}) AND person_id IN (SELECT id FROM people WHERE "
                                "deleted_at IS NULL AND is_me = 0)",
                                pairs);
  if (kinds) {
    // No list means no filter, but an empty list selects nothing: "AND 0" is false for every row
    // and needs no argument.
    if (kinds->empty()) return out + " AND 0";
    out += fmt::format(" AND kind IN ({})", db::Marks(kinds->size()));
    for (const auto& k : *kinds) args.emplace_back(k);
  }
  return out;
}

}  // namespace

Result<std::int64_t> KeyDatesBetween(const db::Tx& tx, sys_days from, sys_days to) {
  auto keys = annualKeys(from, to);
  if (keys.empty()) return std::int64_t(0);
  std::vector<db::Arg> args;
  // This counts records, not occurrences: in a window of several years a key date still counts
  // once.
  auto where = keyDateWhere(keys, std::nullopt, args);
  std::int64_t n = 0;
  auto rows = TRY(tx.QueryArgs("SELECT count(*) FROM key_dates WHERE " + where, args));
  if (TRY(rows.Next())) TRY(rows.Scan(n));
  return n;
}

Result<std::vector<upcoming>> upcomingKeyDates(const db::Tx& tx, sys_days from, int n,
                                               const std::optional<std::vector<std::string>>& kinds) {
  std::vector<upcoming> out;
  auto to = from + days(n);
  auto keys = annualKeys(from, to);
  if (keys.empty()) return out;
  std::vector<db::Arg> args;
  auto where = keyDateWhere(keys, kinds, args);
  auto rows = TRY(tx.QueryArgs(
      "SELECT key_dates.id, person_id, kind, label, day, month, year, key_dates.created_at, key_dates.updated_at, "
      "people.name, people.sort_key FROM key_dates JOIN people ON people.id = key_dates.person_id WHERE " +
          where,
      args));
  while (TRY(rows.Next())) {
    upcoming u;
    TRY(rows.Scan(u.kd.id, u.personID, u.kd.kind, u.kd.label, u.kd.day, u.kd.month, u.kd.year, u.kd.created,
                  u.kd.updated, u.personName, u.sortKey));
    u.date = nextOn(u.kd.month, u.kd.day, from);
    if (u.date > to) continue;
    if (u.kd.year) {
      // A stored year of 2000 and an occurrence in 2028 give 28. In the starting year itself, or
      // before it, years stays unset.
      std::int64_t y = int(year_month_day(u.date).year()) - *u.kd.year;
      if (y > 0) u.years = y;
    }
    out.push_back(std::move(u));
  }
  // The comparison ends with the record's id, so the order is the same on every call although
  // std::sort isn't stable. Two people can share a sortKey; personID then keeps the dates of each
  // together.
  std::sort(out.begin(), out.end(), [](const upcoming& a, const upcoming& b) {
    if (a.date != b.date) return a.date < b.date;
    if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
    if (a.personID != b.personID) return a.personID < b.personID;
    if (int ra = kindRank(a.kd.kind), rb = kindRank(b.kd.kind); ra != rb) return ra < rb;
    return a.kd.id < b.kd.id;
  });
  return out;
}

Result<std::vector<api::UpcomingKeyDate>> upcomingJSON(const Store& s, const db::Tx& tx,
                                                       const std::vector<upcoming>& list) {
  // Someone with several key dates is listed once, so the avatar hook runs a single time with
  // distinct ids.
  std::vector<std::string> ids;
  for (const auto& u : list)
    if (std::find(ids.begin(), ids.end(), u.personID) == ids.end()) ids.push_back(u.personID);
  AvatarMap avatars;
  if (s.Hooks.Avatars && !ids.empty()) avatars = TRY(s.Hooks.Avatars(tx, ids));
  std::vector<api::UpcomingKeyDate> out;
  for (const auto& u : list) {
    api::UpcomingKeyDate o;
    o.date = year_month_day(u.date);
    o.key_date = keyDateJSON(u.kd);
    o.person.id = u.personID;
    o.person.name = u.personName;
    if (auto it = avatars.find(u.personID); it != avatars.end()) o.person.avatar = it->second;
    o.years = u.years;
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<api::UpcomingKeyDate>> Store::KeyDatesBetweenJSON(const db::Tx& tx, sys_days from,
                                                                     sys_days to) const {
  // The window includes its last day, so 15 to 20 March is 5 and a single day is 0. A reversed
  // range gives an empty list.
  auto n = int(duration_cast<days>(to - from).count());
  if (n < 0) return std::vector<api::UpcomingKeyDate>{};
  auto list = TRY(upcomingKeyDates(tx, from, n, std::nullopt));
  return upcomingJSON(*this, tx, list);
}

Result<std::vector<ComingKeyDate>> KeyDatesComing(const db::Tx& tx, const std::string& person, sys_days from,
                                                  int n) {
  std::vector<ComingKeyDate> out;
  const auto& labels = keyDateLabels();
  for (const auto& u : TRY(upcomingKeyDates(tx, from, n, std::nullopt))) {
    if (u.personID != person) continue;
    ComingKeyDate c;
    c.ID = u.kd.id;
    c.Kind = u.kd.kind;
    auto l = labels.find(u.kd.kind);
    // The record's own label wins, then the label of its kind, then the bare kind if the
    // vocabulary has no label for it.
    c.Label = u.kd.label ? *u.kd.label : l == labels.end() ? u.kd.kind : l->second;
    c.On = u.date;
    // 0 stands for "no years"; upcomingKeyDates sets positive values alone, so the two can't be
    // confused.
    c.Years = u.years.value_or(0);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmo::people
