// Project records: loading rows with their members, status times and
// covers, their API form, and the lookups other stores call.
#include <fmt/format.h>

#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "notebody/notebody.hpp"
#include "projects/internal.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"

namespace velmo::projects {

namespace {

// Built on the first call and kept for the life of the program. A status in kStatuses without a
// label throws here, so a gap in the vocabulary shows at once and not as a blank label later.
// After a throw the next call tries again.
const std::map<std::string, std::string>& labels() {
  static const std::map<std::string, std::string> m = [] {
    auto l = vocab::Labels("project_statuses");
    for (auto k : kStatuses)
      if (!l.contains(std::string(k))) throw std::runtime_error(fmt::format("projects: no status {}", k));
    return l;
  }();
  return m;
}

}  // namespace

bool isStatus(std::string_view s) { return std::find(kStatuses.begin(), kStatuses.end(), s) != kStatuses.end(); }
// Any other text, unknown statuses included, counts as not open. listProjects spells out the same
// three for its "open" filter, so the two must change together.
bool isOpen(std::string_view s) { return s == "planned" || s == "active" || s == "on_hold"; }
// An unknown status gives an empty string, not an error.
std::string statusLabel(std::string_view s) {
  auto it = labels().find(std::string(s));
  return it == labels().end() ? std::string() : it->second;
}



bool wellFormedID(std::string_view s) { return api::IsID(s); }

// Marks the rows as changed at the transaction's time. The time is the first argument because its
// placeholder comes before those of the ids. A table name can't be bound, so it goes into the
// statement as text and must be a fixed name. Without ids nothing is run.
Status bump(const db::Tx& tx, std::string_view table, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<db::Arg> args{db::Arg(tx.Now())};
  for (const auto& id : ids) args.emplace_back(id);
  TRY(tx.ExecArgs(fmt::format("UPDATE {} SET updated_at = ? WHERE id IN ({})", table, db::Marks(ids.size())), args));
  return {};
}

// Reads exactly YYYY-MM-DD. Null, any other form and days that don't exist give no date:
// 2028-02-29 is read, 2027-02-29 is not, and neither is the year 0000.
std::optional<std::chrono::sys_days> date(const OptText& s) {
  if (!s || s->size() != 10 || (*s)[4] != '-' || (*s)[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  // Checked before std::stoi, which would throw on letters and accept a sign or leading blanks,
  // reading "+027" as 27.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if ((*s)[std::size_t(i)] < '0' || (*s)[std::size_t(i)] > '9') return std::nullopt;
  y = std::stoi(s->substr(0, 4));
  m = std::stoi(s->substr(5, 2));
  d = std::stoi(s->substr(8, 2));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)), std::chrono::day(unsigned(d))};
  if (y <= 0 || !ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The reverse of date() for the years 1 to 9999: the padding keeps the ten characters that date()
// asks for.
std::string day(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// A stored text that is no valid date is left out of the API form and doesn't fail the whole
// project.
std::optional<api::Date> apiDate(const OptText& s) {
  auto d = date(s);
  if (!d) return std::nullopt;
  return api::Date(std::chrono::year_month_day(*d));
}

std::chrono::sys_days Store::today(const db::Tx& tx) const {
  if (Today) return Today(tx).date;
  return zones::TodayIn(nullptr, tx.Now()).date;
}

// Reads the columns by position, so a query whose rows come here must select them in this order,
// as load does through kMemberColumns.
Result<std::vector<member>> scanMembers(db::Rows& rows) {
  std::vector<member> out;
  while (TRY(rows.Next())) {
    member m;
    TRY(rows.Scan(m.id, m.projectID, m.personID, m.role, m.created, m.updated));
    out.push_back(std::move(m));
  }
  return out;
}

api::ProjectMember memberJSON(const member& m) {
  return api::ProjectMember{.created_at = FromUnixMillis(m.created),
                            .id = m.id,
                            .person_id = m.personID,
                            .project_id = m.projectID,
                            .role = m.role,
                            .updated_at = FromUnixMillis(m.updated)};
}

// Loads all the projects with one query for each kind of data, not one for each project. Ids
// without a row are missing from the map and repeated ids share one entry. Deleted projects are
// included with deletedAt set, so callers that want only live ones must check it, as liveOne does.
Result<std::map<std::string, project>> load(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, project> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  {
    // The rows live in a block of their own, so they are gone before the next statements run on
    // the transaction.
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT id, name, status, start_date, deadline, external_reference, external_url, "
                    "description_html, cover, pinned_at, deleted_at, created_at, updated_at FROM projects WHERE id "
                    "IN ({})",
                    db::Marks(ids.size())),
        args));
    while (TRY(rows.Next())) {
      project p;
      OptText cover;
      TRY(rows.Scan(p.id, p.v.name, p.v.status, p.v.startDate, p.v.deadline, p.v.ref, p.v.url, p.v.description, cover,
                    p.pinnedAt, p.deletedAt, p.created, p.updated));
      p.v.cover = covers::Scan(cover);
      // The key is a copy because the project moved into the map must still hold its own id.
      std::string id = p.id;
      out.emplace(std::move(id), std::move(p));
    }
  }
  if (out.empty()) return out;
  std::vector<std::string> found;
  // From here on only ids that have a row are used. The writes through out[...] below rely on
  // this: an id without a project would add an empty one to the map.
  for (const auto& [id, p] : out) found.push_back(id);
  for (auto& [id, at] : TRY(statusChanged(tx, found))) out[id].statusChanged = at;
  std::vector<std::optional<covers::Cover>> all;
  for (const auto& [id, p] : out) all.push_back(p.v.cover);
  std::map<std::string, std::string> tokens;
  // Without an upload store there are no tokens to make, and the covers are written with an empty
  // map.
  if (s.Covers && s.Covers->Uploads) tokens = TRY(covers::Tokens(tx, *s.Covers->Uploads, all));
  const std::string origin = api::Origin(tx.Context());
  for (auto& [id, p] : out) p.coverJSON = covers::JSON(p.v.cover, tokens, origin);
  // Leaves out members whose person is in the trash. The condition looks for a deleted person, so
  // a member whose person has no row at all stays in.
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM project_members WHERE project_id IN ({}) AND NOT EXISTS "
                                           "(SELECT 1 FROM people WHERE people.id = project_members.person_id AND "
                                           "people.deleted_at IS NOT NULL) ORDER BY id",
                                           kMemberColumns, db::Marks(found.size())),
                               db::TextArgs(found)));
  for (auto& m : TRY(scanMembers(rows))) out[m.projectID].members.push_back(std::move(m));
  return out;
}

