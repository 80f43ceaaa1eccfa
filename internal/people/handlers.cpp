// The API operations of people, person links and upcoming key dates.
#include <fmt/format.h>

#include "api/router.hpp"
#include "people/links.hpp"

namespace velmo::people {

namespace {

Result<input> decodePerson(http::Request& r) {
  input in;
  TRY(api::Decode(r, "person", in));
  if (!in.any()) return Fail(api::ParamError("person", "is missing or invalid"));
  return in;
}

std::string location(const http::Request& r, std::string_view what, const std::string& id) {
  return fmt::format("{}{}/{}/{}", api::Origin(r.ctx), "/api/v1", what, id);
}

// One write transaction for the work, which answers the person's id, and
// the rendering of that person; then the answer.
template <class Work>
void writePerson(const Store& s, http::ResponseWriter& w, http::Request& r, int status, Work work) {
  api::PersonResponse out;
  auto st = s.DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    std::string id = TRY(work(tx));
    auto people = TRY(s.JSON(tx, {id}));
    if (people.empty()) return Fail(api::NotFound());
    out.data = std::move(people[0]);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  if (status == 201) w.header().Set("Location", location(r, "people", out.data.id));
  api::JSON(w, status, out);
}

}  // namespace

void Handlers::ListPeople(http::ResponseWriter& w, http::Request& r) const {
  api::List<api::Person> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    listing::Spec spec{.Name = "people",
                       .From = "people",
                       .Where = {"deleted_at IS NULL"},
                       .Columns = {{"name", {"sort_key", true}},
                                   {"created_at", {"created_at"}},
                                   {"updated_at", {"updated_at"}},
                                   {"id", {"id", true}}},
                       .Orders = {"name", "created_at", "updated_at", "id"},
                       .Order = "name"};
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    out.data = TRY(S->JSON(tx, ids));
    out.meta = std::move(meta);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::GetPerson(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  api::PersonResponse out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(liveOne(tx, id));
    auto people = TRY(S->JSON(tx, {id}));
    if (people.empty()) return Fail(api::NotFound());
    out.data = std::move(people[0]);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::CreatePerson(http::ResponseWriter& w, http::Request& r) const {
  auto in = decodePerson(r);
  if (!in) return api::Fail(w, r, in.error());
  auto today = S->today(r.ctx);
  if (!today) return api::Fail(w, r, today.error());
  writePerson(*S, w, r, 201, [&](const db::Tx& tx) -> Result<std::string> {
    auto p = TRY(buildPlan(*S, tx, *in, nullptr, *today));
    auto id = apply(*S, tx, "", p);
    if (!id) return Fail(constraintProblem(id.error()));
    return id;
  });
}

void Handlers::UpdatePerson(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto in = decodePerson(r);
  if (!in) return api::Fail(w, r, in.error());
  auto today = S->today(r.ctx);
  if (!today) return api::Fail(w, r, today.error());
  writePerson(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    auto stored = TRY(liveOne(tx, id));
    auto p = TRY(buildPlan(*S, tx, *in, &stored, *today));
    auto saved = apply(*S, tx, id, p);
    if (!saved) return Fail(constraintProblem(saved.error()));
    return saved;
  });
}

void Handlers::DeletePerson(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) { return S->SoftDelete(tx, id); });
  if (!st) return api::Fail(w, r, st.error());
  w.WriteHeader(204);
}

void Handlers::RestorePerson(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  writePerson(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(S->Restore(tx, id));
    return id;
  });
}

// Upcoming key dates ----------------------------------------------------------------

