// The project operations of the API: list, read, create, change, pin and
// cover photos, delete and restore.
#include <fmt/format.h>

#include "projects/internal.hpp"
#include "uploads/uploads.hpp"

namespace velmo::projects {

namespace {

std::string trimWS(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string statusList() {
  std::string s;
  for (auto k : kStatuses) s += (s.empty() ? "" : ", ") + std::string(k);
  return s;
}

Result<std::vector<std::string>> statusParam(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    auto j = text.find(',', i);
    std::string piece = trimWS(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!isStatus(piece)) return Fail(api::ParamError("status", "must be a comma-separated list of " + statusList()));
    out.push_back(std::move(piece));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// One write transaction for the work and the rendering of its project, then the answer.
template <class Work>
void write(const Store& s, http::ResponseWriter& w, http::Request& r, int status, Work work) {
  api::ProjectResponse out;
  auto st = s.DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    std::string id = TRY(work(tx));
    out.data = TRY(jsonOne(s, tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  if (status == 201) w.header().Set("Location", fmt::format("{}/api/v1/projects/{}", api::Origin(r.ctx), out.data.id));
  api::JSON(w, status, out);
}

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
  if (r.rowsAffected == 0) TRY(liveOne(s, tx, id));
  return {};
}

// Stores the photo between two transactions, so that neither is held while
// the image arrives or is converted.
template <class Store_>
void setCoverPhoto(const Store& s, http::ResponseWriter& w, http::Request& r, const std::string& id, Store_ store) {
  auto st = s.DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(liveOne(s, tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  if (!s.Covers || !s.Covers->Uploads) return api::Fail(w, r, Errorf("projects: no cover store"));
  auto stored = store();
  if (!stored) return api::Fail(w, r, stored.error());
  auto& [upload, credit] = *stored;
  write(s, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    auto p = TRY(liveOne(s, tx, id));
    change c;
    c.before = p.v;
    c.v = p.v;
    c.v.cover = covers::PhotoCover(upload, credit);
    c.changed = true;
    c.coverUpload = s.Covers->Uploads->SignedID(upload);
    return apply(s, tx, id, c);
  });
}

}  // namespace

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
    spec.Filter = "status:" + joined;
  }
  if (!person.empty()) {
    spec.Where.emplace_back(
        "EXISTS (SELECT 1 FROM project_members m JOIN people p ON p.id = m.person_id WHERE m.project_id = "
        "projects.id AND m.person_id = ? AND p.deleted_at IS NULL)");
    spec.Args.emplace_back(person);
    spec.Filter += "|person:" + person;
  }
  return spec;
}

void Handlers::ListProjects(http::ResponseWriter& w, http::Request& r) const {
  auto q = r.Query();
  std::vector<std::string> statuses;
  if (q.Has("status")) {
    auto parsed = statusParam(q.Get("status"));
    if (!parsed) return api::Fail(w, r, parsed.error());
    statuses = std::move(*parsed);
  }
  std::string person;
  if (q.Has("person_id")) {
    person = q.Get("person_id");
    if (!wellFormedID(person)) return api::Fail(w, r, api::ParamError("person_id", "must be an id"));
  }
  api::List<api::Project> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto spec = TRY(listSpec(statuses, person));
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    out.data = TRY(S->JSON(tx, ids));
    out.meta = std::move(meta);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::GetProject(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  api::ProjectResponse out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    out.data = toJSON(TRY(liveOne(*S, tx, id)));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::CreateProject(http::ResponseWriter& w, http::Request& r) const {
  auto in = decodeInput(r);
  if (!in) return api::Fail(w, r, in.error());
  write(*S, w, r, 201, [&](const db::Tx& tx) -> Result<std::string> {
    auto c = TRY(plan(*S, tx, *in, std::nullopt));
    return apply(*S, tx, "", c);
  });
}

void Handlers::UpdateProject(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto in = decodeInput(r);
  if (!in) return api::Fail(w, r, in.error());
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    auto stored = TRY(liveOne(*S, tx, id));
    auto c = TRY(plan(*S, tx, *in, stored));
    return apply(*S, tx, id, c);
  });
}

void Handlers::PinProject(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(setPin(*S, tx, id, true));
    return id;
  });
}

void Handlers::UnpinProject(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(setPin(*S, tx, id, false));
    return id;
  });
}

void Handlers::PutProjectCoverPhoto(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  setCoverPhoto(*S, w, r, id, [&]() -> Result<std::pair<uploads::Upload, std::optional<covers::Credit>>> {
    auto u = TRY(S->Covers->StorePhoto(r.ctx, r));
    return std::pair{std::move(u), std::optional<covers::Credit>()};
  });
}

void Handlers::PutProjectCoverUnsplash(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  setCoverPhoto(*S, w, r, id, [&]() -> Result<std::pair<uploads::Upload, std::optional<covers::Credit>>> {
    auto [u, credit] = TRY(S->Covers->StoreUnsplash(r.ctx, r));
    return std::pair{std::move(u), std::optional<covers::Credit>(std::move(credit))};
  });
}

void Handlers::DeleteProject(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) { return S->SoftDelete(tx, id); });
  if (!st) return api::Fail(w, r, st.error());
  w.WriteHeader(204);
}

void Handlers::RestoreProject(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(S->Restore(tx, id));
    return id;
  });
}

}  // namespace velmo::projects
