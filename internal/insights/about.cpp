// The stored insights about given people, for briefings.
#include <map>

#include "db/db.hpp"
#include "insights/store.hpp"

namespace velmo::insights {

// Works in two queries: the first picks the insights and fixes their order, the second fills in
// their people and tasks. With no people it returns before building any SQL.
Result<std::vector<About>> AboutPeople(const db::Tx& tx, const std::vector<std::string>& people, std::int64_t cutoff) {
  std::vector<About> out;
  if (people.empty()) return out;
  std::vector<db::Arg> args = db::TextArgs(people);
  // Arguments bind by position, and the cutoff's mark comes after those for the people, so it has
  // to be added last.
  args.emplace_back(cutoff);
  std::vector<std::int64_t> ids;
  {
    // EXISTS rather than a join yields an insight about two of the people just once. A lasting
    // insight passes whatever the note's age. The enclosing block ends this cursor before the
    // second query starts.
    auto rows = TRY(tx.QueryArgs(
        "SELECT i.id, n.id, coalesce(n.title, ''), coalesce(n.kind, ''), n.created_at, i.kind, i.text, i.quote_key, "
        "i.open, i.event_on, i.event_until, i.check_on, i.lifespan "
        "FROM note_insights i JOIN notes n ON n.id = i.note_id "
        "WHERE n.deleted_at IS NULL "
        "AND NOT EXISTS (SELECT 1 FROM note_insight_corrections c WHERE c.note_id = i.note_id AND c.kind = i.kind "
        "AND c.quote_key = i.quote_key AND c.not_right = 1) "
        "AND EXISTS (SELECT 1 FROM note_insight_subjects s WHERE s.insight_id = i.id AND s.type = 'person' "
        "AND s.person_id IN (" + db::Marks(people.size()) + ")) "
        "AND (n.created_at >= ? OR i.lifespan = 'lasting') "
        "ORDER BY n.created_at DESC, n.id, i.position, i.id",
        args));
    while (TRY(rows.Next())) {
      About a;
      std::int64_t id = 0;
      std::optional<std::string> on, until, check;
      TRY(rows.Scan(id, a.NoteID, a.NoteTitle, a.NoteKind, a.NoteCreatedAt, a.Kind, a.Text, a.QuoteKey, a.Open, on, until,
                    check, a.Lifespan));
      a.EventOn = on.value_or(""), a.EventUntil = until.value_or(""), a.CheckOn = check.value_or("");
      ids.push_back(id);
      out.push_back(std::move(a));
    }
  }
  if (out.empty()) return out;
  std::map<std::int64_t, std::size_t> at;
  std::vector<db::Arg> idArgs;
  // ids and out grow in step, so at leads from an insight's id to its place in out. The second
  // query can then sort by id without disturbing the newest-first order.
  for (std::size_t i = 0; i < ids.size(); ++i) at[ids[i]] = i, idArgs.emplace_back(ids[i]);
  auto rows = TRY(tx.QueryArgs("SELECT insight_id, type, person_id, task_id, task_relation FROM note_insight_subjects "
                           "WHERE type IN ('person', 'task') AND insight_id IN (" + db::Marks(ids.size()) + ") "
                           "ORDER BY insight_id, position",
                           idArgs));
  while (TRY(rows.Next())) {
    std::int64_t id = 0;
    std::string type;
    std::optional<std::string> person, task, relation;
    TRY(rows.Scan(id, type, person, task, relation));
    auto& a = out[at[id]];
    if (type == "person" && person) a.People.push_back(*person);
    // Tasks with another relation, or none, are left out here.
    if (type == "task" && task && relation.value_or("") == "same") a.SameTasks.push_back(*task);
  }
  return out;
}

}  // namespace velmo::insights
