// The briefings tables: a briefing's life from preparing to ready or
// failed, the filter over the model's points, and the API records.
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "api/errors.hpp"
#include "api/models/briefings.gen.hpp"
#include "briefings/internal.hpp"
#include "jobs/jobs.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::briefings {

namespace {

// The most points kept in a section, and the most inputs one point may be about.
constexpr std::size_t kPerSection = 6, kAbout = 3;

// Turns an empty text into NULL, so that a column never holds both forms of nothing when written
// through here.
std::optional<std::string> orNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

Status invalid(std::string_view field, std::string_view message) {
  valid::Errors errs;
  errs.Add(field, message);
  return errs.Err();
}

}  // namespace

// Only points of the first two sections qualify, so reordering Sections changes the answer here as
// well as the order in Keep.
bool Coverable(std::string_view section) { return section == Sections[0] || section == Sections[1]; }

// A missing id or another person's briefing gives false, not an error; only a failing query is an
// error.
Result<bool> failedOf(const db::Tx& tx, const std::string& id, const std::string& person) {
  std::string state;
  auto st = tx.QueryRow("SELECT state FROM briefings WHERE id = ? AND person_id = ?", id, person).Scan(state);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return false;
    return velmo::Fail(st.error());
  }
  if (state == "failed") return true;
  // The row still says preparing when its job has vanished, so the queue decides. JSON shows such
  // a briefing as failed, and this lets the same one be retried.
  if (state == "preparing") return !TRY(jobs::Queued(tx, JobKey(id))).has_value();
  return false;
}

Status deleteBriefing(const db::Tx& tx, const std::string& id) {
  // Recorded through the same transaction as the delete, so the two are committed or rolled back
  // together.
  TRY(sync::Record(tx, "briefing", {std::string_view(id)}));
  TRY(tx.Exec("DELETE FROM briefings WHERE id = ?", id));
  return {};
}

Result<std::string> loadLive(const db::Tx& tx, const std::string& id) {
  std::string person;
  // The join makes a briefing whose person is deleted look just like a missing one: both end as
  // not found.
  auto st = tx.QueryRow("SELECT b.person_id FROM briefings b JOIN people p ON p.id = b.person_id "
                        "WHERE b.id = ? AND p.deleted_at IS NULL",
                        id)
                .Scan(person);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return velmo::Fail(api::NotFound());
    return velmo::Fail(st.error());
  }
  return person;
}

// Checks the person, removes the failed briefing being retried if one is named, and inserts a
// preparing row. It queues no job: until the caller does, failedOf and JSON take the new briefing
// for a failed one, so both belong in one transaction.
Result<std::string> Create(const db::Tx& tx, const std::string& personID, const std::string& retryOf) {
  bool me = false;
  auto st = tx.QueryRow("SELECT is_me FROM people WHERE id = ? AND deleted_at IS NULL", personID).Scan(me);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return velmo::Fail(invalid("person_id", "doesn't exist").error());
    return velmo::Fail(st.error());
  }
  if (me) return velmo::Fail(invalid("person_id", "can't be you").error());
  if (!retryOf.empty()) {
    // The check includes the person, so a retry can't delete a briefing of someone else or one
    // that is ready or still being worked on.
    if (!TRY(failedOf(tx, retryOf, personID)))
      return velmo::Fail(invalid("retry_of", "must be a briefing of theirs that failed").error());
    TRY(deleteBriefing(tx, retryOf));
  }
  std::string id = tx.NewID();
  TRY(tx.Exec("INSERT INTO briefings (id, person_id, state, created_at, updated_at) VALUES (?, ?, 'preparing', ?, ?)", id,
              personID, now(tx), now(tx)));
  return id;
}

// Gives the person while the briefing still waits for its result. An empty value means it is gone
// or already settled, which is a normal outcome and kept apart from a database error.
Result<std::optional<std::string>> Preparing(const db::Tx& tx, const std::string& id) {
  std::string person;
  auto st = tx.QueryRow("SELECT person_id FROM briefings WHERE id = ? AND state = 'preparing'", id).Scan(person);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return std::optional<std::string>();
    return velmo::Fail(st.error());
  }
  return std::optional<std::string>(std::move(person));
}

// Settles a preparing briefing as failed. One that is deleted, ready or already failed is left as
// it is, and that still counts as success. Within this namespace the name hides velmo::Fail from
// ordinary lookup, hence the qualified calls in the error returns.
Status Fail(const db::Tx& tx, const std::string& id, std::string_view message) {
  std::string m = cut(text::Squish(message), 500);
  // A message of nothing but white space is empty once squished, so it gets this text too.
  if (m.empty()) m = "The model didn't answer";
  TRY(tx.Exec("UPDATE briefings SET state = 'failed', error = ?, updated_at = ? WHERE id = ? AND state = 'preparing'", m,
              now(tx), id));
  return {};
}

