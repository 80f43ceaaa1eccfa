// The owner's actions on a briefing: covering, removing and restoring its
// points, deleting it, and following its person into the bin and back.
#include <boost/json.hpp>

#include "api/errors.hpp"
#include "briefings/internal.hpp"
#include "people/people.hpp"
#include "sync/sync.hpp"
#include "valid/valid.hpp"

namespace velmo::briefings {

namespace {

// What the actions need to know of a point before changing it; the two flags are the timestamps'
// NOT NULL tests.
struct pointRow {
  std::string section;
  bool covered = false, removed = false;
};

// Looks the point up under its briefing as well as its own id, so a point of another briefing is
// NotFound. Later statements use pointID alone and rely on this check having passed.
Result<pointRow> point(const db::Tx& tx, const std::string& id, std::int64_t pointID) {
  pointRow p;
  auto st = tx.QueryRow("SELECT section, covered_at IS NOT NULL, removed_at IS NOT NULL FROM briefing_points "
                        "WHERE id = ? AND briefing_id = ?",
                        pointID, id)
                .Scan(p.section, p.covered, p.removed);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return velmo::Fail(api::NotFound());
    return velmo::Fail(st.error());
  }
  return p;
}

// Records the resolution for every keyed source the point is about.
Status resolve(const db::Tx& tx, const std::string& person, std::int64_t pointID, std::string_view resolution) {
  // Copies the sources straight from the table, so a point without a keyed "about" source adds no
  // row and still succeeds. The conflict key includes the resolution: a point both covered and
  // removed has a row of each kind per source, while a repeat of one kind is ignored.
  TRY(tx.Exec("INSERT INTO briefing_resolutions (person_id, source_key, resolution, fingerprint, point_id, created_at) "
              "SELECT ?, source_key, ?, fingerprint, point_id, ? FROM briefing_point_sources "
              "WHERE point_id = ? AND role = 'about' AND source_key IS NOT NULL ORDER BY position "
              "ON CONFLICT (point_id, source_key, resolution) DO NOTHING",
              person, resolution, now(tx), pointID));
  return {};
}

Status touch(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("UPDATE briefings SET updated_at = ? WHERE id = ?", now(tx), id));
  return {};
}

// The point's sources as the API shows them, about before background.
Result<std::string> sourcesJSON(const db::Tx& tx, std::int64_t pointID) {
  boost::json::array a;
  // The comparison role = 'background' yields 0 or 1, which puts the background sources last;
  // position orders each group.
  auto rows = TRY(tx.Query("SELECT label, note_id, person_id, relationship, role, task_id, type "
                           "FROM briefing_point_sources WHERE point_id = ? ORDER BY role = 'background', position",
                           pointID));
  auto orNull = [](const std::optional<std::string>& s) -> boost::json::value {
    if (s) return boost::json::value(*s);
    return nullptr;
  };
  while (TRY(rows.Next())) {
    std::string label, role, type;
    std::optional<std::string> note, person, relationship, task;
    TRY(rows.Scan(label, note, person, relationship, role, task, type));
    a.push_back(boost::json::object{{"label", label},         {"note_id", orNull(note)}, {"person_id", orNull(person)},
                                    {"relationship", orNull(relationship)}, {"role", role},
                                    {"task_id", orNull(task)}, {"type", type}});
  }
  return boost::json::serialize(a);
}

Result<std::vector<std::string>> briefingsOf(const db::Tx& tx, const std::string& person) {
  const db::Arg a[] = {db::Arg(person)};
  return db::SelectIDs(tx, "SELECT id FROM briefings WHERE person_id = ? ORDER BY id", a);
}

}  // namespace

