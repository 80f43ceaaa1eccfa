// Project members: people on a project with an optional role, made from an
// existing person or a new one named in the same request.
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/projects.gen.hpp"
#include "base/encoding.hpp"
#include "projects/internal.hpp"
#include "projects/handlers.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"

namespace velmo::projects {

namespace {

// The fields stay raw JSON so that decoding accepts a value of any type. idValue, role and newName
// then decide what each one may hold and which message a bad one gets.
struct memberInput {
  api::Opt<api::RawJSON> project_id, person_id, role, new_person_name;
  // A field sent as null still counts as sent, so {"role":null} is a valid body that clears the
  // role.
  bool any() const { return project_id.Set || person_id.Set || role.Set || new_person_name.Set; }
};
// A new field must be named here too, or reflection over the struct will not see it.
BOOST_DESCRIBE_STRUCT(memberInput, (), (project_id, person_id, role, new_person_name))
struct wrappedMember {
  // The nested form of the body, {"project_member":{...}}, used when the flat form yields no
  // field.
  memberInput project_member;
};
BOOST_DESCRIBE_STRUCT(wrappedMember, (), (project_member))

// Whether the decoding failure is only the NUL test on new_person_name.
bool onlyNameNUL(const velmo::Error& err) {
  auto e = api::AsError(err);
  // With a second entry in Details the first error stands, as the failure is then more than the
  // name.
  return e && e->Code == "validation_failed" && e->Details.size() == 1 && e->Details.contains("new_person_name");
}

// Gives the sent fields, from a flat or a wrapped body, and fails when none of them was sent.
Result<memberInput> decodeMember(http::Request& r) {
  memberInput in;
  if (auto st = api::Decode(r, "project_member", in); !st) {
    if (!onlyNameNUL(st.error())) return Fail(st.error());
    // Read again without the NUL test: person creation reports the name
    // with the request's other problems.
    auto body = TRY(api::Body(r));
    in = memberInput{};
    // A wrapped body may parse as the flat form yet set no field, so any() is what sends it on to
    // the wrapped attempt.
    if (!api::json::Unmarshal(body, in) || !in.any()) {
      wrappedMember w;
      if (api::json::Unmarshal(body, w)) in = std::move(w.project_member);
    }
  }
  if (!in.any()) return Fail(api::ParamError("project_member", "is missing or invalid"));
  return in;
}

// The member as an id: empty for absent, null or blank; "?" for anything
// that is not a well-formed id, so that it is looked up and not found.
std::string idValue(const api::Opt<api::RawJSON>& m) {
  if (!m.Set || m.Null) return {};
  auto r = api::ID(m.Value);
  if (r.cleared) return {};
  // A project_id of 42 becomes "?", which matches no row and is reported as "doesn't exist" and
  // not as "can't be blank".
  return r.ok ? r.id : "?";
}

// Takes a JSON string or number. None means no role, whether it was absent, null or blank;
// UpdateProjectMember tests Set itself to tell absent from null.
Result<OptText> role(const memberInput& in) {
  if (!in.role.Set || in.role.Null) return OptText();
  std::string text;
  std::string_view raw = in.role.Value.text;
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  if (!raw.empty() && raw.front() == '"') {
    if (!api::json::Unmarshal(raw, text)) return Fail(api::ParamError("role", "must be a string"));
  } else if (!raw.empty() && (raw.front() == '-' || std::isdigit(static_cast<unsigned char>(raw.front())))) {
    double n = 0;
    // The parsed number is thrown away; parsing only proves that the text is a number.
    if (!api::json::Unmarshal(raw, n)) return Fail(api::ParamError("role", "must be a string"));
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
    // Keeps the digits as they were sent, so 7 becomes "7" and 1.50 is not shortened to 1.5.
    text = std::string(raw);
  } else {
    return Fail(api::ParamError("role", "must be a string"));
  }
  // Squishing comes before the length test, so "  lead   roofer " is stored and counted as "lead
  // roofer".
  text = text::Squish(text);
  if (text.empty()) return OptText();
  return OptText(std::move(text));
}

// None means that no name was sent. An empty string is still a name and goes on to CreatePerson,
// which reports its problems.
Result<OptText> newName(const memberInput& in) {
  if (!in.new_person_name.Set) return OptText();
  std::string name;
  if (in.new_person_name.Null || !api::json::Unmarshal(in.new_person_name.Value.text, name))
    return Fail(api::ParamError("new_person_name", "must be a string"));
  // A blank or null person_id beside a name is accepted, since idValue gives empty for both.
  if (!idValue(in.person_id).empty())
    return Fail(api::ParamError("person_id", "can't be sent with new_person_name"));
  return OptText(std::move(name));
}

// The table name becomes part of the SQL text, so it must be a constant of the code, here people
// or projects; the id is bound.
Result<bool> liveRecord(const db::Tx& tx, std::string_view table, const std::string& id) {
  bool b = false;
  TRY(tx.QueryRow(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE id = ? AND deleted_at IS NULL)", table), id)
          .Scan(b));
  return b;
}

// A membership whose person or project is deleted counts as not found, so reading, updating and
// deleting it all give 404 until both are live again.
Result<member> liveMember(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM project_members WHERE id = ? AND {}", kMemberColumns, kLiveMember),
                           id));
  auto list = TRY(scanMembers(rows));
  if (list.empty()) return Fail(api::NotFound());
  return std::move(list.front());
}

