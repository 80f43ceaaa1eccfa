// The briefings operations.
#include "briefings/handlers.hpp"

#include "api/answer.hpp"
#include "api/models/briefings.gen.hpp"
#include "briefings/internal.hpp"
#include "listing/listing.hpp"

namespace velmo::briefings {

namespace {

// JSON leaves out ids it doesn't find, so an empty list becomes a not-found answer here.
Result<api::BriefingResponse> one(const db::Tx& tx, const std::string& id) {
  auto found = TRY(JSON(tx, {id}));
  if (found.empty()) return velmo::Fail(api::NotFound());
  return api::BriefingResponse{std::move(found.front())};
}

}  // namespace

// Shared frame of the four point actions: checks and change use one transaction, and a failing
// step ends it before the later ones run. The returned id goes to `one`, so the answer is the
// whole briefing after the change.
template <class F>
void Handlers::act(W& w, R& r, const std::string& id, F f) {
  api::Write(w, r, *S->DB, 200, api::Rendered(
                                    [&](const db::Tx& tx) -> Result<std::string> {
                                      TRY(loadLive(tx, id));
                                      TRY(writable(tx));
                                      TRY(f(tx));
                                      return id;
                                    },
                                    one));
}

void Handlers::ListBriefings(W& w, R& r, api::ListBriefingsParams p) {
  std::optional<std::string> person = p.person_id;
  // Kept for later: a person's list defaults to newest first, but a request that names its own
  // order keeps the direction it asked for.
  const bool ordered = p.order.has_value();
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [&](const db::Tx&) -> Result<listing::Spec> {
        listing::Spec spec{.Name = "briefings",
                           .From = "briefings b JOIN people p ON p.id = b.person_id",
                           .Where = {"p.deleted_at IS NULL"},
                           .Columns = {{"id", {"b.id", true}}, {"created_at", {"b.created_at"}}, {"updated_at", {"b.updated_at"}}},
                           .Orders = {"id", "created_at", "updated_at"},
                           .Order = "id",
                           .ID = "b.id"};
        if (person) {
          spec.Where.push_back("b.person_id = ?");
          spec.Args.emplace_back(*person);
          // Sets the person's list apart from the unfiltered one in the listing's spec.
          spec.Filter = "person:" + *person;
          spec.Order = "created_at";
          if (!ordered) spec.Direction = "desc";
        }
        return spec;
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return JSON(tx, ids); });
}

void Handlers::GetBriefing(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::BriefingResponse> {
    // Checked before rendering, so a failure here is answered without building the briefing.
    TRY(loadLive(tx, id));
    return one(tx, id);
  });
}

void Handlers::DeleteBriefing(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) -> Status {
    // Comes first, so that a refusal leaves the briefing untouched.
    TRY(writable(tx));
    return Delete(tx, id);
  });
}

void Handlers::CoverBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id) {
  // Covering and uncovering are the same operation with the last argument flipped.
  act(w, r, id, [&](const db::Tx& tx) { return Cover(tx, id, point_id, true); });
}

void Handlers::UncoverBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id) {
  act(w, r, id, [&](const db::Tx& tx) { return Cover(tx, id, point_id, false); });
}

void Handlers::RemoveBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id) {
  act(w, r, id, [&](const db::Tx& tx) { return Remove(tx, id, point_id); });
}

void Handlers::RestoreBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id, api::RestoreBriefingPointParams) {
  // The request's parameters aren't needed; the two ids say which point to bring back.
  act(w, r, id, [&](const db::Tx& tx) { return Restore(tx, id, point_id); });
}

}  // namespace velmo::briefings