Result<std::optional<project>> loadOne(const Store& s, const db::Tx& tx, const std::string& id) {
  auto m = TRY(load(s, tx, {id}));
  auto it = m.find(id);
  if (it == m.end()) return std::optional<project>();
  return std::optional<project>(std::move(it->second));
}

// A deleted project and one that never existed give the same not-found, so the caller can't tell
// them apart.
Result<project> liveOne(const Store& s, const db::Tx& tx, const std::string& id) {
  auto p = TRY(loadOne(s, tx, id));
  if (!p || p->deletedAt) return Fail(api::NotFound());
  return std::move(*p);
}

api::Project toJSON(const project& p) {
  api::Project out;
  out.cover = p.coverJSON;
  out.created_at = FromUnixMillis(p.created);
  out.deadline = apiDate(p.v.deadline);
  out.description_html = p.v.description;
  out.description_text = p.v.description.empty() ? std::string() : notebody::BodyText(p.v.description, {});
  out.external_reference = p.v.ref;
  out.external_url = p.v.url;
  out.id = p.id;
  for (const auto& m : p.members) out.members.push_back({m.id, m.personID, m.role});
  out.name = p.v.name;
  // Being pinned isn't stored by itself: it follows from there being a pin time.
  out.pinned = p.pinnedAt.has_value();
  if (p.pinnedAt) out.pinned_at = FromUnixMillis(*p.pinnedAt);
  out.start_date = apiDate(p.v.startDate);
  out.status = p.v.status;
  if (p.statusChanged) out.status_changed_at = FromUnixMillis(*p.statusChanged);
  out.updated_at = FromUnixMillis(p.updated);
  return out;
}