void tooLong(valid::Errors& errs, const OptText& r) {
  // Counts characters, not bytes: 100 pass, 101 fail.
  if (r && RuneCount(*r) > 100) errs.Add("role", "is too long (maximum is 100 characters)");
}

// Gathers the problems of every field before it stops, so that one answer names them all. It runs
// inside the caller's transaction, and a failure must leave through the returned Result so that
// nothing done here is kept.
Result<member> createMember(const Store& s, const db::Tx& tx, const memberInput& in, const OptText& name) {
  valid::Errors errs;
  auto r = TRY(role(in));
  tooLong(errs, r);
  std::string project = idValue(in.project_id), person = idValue(in.person_id);
  bool personOK = true;
  if (!name) {
    if (person.empty())
      errs.Add("person_id", "can't be blank"), personOK = false;
    else if (!TRY(liveRecord(tx, "people", person)))
      errs.Add("person_id", "doesn't exist"), personOK = false;
  }
  bool projectOK = true;
  if (project.empty())
    errs.Add("project_id", "can't be blank"), projectOK = false;
  else if (!TRY(liveRecord(tx, "projects", project)))
    errs.Add("project_id", "doesn't exist"), projectOK = false;
  // Looked up only when both ids name live records; a person about to be created can't be on the
  // project yet.
  if (!name && personOK && projectOK) {
    bool dup = false;
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM project_members WHERE project_id = ? AND person_id = ?)", project,
                    person)
            .Scan(dup));
    if (dup) errs.Add("person_id", "is already on this project");
  }
  // Runs even when the project check has failed, so that the name's problems join the same answer.
  if (name) {
    if (!s.CreatePerson) return Fail(Errorf("projects: no person store"));
    auto made = TRY(s.CreatePerson(tx, *name));
    for (const auto& p : made.Problems) errs.Add("new_person_name", p);
    person = made.ID;
  }
  // No membership is written before this line. If the project was refused but the name was good,
  // the new person is already inserted, and this failure undoes that with the transaction.
  TRY(errs.Err());
  member m{.id = tx.NewID(), .projectID = project, .personID = person, .role = r};
  m.created = m.updated = db::Millis(tx.Now());
  auto ins = tx.Exec("INSERT INTO project_members (id, project_id, person_id, role, created_at, updated_at) VALUES (?, "
                     "?, ?, ?, ?, ?)",
                     m.id, m.projectID, m.personID, m.role, m.created, m.updated);
  if (!ins) {
    // A unique violation on the project and person pair gets the same message as the lookup above;
    // other errors pass on unchanged.
    if (!db::IsUnique(ins.error(), "project_members.project_id, project_members.person_id")) return Fail(ins.error());
    valid::Errors dup;
    dup.Add("person_id", "is already on this project");
    return Fail(dup.Err().error());
  }
  TRY(recordEvent(tx, project, "member_added", std::nullopt, std::nullopt, person, r));
  // The project's JSON lists its members, so a new member counts as a change to the project.
  TRY(bump(tx, "projects", {project}));
  return m;
}

}  // namespace

