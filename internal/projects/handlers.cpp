// The project operations of the API: list, read, create, change, pin and
// cover photos, delete and restore.
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/params.hpp"
#include "projects/handlers.hpp"
#include "projects/internal.hpp"
#include "uploads/uploads.hpp"

namespace velmo::projects {

namespace {

// The project `work` (tx -> the project's id) wrote, rendered for the answer.
template <class Work>
auto rendered(const Store& s, Work work) {
  // The work returns just an id, and the project is read again for the answer, so the client sees
  // what was stored. The lambda holds the store by reference, which must therefore outlive the
  // returned object.
  return api::Rendered(std::move(work), [&s](const db::Tx& tx, const std::string& id) -> Result<api::ProjectResponse> {
    return api::ProjectResponse{TRY(jsonOne(s, tx, id))};
  });
}

// The conditions on pinned_at make a repeated call a no-op: a second pin keeps the first pinned_at
// and leaves updated_at alone.
Status setPin(const Store& s, const db::Tx& tx, const std::string& id, bool pin) {
  db::ExecResult r;
  if (pin)
    r = TRY(tx.Exec("UPDATE projects SET pinned_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL AND "
                    "pinned_at IS NULL",
                    tx.Now(), tx.Now(), id));
  else
    r = TRY(tx.Exec("UPDATE projects SET pinned_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NULL AND "
                    "pinned_at IS NOT NULL",
                    tx.Now(), id));
  // No row changed means either that the project already was in the wanted state or that there is
  // no live one. liveOne tells these apart, and its error is passed on.
  if (r.rowsAffected == 0) TRY(liveOne(s, tx, id));
  return {};
}

// Stores the photo between two transactions, so that neither is held while
// the image arrives or is converted.
template <class Store_>
void setCoverPhoto(const Store& s, http::ResponseWriter& w, http::Request& r, const std::string& id, Store_ store) {
  // Checks the project first, so that an image for a missing one is refused before it is received.
  auto st = s.DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(liveOne(s, tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  if (!s.Covers || !s.Covers->Uploads) return api::Fail(w, r, Errorf("projects: no cover store"));
  auto stored = store();
  if (!stored) return api::Fail(w, r, stored.error());
  auto& [upload, credit] = *stored;
  api::Write(w, r, *s.DB, 200, rendered(s, [&](const db::Tx& tx) -> Result<std::string> {
    // Read again, because the project may have been changed or deleted while the image was being
    // stored.
    auto p = TRY(liveOne(s, tx, id));
    change c;
    // Both sides start from the stored values and differ just in the cover, so the photo does not
    // carry along any other change.
    c.before = p.v;
    c.v = p.v;
    c.v.cover = covers::PhotoCover(upload, credit);
    c.changed = true;
    c.coverUpload = s.Covers->Uploads->SignedID(upload);
    return apply(s, tx, id, c);
  }));
}

}  // namespace

// Each filter adds its condition and its arguments together, statuses before the person, because
// the placeholders are filled in that order.
Result<listing::Spec> listSpec(const std::vector<std::string>& statuses, const std::string& person) {
  listing::Spec spec{.Name = "projects",
                     .From = "projects",
                     .Where = {"projects.deleted_at IS NULL"},
                     .Columns = {{"name", {"sort_key", true}},
                                 {"created_at", {"created_at", false}},
                                 {"updated_at", {"updated_at", false}},
                                 {"id", {"id", true}}},
                     .Orders = {"name", "created_at", "updated_at", "id"},
                     .Order = "name"};
  if (!statuses.empty()) {
    std::string joined;
    for (const auto& st : statuses) {
      joined += (joined.empty() ? "" : ",") + st;
      spec.Args.emplace_back(st);
    }
    spec.Where.push_back(fmt::format("projects.status IN ({})", db::Marks(statuses.size())));
    // Spells out the filters in use: the statuses active and done with person P give
    // "status:active,done|person:P", and the person alone gives "|person:P".
    spec.Filter = "status:" + joined;
  }
  if (!person.empty()) {
    // EXISTS keeps a project to one row however many memberships match. A person in the bin
    // matches no project.
    spec.Where.emplace_back(
        "EXISTS (SELECT 1 FROM project_members m JOIN people p ON p.id = m.person_id WHERE m.project_id = "
        "projects.id AND m.person_id = ? AND p.deleted_at IS NULL)");
    spec.Args.emplace_back(person);
    spec.Filter += "|person:" + person;
  }
  return spec;
}

// Both filters are checked before the list is read, so a bad value is answered with the
// parameter's name. ListAnswer then gets two steps: one building the spec, one rendering the ids
// of the page.
void Handlers::ListProjects(W& w, R& r, api::ListProjectsParams p) {
  std::vector<std::string> statuses;
  if (p.status) {
    auto parsed = api::ValueList("status", *p.status, kStatuses);
    if (!parsed) return api::Fail(w, r, parsed.error());
    statuses = std::move(*parsed);
  }
  // An absent person becomes an empty string, which listSpec takes as no filter. A given one must
  // be well formed, so it cannot slip through as absent.
  std::string person = p.person_id.value_or("");
  if (p.person_id && !wellFormedID(person)) return api::Fail(w, r, api::ParamError("person_id", "must be an id"));
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p), [&](const db::Tx&) { return listSpec(statuses, person); },
      [&](const db::Tx& tx, const std::vector<std::string>& ids) { return S->JSON(tx, ids); });
}

void Handlers::GetProject(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::ProjectResponse> {
    return api::ProjectResponse{toJSON(TRY(liveOne(*S, tx, id)))};
  });
}

