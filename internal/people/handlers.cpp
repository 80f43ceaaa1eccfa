// The API operations of people, person links and upcoming key dates.
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/people.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/router.hpp"
#include "people/handlers.hpp"
#include "people/links.hpp"

namespace velmo::people {

namespace {

// Decode's own error is passed on, and a body in which any() finds no member is refused, so
// CreatePerson and UpdatePerson stop before a transaction is opened.
Result<input> decodePerson(http::Request& r) {
  input in;
  TRY(api::Decode(r, "person", in));
  if (!in.any()) return Fail(api::ParamError("person", "is missing or invalid"));
  return in;
}

// The person `work` (tx -> the person's id) wrote, rendered for the answer.
template <class Work>
auto rendered(const Store& s, Work work) {
  // The second step takes the id that `work` returned and reads the person back through the store,
  // so the answer shows what was stored, not what was sent. `s` is held by reference and has to
  // outlive the returned callable. An empty list from JSON becomes not found.
  return api::Rendered(std::move(work), [&s](const db::Tx& tx, const std::string& id) -> Result<api::PersonResponse> {
    auto people = TRY(s.JSON(tx, {id}));
    if (people.empty()) return Fail(api::NotFound());
    return api::PersonResponse{std::move(people[0])};
  });
}

}  // namespace

void Handlers::ListPeople(W& w, R& r, api::ListPeopleParams p) {
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> {
        // The order `name` sorts by sort_key, the folded name that CreateMe and Store::Refresh
        // write. Orders and Order use the names given in Columns, so a rename has to reach all
        // three.
        return listing::Spec{.Name = "people",
                             .From = "people",
                             .Where = {"deleted_at IS NULL"},
                             .Columns = {{"name", {"sort_key", true}},
                                         {"created_at", {"created_at"}},
                                         {"updated_at", {"updated_at"}},
                                         {"id", {"id", true}}},
                             .Orders = {"name", "created_at", "updated_at", "id"},
                             .Order = "name"};
      },
      [&](const db::Tx& tx, const std::vector<std::string>& ids) { return S->JSON(tx, ids); });
}

void Handlers::GetPerson(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::PersonResponse> {
    api::PersonResponse out;
    // liveOne is called for its failure alone: its record is dropped, and JSON loads the person in
    // the form the API answers with.
    TRY(liveOne(tx, id));
    auto people = TRY(S->JSON(tx, {id}));
    if (people.empty()) return Fail(api::NotFound());
    out.data = std::move(people[0]);
    return out;
  });
}

void Handlers::CreatePerson(W& w, R& r, api::CreatePersonParams) {
  auto in = decodePerson(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Create(w, r, *S->DB, "people", rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // With nullptr for the stored person, the plan rests on the body alone. Errors of buildPlan go
    // back unchanged, while those of apply pass through constraintProblem first.
    auto p = TRY(buildPlan(*S, tx, *in, nullptr, S->today(tx)));
    auto id = apply(*S, tx, "", p);
    if (!id) return Fail(constraintProblem(id.error()));
    return id;
  }));
}

void Handlers::UpdatePerson(W& w, R& r, std::string id) {
  auto in = decodePerson(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // The stored person is read in the transaction that also plans and saves, so the plan is
    // worked out against the rows it will change.
    auto stored = TRY(liveOne(tx, id));
    auto p = TRY(buildPlan(*S, tx, *in, &stored, S->today(tx)));
    auto saved = apply(*S, tx, id, p);
    if (!saved) return Fail(constraintProblem(saved.error()));
    return saved;
  }));
}

void Handlers::DeletePerson(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return S->SoftDelete(tx, id); });
}

void Handlers::RestorePerson(W& w, R& r, std::string id, api::RestorePersonParams) {
  // Restoring a person who isn't deleted succeeds without a write, so a repeated request still
  // answers with the person. One past the undo window is not found.
  api::Write(w, r, *S->DB, 200, rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(S->Restore(tx, id));
    return id;
  }));
}

// Upcoming key dates ----------------------------------------------------------------