// Goes through the points once per section, so an input cited twice belongs to the point in the
// earlier section even if the model listed that point later. Within a section the model's order
// decides. Points with a section not in Sections are never picked up.
std::vector<Point> Keep(const std::vector<Point>& points, std::size_t inputs) {
  std::vector<Point> kept;
  std::set<std::int64_t> taken;
  std::set<std::string> texts;
  // Inputs are numbered from 1. Zero has to be refused because Ready looks up input n at index n -
  // 1.
  auto inRange = [&](std::int64_t n) { return n >= 1 && std::uint64_t(n) <= inputs; };
  for (auto section : Sections) {
    std::size_t count = 0;
    for (const auto& p : points) {
      // The count covers kept points only, so a dropped point doesn't use up one of the six
      // places.
      if (p.Section != section || count == kPerSection) continue;
      Point k{.Section = p.Section, .Text = cut(text::Squish(p.Text), 400)};
      for (auto n : p.About)
        if (inRange(n) && !taken.contains(n) && std::find(k.About.begin(), k.About.end(), n) == k.About.end())
          k.About.push_back(n);
      // Cut after the filtering, so bad numbers don't take up places: with five inputs, 0, -1, 9,
      // 1, 1, 2, 3, 4, 5 becomes 1, 2, 3. Inputs 4 and 5 stay free for a later point.
      if (k.About.size() > kAbout) k.About.resize(kAbout);
      // Background inputs aren't checked against the taken ones, so several points may share them.
      // Comparing with the shortened about list means a number cut from it can still serve as
      // background.
      for (auto n : p.Uses)
        if (inRange(n) && std::find(k.Uses.begin(), k.Uses.end(), n) == k.Uses.end() &&
            std::find(k.About.begin(), k.About.end(), n) == k.About.end())
          k.Uses.push_back(n);
      // Both rejections come before the inputs are claimed, so a dropped point takes none away
      // from later ones. Testing for emptiness first also keeps its text from counting as seen.
      if (k.Text.empty() || k.About.empty()) continue;
      if (!texts.insert(text::Lower(k.Text)).second) continue;
      taken.insert(k.About.begin(), k.About.end());
      ++count;
      kept.push_back(std::move(k));
    }
  }
  return kept;
}

namespace {

// Flags that are false and optional texts that are empty are left out, so a reader must take an
// absent member as false or empty.
std::string inputsJSON(const std::vector<Input>& inputs) {
  boost::json::array a;
  for (const auto& in : inputs) {
    boost::json::object o;
    o["n"] = in.N;
    o["type"] = in.Type;
    o["line"] = in.Line;
    if (in.New) o["new"] = true;
    if (in.Open) o["open"] = true;
    if (in.Upcoming) o["upcoming"] = true;
    if (!in.Key.empty()) o["key"] = in.Key;
    if (!in.Fingerprint.empty()) o["fingerprint"] = in.Fingerprint;
    o["label"] = in.Label;
    if (!in.NoteID.empty()) o["note_id"] = in.NoteID;
    if (!in.TaskID.empty()) o["task_id"] = in.TaskID;
    if (!in.PersonID.empty()) o["person_id"] = in.PersonID;
    if (!in.Relationship.empty()) o["relationship"] = in.Relationship;
    a.push_back(std::move(o));
  }
  return boost::json::serialize(a);
}

}  // namespace

// Stores the result and its points if the briefing is still preparing. The points must have been
// through Keep with the same inputs, because their numbers index g.Inputs without another check.
Status Ready(const db::Tx& tx, const std::string& id, std::string_view model, std::string_view promptVersion,
             const Gathered& g, const std::vector<Point>& points) {
  // Inputs whose note was purged meanwhile keep no words of it.
  std::vector<Input> inputs = g.Inputs;
  // Remembers the answer for each note, so several inputs from one note cost a single query.
  std::map<std::string, bool> live;
  for (auto& in : inputs) {
    if (in.NoteID.empty()) continue;
    auto [it, fresh] = live.try_emplace(in.NoteID, false);
    if (fresh) {
      std::int64_t n = 0;
      TRY(tx.QueryRow("SELECT count(*) FROM notes WHERE id = ?", in.NoteID).Scan(n));
      it->second = n > 0;
    }
    if (!it->second) in.Line.clear();
  }
  auto r = TRY(tx.Exec("UPDATE briefings SET state = 'ready', model = ?, insights_used = ?, since = ?, inputs = ?, "
                       "prompt_version = ?, ready_at = ?, updated_at = ? WHERE id = ? AND state = 'preparing'",
                       orNull(cut(model, 200)), g.InsightsUsed, g.Since, inputsJSON(inputs),
                       orNull(std::string(promptVersion)), now(tx), now(tx), id));
  // No row changed means the briefing was deleted or settled in the meantime. Stopping here keeps
  // points from being added to it, and the late result is dropped without an error.
  if (r.rowsAffected == 0) return {};
  std::int64_t position = 0;
  for (const auto& p : points) {
    auto ins = TRY(tx.Exec("INSERT INTO briefing_points (briefing_id, position, section, text) VALUES (?, ?, ?, ?)", id,
                           ++position, p.Section, p.Text));
    // One counter serves both roles: a point about 1 and 3 that uses 2 gets source positions 1, 2
    // and 3, with the background one last.
    std::int64_t point = ins.lastInsertId, sp = 0;
    auto source = [&](std::int64_t n, std::string_view role) -> Status {
      const Input& in = g.Inputs[std::size_t(n - 1)];
      TRY(tx.Exec("INSERT INTO briefing_point_sources (point_id, position, role, type, source_key, fingerprint, label, "
                  "note_id, task_id, person_id, relationship) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  point, ++sp, role, in.Type, orNull(in.Key), orNull(in.Fingerprint), cut(in.Label, 200),
                  orNull(in.NoteID), orNull(in.TaskID), orNull(in.PersonID), orNull(cut(in.Relationship, 100))));
      return {};
    };
    for (auto n : p.About) TRY(source(n, "about"));
    for (auto n : p.Uses) TRY(source(n, "background"));
  }
  return {};
}