namespace {

api::Error kindsError() {
  std::string keys;
  for (const auto& k : keyDateKinds()) keys += (keys.empty() ? "" : ", ") + k;
  return api::ParamError("kind", "must be a comma-separated list of " + keys);
}

Result<std::optional<std::vector<std::string>>> upcomingKinds(const http::Values& q) {
  for (const auto& f : q.Fields())
    if (f.name.starts_with("kind[")) return Fail(kindsError());
  if (!q.Has("kind")) return std::optional<std::vector<std::string>>();
  std::vector<std::string> kinds;
  const std::string all = q.Get("kind");
  std::string_view v = all;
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

void Handlers::ListUpcomingKeyDates(http::ResponseWriter& w, http::Request& r) const {
  auto q = r.Query();
  auto days = api::Whole(q, "days", 90, "must be a whole number from 1 to 90");
  if (!days) return api::Fail(w, r, days.error());
  auto kinds = upcomingKinds(q);
  if (!kinds) return api::Fail(w, r, kinds.error());
  auto today = S->today(r.ctx);
  if (!today) return api::Fail(w, r, today.error());
  api::Single<std::vector<api::UpcomingKeyDate>> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto list = TRY(upcomingKeyDates(tx, *today, *days ? int(*days) : 30, *kinds));
    out.data = TRY(upcomingJSON(*S, tx, list));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

// Person links -------------------------------------------------------------------------

namespace {

Result<linkInput> decodeLink(http::Request& r) {
  linkInput in;
  TRY(api::Decode(r, "person_link", in));
  if (!in.any()) return Fail(api::ParamError("person_link", "is missing or invalid"));
  return in;
}

Result<std::optional<std::string>> newLinkName(const linkInput& in) {
  if (!in.new_person_name.Set) return std::optional<std::string>();
  std::string name;
  api::json::Reader rd(in.new_person_name.Value.text);
  if (rd.Peek() != api::json::Kind::String || !rd.String(name))
    return Fail(api::ParamError("new_person_name", "must be a string"));
  if (in.person_id.Set) {
    auto id = api::ID(in.person_id.Value);
    if (!id.cleared) return Fail(api::ParamError("person_id", "can't be sent with new_person_name"));
  }
  return std::optional<std::string>(std::move(name));
}

}  // namespace

void Handlers::ListPersonLinks(http::ResponseWriter& w, http::Request& r) const {
  api::List<api::PersonLink> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    listing::Spec spec{.Name = "person_links",
                       .From = "person_links",
                       .Where = {std::string(kLiveLink)},
                       .Columns = {{"id", {"id", true}}, {"created_at", {"created_at"}}, {"updated_at", {"updated_at"}}},
                       .Orders = {"id", "created_at", "updated_at"},
                       .Order = "id"};
    auto q = r.Query();
    if (q.Has("person_id")) {
      auto person = q.Get("person_id");
      spec.Where.emplace_back("(person_id = ? OR related_person_id = ?)");
      spec.Args.emplace_back(person);
      spec.Args.emplace_back(person);
      spec.Filter = "person:" + person;
    }
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    auto links = TRY(linksByID(tx, ids));
    std::map<std::string, const link*> byID;
    for (const auto& l : links) byID[l.id] = &l;
    for (const auto& id : ids)
      if (auto it = byID.find(id); it != byID.end()) out.data.push_back(it->second->json());
    out.meta = std::move(meta);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::GetPersonLink(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  api::PersonLinkResponse out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    out.data = TRY(liveLink(tx, id)).json();
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::CreatePersonLink(http::ResponseWriter& w, http::Request& r) const {
  auto in = decodeLink(r);
  if (!in) return api::Fail(w, r, in.error());
  auto name = newLinkName(*in);
  if (!name) return api::Fail(w, r, name.error());
  api::PersonLinkResponse out;
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    out.data = TRY(createLink(*S, tx, *in, *name)).json();
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  w.header().Set("Location", location(r, "person_links", out.data.id));
  api::JSON(w, 201, out);
}

void Handlers::UpdatePersonLink(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto in = decodeLink(r);
  if (!in) return api::Fail(w, r, in.error());
  in->new_person_name = {};
  api::PersonLinkResponse out;
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    out.data = TRY(updateLink(tx, id, *in)).json();
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::DeletePersonLink(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) { return deleteLink(tx, id); });
  if (!st) return api::Fail(w, r, st.error());
  w.WriteHeader(204);
}

}  // namespace velmo::people