// The map from load is sorted by id, so the order is taken from ids again: asked for b, a, b it
// gives b, a, b. Ids without a row are skipped, which can make the result shorter than the
// request. Deleted projects are included.
Result<std::vector<api::Project>> Store::JSON(const db::Tx& tx, const std::vector<std::string>& ids) const {
  auto loaded = TRY(load(*this, tx, ids));
  std::vector<api::Project> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (auto it = loaded.find(id); it != loaded.end()) out.push_back(toJSON(it->second));
  return out;
}

// An id without a row gives an empty Project and no error, so call this only for a project known
// to exist.
Result<api::Project> jsonOne(const Store& s, const db::Tx& tx, const std::string& id) {
  auto list = TRY(s.JSON(tx, {id}));
  if (list.empty()) return api::Project{};
  return std::move(list.front());
}

// People in the trash are missing from the map, so a lookup by id must allow for no entry.
Result<std::map<std::string, std::string>> peopleNames(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT id, name FROM people WHERE id IN ({}) AND deleted_at IS NULL", db::Marks(ids.size())),
      db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id, name;
    TRY(rows.Scan(id, name));
    out[std::move(id)] = std::move(name);
  }
  return out;
}

// Lookups ---------------------------------------------------------------------

Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids) {
  // Deleted projects keep their names here, unlike the people in peopleNames.
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto rows =
      TRY(tx.QueryArgs(fmt::format("SELECT id, name FROM projects WHERE id IN ({})", db::Marks(ids.size())), db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id, name;
    TRY(rows.Scan(id, name));
    out[std::move(id)] = std::move(name);
  }
  return out;
}

// A deleted project still exists for this check; LiveIDs is the one that leaves them out.
Result<bool> Exists(const db::Tx& tx, std::string_view id) {
  bool b = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?)", id).Scan(b));
  return b;
}

Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  auto live = TRY(db::SelectIDs(
      tx, fmt::format("SELECT id FROM projects WHERE id IN ({}) AND deleted_at IS NULL", db::Marks(ids.size())),
      db::TextArgs(ids)));
  // Sorted only for the binary search. The answer follows the order of the request, and an id
  // asked for twice comes back twice.
  std::sort(live.begin(), live.end());
  for (const auto& id : ids)
    if (std::binary_search(live.begin(), live.end(), id)) out.push_back(id);
  return out;
}

// Compares the lower-cased name with name_key, so the case typed doesn't matter. When several live
// projects match, the first row of the query is taken, and the query sets no order.
Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name) {
  auto ids = TRY(db::SelectIDs(tx, "SELECT id FROM projects WHERE name_key = ? AND deleted_at IS NULL",
                        std::vector<db::Arg>{db::Arg(text::Lower(name))}));
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(ids.front());
}

Result<std::vector<Matchable>> Matchables(const db::Tx& tx) {
  std::vector<Matchable> out;
  auto rows = TRY(tx.Query("SELECT id, name, status FROM projects WHERE deleted_at IS NULL ORDER BY id"));
  while (TRY(rows.Next())) {
    Matchable m;
    TRY(rows.Scan(m.ID, m.Name, m.Status));
    out.push_back(std::move(m));
  }
  return out;
}

// Finds deleted projects too and flags them, so a reference to one can still show its name.
Result<std::map<std::string, Ref>> Refs(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, Ref> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT id, name, deleted_at IS NOT NULL FROM projects WHERE id IN ({})", db::Marks(ids.size())),
      db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id;
    Ref r;
    TRY(rows.Scan(id, r.Name, r.Deleted));
    out[std::move(id)] = std::move(r);
  }
  return out;
}

// Looks for live projects only: once all are deleted the answer is false again.
Result<bool> Started(const db::Tx& tx) {
  bool b = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM projects WHERE deleted_at IS NULL)").Scan(b));
  return b;
}

}  // namespace velmo::projects
