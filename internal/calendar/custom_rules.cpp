// The owner's event-type rules: their removal, whole, with a deletion
// record each (no undo), and the removal of every rule that names a feed
// when that feed goes.
#include "calendar/internal.hpp"
#include "sync/sync.hpp"

namespace velmo::calendar {

Status deleteRules(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  TRY(tx.Exec("DELETE FROM calendar_type_rules WHERE id IN (SELECT value FROM json_each(?))", *jsonList(ids)));
  return sync::Record(tx, "calendar_type_rule", ids);
}

Status deleteFeedRules(const db::Tx& tx, std::string_view feedID) {
  std::vector<std::string> ids;
  auto rows = TRY(tx.Query("SELECT DISTINCT rule_id FROM calendar_type_rule_conditions WHERE feed_id = ? ORDER BY rule_id",
                           feedID));
  while (TRY(rows.Next())) {
    std::string id;
    TRY(rows.Scan(id));
    ids.push_back(std::move(id));
  }
  return deleteRules(tx, ids);
}

}  // namespace velmo::calendar