void Handlers::CreateProject(W& w, R& r, api::CreateProjectParams) {
  auto in = decodeInput(*S, r);
  if (!in) return api::Fail(w, r, in.error());
  // There is no stored project to plan against, hence nullopt. The id for the answer comes from
  // apply.
  api::Create(w, r, *S->DB, "projects", rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    auto c = TRY(plan(*S, tx, *in, std::nullopt));
    return apply(*S, tx, "", c);
  }));
}

void Handlers::UpdateProject(W& w, R& r, std::string id) {
  auto in = decodeInput(*S, r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // The stored values are read in the same transaction that writes, so the plan compares the
    // input with what is really being replaced. The body is decoded before, outside the
    // transaction.
    auto stored = TRY(liveOne(*S, tx, id));
    auto c = TRY(plan(*S, tx, *in, stored));
    return apply(*S, tx, id, c);
  }));
}

void Handlers::PinProject(W& w, R& r, std::string id) {
  api::Write(w, r, *S->DB, 200, rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // The id is returned even if nothing changed, so the answer is the project in either case.
    TRY(setPin(*S, tx, id, true));
    return id;
  }));
}

void Handlers::UnpinProject(W& w, R& r, std::string id) {
  api::Write(w, r, *S->DB, 200, rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(setPin(*S, tx, id, false));
    return id;
  }));
}

void Handlers::PutProjectCoverPhoto(W& w, R& r, std::string id) {
  // An uploaded photo has no credit, so an empty one is passed and the shared path can treat both
  // kinds of cover alike.
  setCoverPhoto(*S, w, r, id, [&]() -> Result<std::pair<uploads::Upload, std::optional<covers::Credit>>> {
    auto u = TRY(S->Covers->StorePhoto(r.ctx, r));
    return std::pair{std::move(u), std::optional<covers::Credit>()};
  });
}

void Handlers::PutProjectCoverUnsplash(W& w, R& r, std::string id) {
  setCoverPhoto(*S, w, r, id, [&]() -> Result<std::pair<uploads::Upload, std::optional<covers::Credit>>> {
    // Here the credit comes with the image and is stored in the cover along with it.
    auto [u, credit] = TRY(S->Covers->StoreUnsplash(r.ctx, r));
    return std::pair{std::move(u), std::optional<covers::Credit>(std::move(credit))};
  });
}

void Handlers::DeleteProject(W& w, R& r, std::string id) {
  // Does not go through rendered, as there is no live project left to show.
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return S->SoftDelete(tx, id); });
}

void Handlers::RestoreProject(W& w, R& r, std::string id, api::RestoreProjectParams) {
  api::Write(w, r, *S->DB, 200, rendered(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // Must come before the answer is rendered, which reads the project back in its restored state.
    TRY(S->Restore(tx, id));
    return id;
  }));
}

}  // namespace velmo::projects