// Loads briefings, points and sources with one query each, plus a queue lookup for each preparing
// briefing. The result follows the order of ids; those with no row are left out, and an id given
// twice comes twice.
Result<std::vector<api::Briefing>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::Briefing> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  std::map<std::string, api::Briefing> byID;
  {
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT b.id, b.person_id, b.state, b.error, b.model, b.insights_used, b.since, b.ready_at, "
                    "b.created_at, b.updated_at, (SELECT count(*) FROM briefing_points p WHERE p.briefing_id = b.id "
                    "AND p.removed_at IS NOT NULL) FROM briefings b WHERE b.id IN ({})",
                    db::Marks(ids.size())),
        args));
    while (TRY(rows.Next())) {
      api::Briefing b;
      std::string state;
      std::optional<std::int64_t> since, ready;
      std::int64_t created = 0, updated = 0;
      TRY(rows.Scan(b.id, b.person_id, state, b.error, b.model, b.insights_used, since, ready, created, updated,
                    b.removed_count));
      if (since) b.since = api::Time(db::Time(*since));
      if (ready) b.ready_at = api::Time(db::Time(*ready));
      b.created_at = db::Time(created), b.updated_at = db::Time(updated);
      b.status = state;
      byID.emplace(b.id, std::move(b));
    }
  }
  const auto at = tx.Now();
  // The status shown is worked out from the queue on every read; the stored state isn't touched.
  for (auto& [id, b] : byID) {
    if (b.status.str() != "preparing") continue;
    auto job = TRY(jobs::Queued(tx, JobKey(id)));
    if (!job) {
      b.status = "failed";
      b.error = "Preparing it stopped before it was finished";
    } else if (!job->running && job->runAt > at) {
      // Not running and due later than now. A job already due, or running, leaves the status at
      // preparing.
      b.status = "waiting";
    }
  }
  std::map<std::int64_t, api::BriefingPoint*> points;
  {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT briefing_id, id, section, text, covered_at FROM briefing_points "
                                             "WHERE removed_at IS NULL AND briefing_id IN ({}) ORDER BY briefing_id, position",
                                             db::Marks(ids.size())),
                                 args));
    while (TRY(rows.Next())) {
      std::string bid, section;
      api::BriefingPoint p;
      std::optional<std::int64_t> covered;
      TRY(rows.Scan(bid, p.id, section, p.text, covered));
      p.section = section;
      p.covered = covered.has_value();
      if (covered) p.covered_at = api::Time(db::Time(*covered));
      // Indexing adds a blank briefing if the id isn't there yet; the final loop skips entries
      // with an empty id.
      auto& list = byID[bid].points;
      list.push_back(std::move(p));
    }
  }
  // Addresses are taken only once every list is complete, since a later push_back could move the
  // points and leave these dangling.
  for (auto& [id, b] : byID)
    for (auto& p : b.points) points[p.id] = &p;
  if (!points.empty()) {
    std::vector<std::int64_t> pids;
    for (const auto& [pid, p] : points) pids.push_back(pid);
    std::vector<db::Arg> pargs(pids.begin(), pids.end());
    // The comparison is 0 for about and 1 for background, so the sources a point is about come
    // first.
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT point_id, role, type, label, note_id, task_id, person_id, relationship "
                                             "FROM briefing_point_sources WHERE point_id IN ({}) "
                                             "ORDER BY point_id, role = 'background', position",
                                             db::Marks(pids.size())),
                                 pargs));
    while (TRY(rows.Next())) {
      std::int64_t pid = 0;
      std::string role, type;
      api::BriefingSource s;
      TRY(rows.Scan(pid, role, type, s.label, s.note_id, s.task_id, s.person_id, s.relationship));
      s.role = role, s.type = type;
      points[pid]->sources.push_back(std::move(s));
    }
  }
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end() && !it->second.id.empty()) out.push_back(it->second);
  return out;
}

}  // namespace velmo::briefings