// Sets or clears the covered mark and keeps briefing_resolutions in step with it. A point already
// in the wanted state returns at once, without a new updated_at. A failure midway leaves the
// earlier writes in tx, for the caller's transaction to undo.
Status Cover(const db::Tx& tx, const std::string& id, std::int64_t pointID, bool covered) {
  auto person = TRY(loadLive(tx, id));
  auto p = TRY(point(tx, id, pointID));
  if (p.covered == covered) return {};
  if (covered) {
    // Asked only when covering, so a mark can be cleared whatever the section.
    if (!Coverable(p.section)) {
      valid::Errors errs;
      errs.Add("base", "Only talking points and open loops can be covered");
      return errs.Err();
    }
    TRY(tx.Exec("UPDATE briefing_points SET covered_at = ? WHERE id = ?", now(tx), pointID));
    TRY(resolve(tx, person, pointID, "covered"));
  } else {
    TRY(tx.Exec("UPDATE briefing_points SET covered_at = NULL WHERE id = ?", pointID));
    // Takes back only the "covered" rows; those that Remove wrote for the same point stay.
    TRY(tx.Exec("DELETE FROM briefing_resolutions WHERE point_id = ? AND resolution = 'covered'", pointID));
  }
  return touch(tx, id);
}

// Marks the point removed, records the resolution and keeps a feedback row. The early return for a
// removed point prevents a second feedback row.
Status Remove(const db::Tx& tx, const std::string& id, std::int64_t pointID) {
  auto person = TRY(loadLive(tx, id));
  auto p = TRY(point(tx, id, pointID));
  if (p.removed) return {};
  TRY(tx.Exec("UPDATE briefing_points SET removed_at = ? WHERE id = ?", now(tx), pointID));
  TRY(resolve(tx, person, pointID, "removed"));
  auto sources = TRY(sourcesJSON(tx, pointID));
  // Copies the point's text and sources and the briefing's inputs, model and prompt version into
  // the row, so it doesn't depend on later changes to them. NULL inputs become an empty list.
  TRY(tx.Exec("INSERT INTO briefing_feedback (person_id, briefing_id, point_id, section, text, sources, inputs, model, "
              "prompt_version, created_at) SELECT b.person_id, b.id, p.id, p.section, p.text, ?, coalesce(b.inputs, '[]'), "
              "b.model, b.prompt_version, ? FROM briefing_points p JOIN briefings b ON b.id = p.briefing_id WHERE p.id = ?",
              sources, now(tx), pointID));
  return touch(tx, id);
}

// Undoes each write of Remove: the mark, the "removed" resolutions and the feedback. Removing the
// point again therefore starts afresh with a single feedback row. A covered mark is left as it
// was.
Status Restore(const db::Tx& tx, const std::string& id, std::int64_t pointID) {
  TRY(loadLive(tx, id));
  auto p = TRY(point(tx, id, pointID));
  if (!p.removed) return {};
  TRY(tx.Exec("UPDATE briefing_points SET removed_at = NULL WHERE id = ?", pointID));
  TRY(tx.Exec("DELETE FROM briefing_resolutions WHERE point_id = ? AND resolution = 'removed'", pointID));
  TRY(tx.Exec("DELETE FROM briefing_feedback WHERE point_id = ?", pointID));
  return touch(tx, id);
}

// loadLive runs first, and its error ends the call before anything is deleted.
Status Delete(const db::Tx& tx, const std::string& id) {
  TRY(loadLive(tx, id));
  return deleteBriefing(tx, id);
}

// The hooks capture nothing, so they don't depend on this Store's lifetime. Both work in the
// transaction they are handed, together with the change to the person.
void Store::FollowPeople(people::Hooks& hooks) const {
  // Leaves the briefing rows themselves unchanged; only their ids go to sync::Record, and a person
  // without briefings needs no call.
  hooks.Deleted.Add([](const db::Tx& tx, const std::string& person) -> Status {
    auto ids = TRY(briefingsOf(tx, person));
    if (ids.empty()) return {};
    return sync::Record(tx, "briefing", ids);
  });
  hooks.Restored.Add([](const db::Tx& tx, const std::string& person) -> Status {
    auto ids = TRY(briefingsOf(tx, person));
    if (ids.empty()) return {};
    TRY(sync::Revoke(tx, "briefing", ids));
    // Covers the same briefings as ids, since both select by person_id alone, and gives them one
    // common updated_at.
    TRY(tx.Exec("UPDATE briefings SET updated_at = ? WHERE person_id = ?", now(tx), person));
    return {};
  });
}

}  // namespace velmo::briefings