void Handlers::CreateProjectMember(W& w, R& r, api::CreateProjectMemberParams) {
  auto in = decodeMember(r);
  if (!in) return api::Fail(w, r, in.error());
  // Body and name are checked before the transaction starts, so a malformed request is refused
  // without one.
  auto name = newName(*in);
  if (!name) return api::Fail(w, r, name.error());
  api::Create(w, r, *S->DB, "project_members", [&](db::Tx& tx) -> Result<api::ProjectMemberResponse> {
    api::ProjectMemberResponse out;
    out.data = memberJSON(TRY(createMember(*S, tx, *in, *name)));
    return out;
  });
}

void Handlers::GetProjectMember(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::ProjectMemberResponse> {
    api::ProjectMemberResponse out;
    out.data = memberJSON(TRY(liveMember(tx, id)));
    return out;
  });
}

void Handlers::UpdateProjectMember(W& w, R& r, std::string id) {
  auto in = decodeMember(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, [&](const db::Tx& tx) -> Result<api::ProjectMemberResponse> {
    api::ProjectMemberResponse out;
    auto m = TRY(liveMember(tx, id));
    // Comes after the lookup, so a hidden or unknown membership gives 404 even when the body has
    // no role.
    if (!in->role.Set) return Fail(api::ParamError("project_member", "is missing or invalid"));
    auto rl = TRY(role(*in));
    valid::Errors errs;
    tooLong(errs, rl);
    TRY(errs.Err());
    // Sending the stored role again writes nothing and leaves both updated_at values alone. A real
    // change stamps the member and its project but records no event.
    if (rl != m.role) {
      m.role = rl;
      m.updated = db::Millis(tx.Now());
      TRY(tx.Exec("UPDATE project_members SET role = ?, updated_at = ? WHERE id = ?", m.role, m.updated, m.id));
      TRY(bump(tx, "projects", {m.projectID}));
    }
    out.data = memberJSON(m);
    return out;
  });
}

void Handlers::DeleteProjectMember(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](db::Tx& tx) -> Status {
    // The row is read first because its project and person ids are still needed once it is gone.
    auto m = TRY(liveMember(tx, id));
    TRY(tx.Exec("DELETE FROM project_members WHERE id = ?", m.id));
    // Leaves a tombstone under the member's id, in the same transaction as the delete.
    TRY(sync::Record(tx, "project_member", {std::string_view(m.id)}));
    TRY(recordEvent(tx, m.projectID, "member_removed", std::nullopt, std::nullopt, m.personID, std::nullopt));
    return bump(tx, "projects", {m.projectID});
  });
}

void Handlers::ListProjectMembers(W& w, R& r, api::ListProjectMembersParams) {
  auto q = r.Query();
  listing::Spec spec{.Name = "project_members",
                     .From = "project_members",
                     .Where = {std::string(kLiveMember)},
                     .Columns = {{"id", {"project_members.id", true}},
                                 {"created_at", {"project_members.created_at", false}},
                                 {"updated_at", {"project_members.updated_at", false}}},
                     .Orders = {"id", "created_at", "updated_at"},
                     .Order = "id",
                     .ID = "project_members.id"};
  for (std::string_view p : {"project_id", "person_id"}) {
    if (!q.Has(p)) continue;
    std::string id = q.Get(p);
    if (!wellFormedID(id)) return api::Fail(w, r, api::ParamError(p, "must be an id"));
    // p comes from the fixed list above, so it can stand in the SQL text; the id from the query is
    // bound.
    spec.Where.push_back(fmt::format("project_members.{} = ?", p));
    spec.Args.emplace_back(id);
    // With both filters this gives "|project_id:X|person_id:Y", in the loop's order and not the
    // query's.
    spec.Filter += fmt::format("|{}:{}", p, id);
  }
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::List<api::ProjectMember>> {
    api::List<api::ProjectMember> out;
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    out.meta = std::move(meta);
    if (ids.empty()) return out;
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT {} FROM project_members WHERE id IN ({})", kMemberColumns, db::Marks(ids.size())),
        db::TextArgs(ids)));
    // IN promises no row order, so the rows are keyed by id and then put out in the order of the
    // page's ids.
    std::map<std::string, member> byID;
    for (auto& m : TRY(scanMembers(rows))) byID.emplace(m.id, std::move(m));
    for (const auto& id : ids)
      if (auto it = byID.find(id); it != byID.end()) out.data.push_back(memberJSON(it->second));
    return out;
  });
}

}  // namespace velmo::projects
