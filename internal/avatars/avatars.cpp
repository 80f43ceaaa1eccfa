/*
 * Links people to images in the upload store and answers the requests that set or clear one. PUT
 * checks the person, stores the body as an upload and hands its signed id to respond; DELETE goes
 * straight to respond without one. There, one write transaction checks the person again, moves the
 * reference through Change and reads the person back for the reply. Render goes the other way,
 * from person ids to image URLs, and Thumbs narrows its result.
 */
#include "avatars/avatars.hpp"

#include "api/context.hpp"
#include "api/errors.hpp"
#include "api/models/shared.gen.hpp"

namespace velmo::avatars {

namespace {
constexpr std::int64_t kAvatarLimit = 10'485'760;

struct NoBody : http::Body {
  Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};
}  // namespace

Status Handlers::live(const db::Tx& tx, const std::string& id) const {
  std::string one[] = {id};
  auto ids = TRY(People.LiveIDs(tx, one));
  if (ids.empty()) return Fail(api::NotFound());
  return {};
}

Result<std::map<std::string, api::Avatar>> Handlers::Render(const db::Tx& tx, std::span<const std::string> ids) const {
  std::map<std::string, api::Avatar> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT id, avatar_upload_id FROM people WHERE avatar_upload_id IS NOT NULL AND id IN (";
  std::vector<db::Arg> args;
  // One placeholder per id, with args in the same order: three ids give "?, ?, ?". The early
  // return above keeps the list from being empty.
  for (std::size_t i = 0; i < ids.size(); i++) sql += i ? ", ?" : "?", args.emplace_back(ids[i]);
  sql += ")";
  auto rows = TRY(tx.QueryArgs(sql, args));
  std::vector<std::pair<std::string, std::string>> people;
  std::vector<std::string> uploadIDs;
  while (TRY(rows.Next())) {
    std::string person, upload;
    TRY(rows.Scan(person, upload));
    // Copied before the next line moves the string away; in the other order this would collect
    // moved-from strings.
    uploadIDs.push_back(upload);
    people.emplace_back(std::move(person), std::move(upload));
  }
  auto tokens = TRY(Uploads->Tokens(tx, uploadIDs));
  std::string origin = api::Origin(tx.Context());
  // A person whose upload has no token gets no entry, so callers must expect fewer entries than
  // ids.
  for (const auto& [person, upload] : people)
    if (auto it = tokens.find(upload); it != tokens.end()) out.emplace(person, uploads::Avatar(origin, it->second));
  return out;
}

Result<std::map<std::string, std::string>> Handlers::Thumbs(const db::Tx& tx, std::span<const std::string> ids) const {
  std::map<std::string, std::string> out;
  for (auto& [id, a] : TRY(Render(tx, ids))) out.emplace(id, a.thumb_url);
  return out;
}

Result<bool> Handlers::Change(const db::Tx& tx, const std::string& personID, const std::optional<std::string>& signedID) const {
  std::optional<std::string> current;
  TRY(tx.QueryRow("SELECT avatar_upload_id FROM people WHERE id = ?", personID).Scan(current));
  std::optional<std::string> next;
  if (signedID) {
    auto u = Uploads->Claim(tx, *signedID, kAvatarLimit);
    if (!u) return Fail(uploads::FieldError(u.error(), "avatar", "Avatar"));
    next = u->ID;
  }
  // With neither an old nor a new avatar nothing is written, and false tells respond to leave
  // updated_at alone.
  if (!current && !next) return false;
  TRY(tx.Exec("UPDATE people SET avatar_upload_id = ? WHERE id = ?", next, personID));
  // By now the row names the new upload or none; released earlier, the old one would still be
  // referenced.
  if (current) TRY(Uploads->Release(tx, *current));
  return true;
}

Status Handlers::Set(const db::Tx& tx, const std::string& personID, const std::optional<std::string>& signedID) const {
  TRY(Change(tx, personID, signedID));
  return {};
}

Status Handlers::Purged(const db::Tx& tx, const std::string& personID) const { return Set(tx, personID, std::nullopt); }

void Handlers::respond(http::ResponseWriter& w, http::Request& r, const std::string& id, const std::optional<std::string>& signedID) {
  api::Person person;
  Status st = People.DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(live(tx, id));
    if (TRY(Change(tx, id, signedID))) TRY(tx.Exec("UPDATE people SET updated_at = ? WHERE id = ?", tx.Now(), id));
    person = TRY(People.JSON(tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, api::Single<api::Person>{std::move(person)});
}

void Handlers::PutPersonAvatar(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  // Checked before the body is stored, so an unknown person leaves no upload behind. This
  // transaction ends here, so respond has to check again in the one that writes.
  Status st = People.DB->Read(r.ctx, [&](db::Tx& tx) -> Status { return live(tx, id); });
  if (!st) return api::Fail(w, r, st.error());
  if (auto c = uploads::CheckRequest(r, kAvatarLimit, "photo"); !c) return api::Fail(w, r, uploads::FieldError(c.error(), "avatar", "Photo"));
  NoBody none;
  auto u = Uploads->Store(r.ctx, r.body ? *r.body : none, "", kAvatarLimit, {});
  if (!u) return api::Fail(w, r, uploads::FieldError(u.error(), "avatar", "Avatar"));
  respond(w, r, id, Uploads->SignedID(*u));
}

void Handlers::DeletePersonAvatar(http::ResponseWriter& w, http::Request& r, const std::string& id) { respond(w, r, id, std::nullopt); }

}  // namespace velmo::avatars
