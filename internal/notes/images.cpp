// Note images: which uploads a body may show, note_images and the uploads'
// in-use marks kept in step with the bodies, and what the JSON shows of them.
#include <fmt/format.h>

#include <algorithm>

#include "api/context.hpp"
#include "notes/internal.hpp"
#include "uploads/uploads.hpp"

namespace velmo::notes {

namespace {
// 20 * 1024 * 1024 bytes. The check below uses >, so an image of exactly 20971520 bytes still
// passes.
constexpr std::int64_t kMaxImage = 20971520;
constexpr std::string_view kBadImage = "has an image whose signed-id isn't valid";
constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/png", "image/webp", "image/gif"};
}  // namespace

// A refusal is an ordinary value with problem set and uploadID empty; the Result itself fails only
// when a lookup does. A caller must look at problem before it uses uploadID.
Result<imageCheck> checkImage(const Store& s, const db::Tx& tx, std::string_view signedID) {
  if (!s.Uploads) return imageCheck{{}, std::string(kBadImage)};
  auto u = TRY(s.Uploads->Image(tx, signedID));
  if (!u) return imageCheck{{}, std::string(kBadImage)};
  // An upload already in use passes only if some note shows it. So one image can appear in several
  // notes, while an upload used for something else is refused.
  if (u->UsedAt) {
    bool noteImage = false;
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM note_images WHERE upload_id = ?)", u->ID).Scan(noteImage));
    if (!noteImage) return imageCheck{{}, std::string(kBadImage)};
  }
  if (std::find(std::begin(kImageTypes), std::end(kImageTypes), u->ContentType) == std::end(kImageTypes))
    return imageCheck{{}, "can only include images that are a JPEG, PNG, WebP or GIF image"};
  if (u->ByteSize > kMaxImage) return imageCheck{{}, "can only include images of 20 MB or smaller"};
  return imageCheck{u->ID, {}};
}

// Compares the stored rows with ids and writes only the difference. With stored {a, b} and ids {b,
// c}, c is inserted and marked used, a is deleted, and b is left alone. ids should name each
// upload once, because stored isn't refreshed in the loop and a repeated new id would reach the
// INSERT twice.
Status syncImages(const Store& s, const db::Tx& tx, const std::string& noteID, const std::vector<std::string>& ids) {
  const db::Arg one[] = {db::Arg(noteID)};
  auto stored = TRY(idList(tx, "SELECT upload_id FROM note_images WHERE note_id = ?", one));
  std::vector<std::string> removed;
  for (const auto& id : stored)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) removed.push_back(id);
  for (const auto& id : ids) {
    if (std::find(stored.begin(), stored.end(), id) != stored.end()) continue;
    TRY(tx.Exec("INSERT INTO note_images (note_id, upload_id) VALUES (?, ?)", noteID, id));
    if (s.Uploads) TRY(s.Uploads->Use(tx, id));
  }
  // Also keeps the DELETE below from being built with an empty IN list.
  if (removed.empty()) return {};
  std::vector<db::Arg> args{db::Arg(noteID)};
  for (const auto& id : removed) args.emplace_back(id);
  TRY(tx.ExecArgs(
      fmt::format("DELETE FROM note_images WHERE note_id = ? AND upload_id IN ({})", db::Marks(removed.size())), args));
  // Has to follow the DELETE, or this note's own rows would still count as showing the uploads.
  return unuseOrphans(s, tx, removed);
}

Status unuseOrphans(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    bool shown = false;
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM note_images WHERE upload_id = ?)", id).Scan(shown));
    if (shown) continue;
    // Without an upload store the mark is cleared directly in the table, so a release isn't lost.
    if (s.Uploads)
      TRY(s.Uploads->Unuse(tx, id));
    else
      TRY(tx.Exec("UPDATE uploads SET used_at = NULL WHERE id = ?", id));
  }
  return {};
}

Result<pageImagesResult> pageImages(const Store& s, const db::Tx& tx, const std::vector<std::string>& noteIDs) {
  pageImagesResult out;
  if (!s.Uploads || noteIDs.empty()) return out;
  // One query serves the whole page; DISTINCT yields an upload shared by two notes once.
  auto ids = TRY(idList(
      tx, fmt::format("SELECT DISTINCT upload_id FROM note_images WHERE note_id IN ({})", db::Marks(noteIDs.size())),
      db::TextArgs(noteIDs)));
  if (ids.empty()) return out;
  auto ups = TRY(s.Uploads->List(tx, ids));
  std::string origin = api::Origin(tx.Context());
  for (const auto& [id, u] : ups) {
    std::string key = s.Uploads->SignedID(id);
    notebody::ImageInfo info;
    info.ContentType = u.ContentType;
    info.URL = origin + "/files/" + u.Token + "/original";
    info.PreviewURL = origin + "/files/" + u.Token + "/preview";
    info.Filename = u.Filename;
    info.Filesize = u.ByteSize;
    info.Width = u.Width;
    info.Height = u.Height;
    // info is moved from here, so the name below is read from u.
    out.images[key] = std::move(info);
    out.names[key] = u.Filename;
  }
  return out;
}

Result<std::map<std::string, std::string>> noteUploads(const Store& s, const db::Tx& tx, const std::string& id) {
  std::map<std::string, std::string> out;
  if (!s.Uploads) return out;
  const db::Arg one[] = {db::Arg(id)};
  // The ORDER BY keeps the cut at 100 the same from call to call.
  auto ids = TRY(idList(tx, "SELECT upload_id FROM note_images WHERE note_id = ? ORDER BY upload_id LIMIT 100", one));
  auto ups = TRY(s.Uploads->List(tx, ids));
  for (const auto& [uid, u] : ups) out[s.Uploads->SignedID(uid)] = uid;
  return out;
}

}  // namespace velmo::notes
