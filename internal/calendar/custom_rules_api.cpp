// The operations of the owner's event-type rules.
#include "api/answer.hpp"
#include "api/models/calendar.gen.hpp"
#include "calendar/handlers.hpp"
#include "calendar/types.hpp"

namespace velmo::calendar {

namespace {

// With needsMember, a body that sets no member is refused here. The preview turns this off and
// leaves an empty body to checkConditions, which reports the missing conditions.
Result<RuleInput> decodeRule(http::Request& r, bool needsMember = true) {
  RuleInput in;
  TRY(api::Decode(r, "calendar_type_rule", in));
  if (needsMember && !in.any()) return Fail(api::ParamError("calendar_type_rule", "is missing or invalid"));
  return in;
}

// Runs the operation and reads its rule back in one write transaction.
template <class Op>
void respondRule(const Store& s, http::ResponseWriter& w, http::Request& r, int status, Op op) {
  // Declared outside the transaction because the Location header below needs it after the lambda
  // has returned.
  std::string id;
  auto out = api::InTx(r, *s.DB, &db::DB::Write, [&](db::Tx& tx) -> Result<api::CalendarTypeRuleSaved> {
    auto [ruleID, typed] = TRY(op(tx));
    id = ruleID;
    // Read back through the same transaction, so the answer shows the rule as just written, with
    // the position it has after a move.
    auto found = TRY(rulesJSON(tx, {id}));
    if (found.empty()) return Fail(api::NotFound());
    api::CalendarTypeRuleSaved saved;
    saved.data = std::move(found.front());
    saved.meta.assigned = typed;
    return saved;
  });
  // Only a successful creation gets a Location header; on failure id may still be empty.
  if (out && status == 201) w.header().Set("Location", api::RecordURL(r, "calendar_type_rules", id));
  api::Answer(w, r, status, out);
}

struct previewCount {
  std::int64_t matching = 0;
};
// The member is named here as well as in the struct, so a new member has to be added in both
// places.
BOOST_DESCRIBE_STRUCT(previewCount, (), (matching))

}  // namespace

// The listing spec yields the ids, by position unless another order is asked for, and rulesJSON
// turns them into records in that same order.
void Handlers::ListCalendarTypeRules(W& w, R& r, api::ListCalendarTypeRulesParams p) {
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> {
        return listing::Spec{.Name = "calendar_type_rules",
                             .From = "calendar_type_rules",
                             .Columns = {{"position", {"position"}}, {"id", {"id", true}}, {"updated_at", {"updated_at"}}},
                             .Orders = {"position", "id", "updated_at"},
                             .Order = "position"};
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return rulesJSON(tx, ids); });
}

void Handlers::CreateCalendarTypeRule(W& w, R& r, api::CreateCalendarTypeRuleParams) {
  auto in = decodeRule(r);
  if (!in) return api::Fail(w, r, in.error());
  respondRule(*S, w, r, 201, [&](const db::Tx& tx) { return createRule(*S, tx, *in); });
}

void Handlers::UpdateCalendarTypeRule(W& w, R& r, std::string id) {
  auto in = decodeRule(r);
  if (!in) return api::Fail(w, r, in.error());
  // updateRule returns only the count, so the id from the path is paired with it to give
  // respondRule the shape that createRule returns.
  respondRule(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::pair<std::string, int>> {
    return std::pair{id, TRY(updateRule(*S, tx, id, *in))};
  });
}

void Handlers::GetCalendarTypeRule(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<api::CalendarTypeRule>> {
    auto found = TRY(rulesJSON(tx, {id}));
    if (found.empty()) return Fail(api::NotFound());
    return api::Single<api::CalendarTypeRule>{std::move(found.front())};
  });
}

void Handlers::DeleteCalendarTypeRule(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) -> Status {
    // The rule is looked up first because deleteRules doesn't notice a missing row: it would
    // record a deletion for an id that never existed instead of answering not found.
    std::int64_t n = 0;
    TRY(tx.QueryRow("SELECT count(*) FROM calendar_type_rules WHERE id = ?", id).Scan(n));
    if (n == 0) return Fail(api::NotFound());
    return deleteRules(tx, {id});
  });
}

void Handlers::PreviewCalendarTypeRule(W& w, R& r) {
  auto in = decodeRule(r, false);
  if (!in) return api::Fail(w, r, in.error());
  // A read is enough, since preview only adds its candidate in memory.
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<previewCount>> {
    return api::Single<previewCount>{previewCount{TRY(preview(*S, tx, *in))}};
  });
}

}  // namespace velmo::calendar
