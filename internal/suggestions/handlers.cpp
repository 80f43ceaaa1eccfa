// The suggestion operations: the list, and the two decisions.
#include "suggestions/handlers.hpp"

#include "api/answer.hpp"
#include "api/errors.hpp"
#include "api/models/suggestions.gen.hpp"
#include "listing/listing.hpp"

namespace velmo::suggestions {

void Handlers::ListSuggestions(W& w, R& r, api::ListSuggestionsParams p) {
  listing::Spec spec{.Name = "suggestions",
                     .From = "suggestions",
                     .Columns = {{"created_at", {"created_at", false}}, {"updated_at", {"updated_at", false}}},
                     .Orders = {"created_at"},
                     .Order = "created_at",
                     .Direction = "desc"};
  // Parameters are checked one by one and the first bad one ends the request, before the database
  // is touched.
  if (p.status && !p.status->Valid()) return api::Fail(w, r, api::ParamError("status", "must be pending or all"));
  if (p.source_type && !p.source_type->Valid())
    return api::Fail(w, r, api::ParamError("source_type", "must be document"));
  // A missing status means pending.
  bool all = p.status && p.status->str() == "all";
  // A sync with updated_since gets rows of every status, even if it asked for pending. Otherwise a
  // suggestion that was accepted, declined or had its document trashed would drop out of the
  // results, and the client would keep showing it.
  if (!all && !p.updated_since) {
    spec.Where.emplace_back("status = 'pending' AND source_deleted = 0");
    spec.Filter = "pending";
  }
  // Comparing the two as booleans catches either one given without the other. Past this point a
  // source_id guarantees a source_type, which the block below dereferences.
  if (bool(p.source_type) != bool(p.source_id))
    return api::Fail(w, r, api::ParamError("source_id", "needs source_type, and source_type needs source_id"));
  if (!p.source_id && !p.updated_since)
    return api::Fail(w, r, api::ParamError("source_id", "is required unless syncing with updated_since"));
  if (p.source_id) {
    spec.Where.emplace_back("source_type = ? AND source_id = ?");
    // The arguments must follow the order of the question marks.
    spec.Args.emplace_back(p.source_type->str());
    spec.Args.emplace_back(*p.source_id);
    // Filter describes the same choice as Where, for example "pending|document:d1", or
    // "|document:d1" when all are listed. Change the two together.
    spec.Filter += "|" + p.source_type->str() + ":" + *p.source_id;
  }
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p), [&](const db::Tx&) -> Result<listing::Spec> { return spec; },
      [&](const db::Tx& tx, const std::vector<std::string>& ids) { return S->JSON(tx, ids); });
}

namespace {

template <class F>
void decide(const Store& s, http::ResponseWriter& w, http::Request& r, const std::string& id, F decision) {
  api::Write(w, r, *s.DB, 200, api::Rendered(
                                   [&](const db::Tx& tx) -> Result<std::string> {
                                     // A failed decision returns here, so the id reaches the
                                     // rendering step only after the decision succeeded.
                                     TRY(decision(tx));
                                     return id;
                                   },
                                   [&s](const db::Tx& tx, const std::string& id) -> Result<api::SuggestionResponse> {
                                     auto list = TRY(s.JSON(tx, {id}));
                                     // JSON leaves out ids it doesn't find, so an empty list means
                                     // the row is gone.
                                     if (list.empty()) return Fail(api::NotFound());
                                     return api::SuggestionResponse{std::move(list.front())};
                                   }));
}

}  // namespace

// Decline is a free function because it needs only the transaction. Restore belongs to the store,
// whose Linkable hook it may have to ask.
void Handlers::DeclineSuggestion(W& w, R& r, std::string id, api::DeclineSuggestionParams) {
  decide(*S, w, r, id, [&](const db::Tx& tx) { return Decline(tx, id); });
}

void Handlers::RestoreSuggestion(W& w, R& r, std::string id, api::RestoreSuggestionParams) {
  decide(*S, w, r, id, [&](const db::Tx& tx) { return S->Restore(tx, id); });
}

}  // namespace velmo::suggestions