namespace {

api::Error kindsError() {
  std::string keys;
  for (const auto& k : keyDateKinds()) keys += (keys.empty() ? "" : ", ") + k;
  return api::ParamError("kind", "must be a comma-separated list of " + keys);
}

// Tells three cases apart: an error, no value when `kind` wasn't sent, which selects all kinds,
// and a list. The list is never empty, because the loop adds a piece or fails before it can end.
Result<std::optional<std::vector<std::string>>> upcomingKinds(const http::Values& q) {
  // Array forms such as kind[]=birthday are refused, so that such a filter isn't silently dropped
  // and every kind listed.
  for (const auto& f : q.Fields())
    if (f.name.starts_with("kind[")) return Fail(kindsError());
  if (!q.Has("kind")) return std::optional<std::vector<std::string>>();
  std::vector<std::string> kinds;
  const std::string all = q.Get("kind");
  std::string_view v = all;
  // For "birthday, anniversary" the comma is at 8, which gives "birthday"; start becomes 9 and the
  // rest, " anniversary", is trimmed and ends the loop. An empty piece, as after a trailing comma,
  // has no rank and fails the whole list. Repeated kinds are kept and do no harm in an IN
  // condition.
  for (std::size_t start = 0;;) {
    auto comma = v.find(',', start);
    auto piece = trimBlanks(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (kindRank(piece) < 0) return Fail(kindsError());
    kinds.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::optional<std::vector<std::string>>(std::move(kinds));
}

}  // namespace

void Handlers::ListUpcomingKeyDates(W& w, R& r, api::ListUpcomingKeyDatesParams) {
  auto q = r.Query();
  auto days = api::Whole(q, "days", 90, "must be a whole number from 1 to 90");
  if (!days) return api::Fail(w, r, days.error());
  auto kinds = upcomingKinds(q);
  if (!kinds) return api::Fail(w, r, kinds.error());
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::Single<std::vector<api::UpcomingKeyDate>>> {
    api::Single<std::vector<api::UpcomingKeyDate>> out;
    // Whole gives 0 when `days` is absent. A sent 0 has already been refused, so 0 can stand for
    // "not sent" here and picks 30 days.
    auto list = TRY(upcomingKeyDates(tx, S->today(tx), *days ? int(*days) : 30, *kinds));
    out.data = TRY(upcomingJSON(*S, tx, list));
    return out;
  });
}

// Person links -------------------------------------------------------------------------

namespace {

Result<linkInput> decodeLink(http::Request& r) {
  linkInput in;
  TRY(api::Decode(r, "person_link", in));
  if (!in.any()) return Fail(api::ParamError("person_link", "is missing or invalid"));
  return in;
}

// Gives no value when new_person_name wasn't sent. The kind of the raw JSON is checked first, so
// null or a number is refused as well.
Result<std::optional<std::string>> newLinkName(const linkInput& in) {
  if (!in.new_person_name.Set) return std::optional<std::string>();
  std::string name;
  api::json::Reader rd(in.new_person_name.Value.text);
  if (rd.Peek() != api::json::Kind::String || !rd.String(name))
    return Fail(api::ParamError("new_person_name", "must be a string"));
  if (in.person_id.Set) {
    // The new name and a person_id can't both say whom to link. A person_id sent just to clear it
    // names nobody and is let through.
    auto id = api::ID(in.person_id.Value);
    if (!id.cleared) return Fail(api::ParamError("person_id", "can't be sent with new_person_name"));
  }
  return std::optional<std::string>(std::move(name));
}

}  // namespace

void Handlers::ListPersonLinks(W& w, R& r, api::ListPersonLinksParams) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::List<api::PersonLink>> {
    api::List<api::PersonLink> out;
    listing::Spec spec{.Name = "person_links",
                       .From = "person_links",
                       .Where = {std::string(kLiveLink)},
                       .Columns = {{"id", {"id", true}}, {"created_at", {"created_at"}}, {"updated_at", {"updated_at"}}},
                       .Orders = {"id", "created_at", "updated_at"},
                       .Order = "id"};
    auto q = r.Query();
    if (q.Has("person_id")) {
      // The person may stand on either side of a link, so both columns are searched and the id is
      // bound twice, once for each placeholder.
      auto person = q.Get("person_id");
      spec.Where.emplace_back("(person_id = ? OR related_person_id = ?)");
      spec.Args.emplace_back(person);
      spec.Args.emplace_back(person);
      spec.Filter = "person:" + person;
    }
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    auto links = TRY(linksByID(tx, ids));
    // The page order is that of `ids`; the map puts the records back into it, whatever order
    // linksByID gives. It points into `links`, which must not change until the loop is done. An id
    // without a record is skipped.
    std::map<std::string, const link*> byID;
    for (const auto& l : links) byID[l.id] = &l;
    for (const auto& id : ids)
      if (auto it = byID.find(id); it != byID.end()) out.data.push_back(it->second->json());
    out.meta = std::move(meta);
    return out;
  });
}

void Handlers::GetPersonLink(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::PersonLinkResponse> {
    api::PersonLinkResponse out;
    out.data = TRY(liveLink(tx, id)).json();
    return out;
  });
}

void Handlers::CreatePersonLink(W& w, R& r, api::CreatePersonLinkParams) {
  auto in = decodeLink(r);
  if (!in) return api::Fail(w, r, in.error());
  auto name = newLinkName(*in);
  if (!name) return api::Fail(w, r, name.error());
  api::Create(w, r, *S->DB, "person_links", [&](const db::Tx& tx) -> Result<api::PersonLinkResponse> {
    return api::PersonLinkResponse{TRY(createLink(*S, tx, *in, *name)).json()};
  });
}

void Handlers::UpdatePersonLink(W& w, R& r, std::string id) {
  auto in = decodeLink(r);
  if (!in) return api::Fail(w, r, in.error());
  // A new person's name plays a part in creating a link alone, so it is reset before updateLink
  // can see it.
  in->new_person_name = {};
  api::Write(w, r, *S->DB, 200, [&](const db::Tx& tx) -> Result<api::PersonLinkResponse> {
    api::PersonLinkResponse out;
    out.data = TRY(updateLink(tx, id, *in)).json();
    return out;
  });
}

void Handlers::DeletePersonLink(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return deleteLink(tx, id); });
}

}  // namespace velmo::people
