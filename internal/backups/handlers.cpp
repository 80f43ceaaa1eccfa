// The backup operations of the API: status, settings, a snapshot now, and
// a restore staged for the next start.
#include "backups/handlers.hpp"

#include "api/answer.hpp"
#include "api/decode.hpp"
#include "api/models/backups.gen.hpp"

namespace velmo::backups {

namespace {

void respond(http::ResponseWriter& w, http::Request& r, int status, const Result<api::Backups>& got) {
  if (!got) return api::Fail(w, r, got.error());
  api::JSON(w, status, api::BackupsResponse{*got});
}

}  // namespace

void Handlers::GetBackups(W& w, R& r) { respond(w, r, 200, S->Status(r.ctx)); }

void Handlers::UpdateBackups(W& w, R& r) {
  Input in;
  if (auto st = api::Decode(r, "backups", in); !st) return api::Fail(w, r, st.error());
  if (!in.dir.Set && !in.daily.Set && !in.keep.Set)
    return api::Fail(w, r, api::ParamError("backups", "is missing or invalid"));
  respond(w, r, 200, S->Change(r.ctx, in));
}

void Handlers::CreateBackup(W& w, R& r) { respond(w, r, 202, S->Start(r.ctx)); }

void Handlers::RestoreBackup(W& w, R& r, std::string id) {
  if (auto st = S->Restore(r.ctx, id); !st) return api::Fail(w, r, st.error());
  w.WriteHeader(202);
  if (S->Restart) S->Restart();
}

}  // namespace velmo::backups
