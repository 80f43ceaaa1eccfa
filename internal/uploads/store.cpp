// Rows, signed ids, file placing and removal, and the purge of unused uploads.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/context.hpp"
#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "privfs/privfs.hpp"
#include "uploads/uploads.hpp"

namespace velmo::uploads {

namespace fs = std::filesystem;

namespace {

// Names this use of the install secret; fixed for the life of a data
// directory, since note bodies keep signed ids.
constexpr std::string_view kSignLabel = "uploads";
// The label is part of the bytes SignedID signs. An edit that changes its length stops the build
// instead of quietly making Verify turn down ids signed before.
static_assert(kSignLabel.size() == 7);

constexpr std::string_view kColumns =
    "id, token, digest, filename, content_type, byte_size, width, height, page_thumbnail, used_at, created_at";

// Reads the columns in the order kColumns lists them, so the two must change together. A null
// width or height becomes 0, while page_thumbnail keeps three states: null for not tried, 0 for no
// page, 1 for a page in the store.
Status scan(db::Rows& rows, Upload& u) {
  db::Bytes digest;
  std::optional<std::int64_t> w, h, page, used;
  std::int64_t created = 0;
  TRY(rows.Scan(u.ID, u.Token, digest, u.Filename, u.ContentType, u.ByteSize, w, h, page, used, created));
  if (digest.size() == u.Digest.size()) std::copy(digest.begin(), digest.end(), u.Digest.begin());
  u.Width = int(w.value_or(0));
  u.Height = int(h.value_or(0));
  if (page) u.PageThumbnail = *page != 0;
  if (used) u.UsedAt = db::Time(*used);
  u.CreatedAt = db::Time(created);
  return {};
}

// One mark for each id, so 3 gives "?, ?, ?". The ids themselves are bound as arguments and never
// become part of the SQL text.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; i++) s += i ? ", ?" : "?";
  return s;
}

std::vector<db::Arg> argsOf(std::span<const std::string> ids) {
  std::vector<db::Arg> a;
  for (const auto& id : ids) a.emplace_back(id);
  return a;
}

}  // namespace

// The error's text carries a prefix, while the detail keeps the bare message. AsRefused gets that
// detail back, and FieldError builds the sentence for the client from it.
Error MakeRefused(std::string message) {
  std::string text = "upload refused: " + message;
  return Error::WithDetail(std::move(text), Refused{std::move(message)});
}
const Refused* AsRefused(const Error& err) { return err.As<Refused>(); }
// Shifting by 20 divides by 1,048,576: 20,971,520 gives 20.
Error TooLarge(std::int64_t limit) { return MakeRefused(fmt::format("must be {} MB or smaller", limit >> 20)); }

bool IsServedVariant(std::string_view name) {
  if (name == "original") return true;
  for (const auto& v : kBaseVariants)
    if (v.name == name) return true;
  for (const auto& v : kExtraVariants)
    if (v.name == name) return true;
  return false;
}

// Closes the file it held before taking the other's, and leaves the other at -1 so that its
// destructor doesn't close the same descriptor. Assigning an object to itself changes nothing.
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd, size = o.size, o.fd = -1;
  }
  return *this;
}
OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<Service>> Service::New(const Context& ctx, db::DB* database, fs::path dataDir) {
  auto secret = database->Secret(ctx);
  if (!secret) return Fail(Errorf("uploads: {}", secret.error()));
  std::unique_ptr<Service> s(new Service);
  s->db_ = database;
  s->dir_ = std::move(dataDir);
  s->secret_.assign(secret->begin(), secret->end());
  // Both directories sit under one data directory so that Place can rename from tmp into files,
  // which works only within one file system.
  TRY(privfs::MkdirAll(s->dir_ / "files"));
  TRY(privfs::MkdirAll(s->dir_ / "tmp"));
  return s;
}

// Base64url of the id followed by a 32-byte HMAC-SHA256 over label and id. The id can be read by
// anyone who has the string; the tag only proves that this install issued it.
std::string Service::SignedID(std::string_view id) const {
  std::string msg(kSignLabel);
  msg += id;
  unsigned char tag[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret_.data(), int(secret_.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), tag, &n);
  return Base64URL(std::string(id) + std::string(reinterpret_cast<char*>(tag), 32));
}

std::optional<std::string> Service::Verify(std::string_view signedID) const {
  // Padding is refused so that the same id isn't accepted in a second spelling.
  if (signedID.find('=') != std::string_view::npos) return std::nullopt;
  auto raw = DecodeBase64URL(signedID);
  // 26 bytes of id and 32 of tag. After this test the offsets below stay within the string.
  if (!raw || raw->size() != 58) return std::nullopt;
  std::string id = raw->substr(0, 26);
  auto want = DecodeBase64URL(SignedID(id));
  // Signs the id again and compares the tags in constant time, so the time taken doesn't tell how
  // many bytes matched.
  if (!want || CRYPTO_memcmp(want->data() + 26, raw->data() + 26, 32) != 0) return std::nullopt;
  return id;
}

// Files are named by the hash of the original, so equal uploads share them. A digest starting ab12
// has its thumb at files/ab/12/ab12….thumb.webp; the original has no suffix and the page ends in
// .page.jpg. The two directory levels keep any one directory from growing too large.
fs::path Service::Path(const uploads::Digest& d, std::string_view variant) const {
  std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  std::string name = hex;
  if (variant == "page") name += ".page.jpg";
  else if (variant != "original") name += "." + std::string(variant) + ".webp";
  return dir_ / "files" / hex.substr(0, 2) / hex.substr(2, 2) / name;
}

Result<fs::path> Service::tempFile(std::string_view prefix, int& fd) const {
  std::string tmpl = (dir_ / "tmp" / (std::string(prefix) + "XXXXXX")).string();
  // mkstemp writes the chosen name over the X's, so tmpl holds the real path afterwards. The
  // caller gets an open descriptor to close and a file to move or delete.
  fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fs::path(tmpl);
}

// Returns true only if tmp was moved. False means final was there already, and tmp is left for the
// caller to delete. A rename within one file system is atomic, so readers never find a
// half-written file under the final name.
Result<bool> Place(const fs::path& tmp, const fs::path& final) {
  struct stat st;
  if (::stat(final.c_str(), &st) == 0) return false;
  TRY(privfs::MkdirAll(final.parent_path()));
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    int e = errno;
    // A rename that failed while the file appeared in the meantime counts as already placed. The
    // error number is kept first because this stat may change it.
    if (::stat(final.c_str(), &st) == 0) return false;
    return Fail(PathError("rename", tmp.string(), e));
  }
  return true;
}

// Deletes the files of those digests that no row uses any more. The count is made inside a write,
// as the inserts and their Place calls are, and this must run after the deleting or failing
// transaction has ended, or the count would not be final.
Status Service::removeUnused(std::span<const uploads::Digest> digests) {
  std::vector<uploads::Digest> list(digests.begin(), digests.end());
  return db_->Write(Context{}, [&](db::Tx& tx) -> Status {
    for (const auto& d : list) {
      std::int64_t n = 0;
      TRY(tx.QueryRow("SELECT count(*) FROM uploads WHERE digest = ?", db::Blob(d.data(), d.size())).Scan(n));
      if (n > 0) continue;
      // Tries the name of each variant without knowing which exist; a file that isn't there is no
      // failure.
      std::vector<std::string_view> names{"original", "page"};
      for (const auto& v : kBaseVariants) names.push_back(v.name);
      for (const auto& v : kExtraVariants) names.push_back(v.name);
      for (auto name : names) {
        fs::path p = Path(d, name);
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", p.string(), errno));
      }
    }
    return {};
  });
}

void Service::removeAfterCommit(const db::Tx& tx, std::vector<uploads::Digest> digests) {
  Context ctx = tx.Context();
  // Waits for the commit because files can't be rolled back: deleting them earlier would leave the
  // row without its file if the transaction failed. An error is only logged, since the rows are
  // gone by then.
  tx.AfterCommit([this, ctx, digests = std::move(digests)] {
    if (auto st = removeUnused(digests); !st) api::Logger(ctx).Error("removing an upload's files", {{"err", st.error()}});
  });
}

Result<Upload> Service::Get(const db::Tx& tx, std::string_view id) const {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM uploads WHERE id = ?", kColumns), id));
  // An unknown id is the error ErrNoRows, which Image turns into an empty result.
  if (!TRY(rows.Next())) return Fail(db::ErrNoRows());
  Upload u;
  TRY(scan(rows, u));
  return u;
}

// Ids that don't exist are simply absent from the map, and an id given twice appears once. An
// empty list returns before any SQL is built.
Result<std::map<std::string, Upload>> Service::List(const db::Tx& tx, std::span<const std::string> ids) const {
  std::map<std::string, Upload> out;
  if (ids.empty()) return out;
  auto args = argsOf(ids);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM uploads WHERE id IN ({})", kColumns, placeholders(ids.size())), args));
  while (TRY(rows.Next())) {
    Upload u;
    TRY(scan(rows, u));
    out.emplace(u.ID, std::move(u));
  }
  return out;
}

Result<std::map<std::string, std::string>> Service::Tokens(const db::Tx& tx, std::span<const std::string> ids) const {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto args = argsOf(ids);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, token FROM uploads WHERE id IN ({})", placeholders(ids.size())), args));
  while (TRY(rows.Next())) {
    std::string id, token;
    TRY(rows.Scan(id, token));
    out.emplace(std::move(id), std::move(token));
  }
  return out;
}

// A bad signature and a deleted row both give an empty optional, so callers can't tell them apart;
// an error means that the database failed. Despite the name, the content type isn't looked at.
Result<std::optional<Upload>> Service::Image(const db::Tx& tx, std::string_view signedID) const {
  auto id = Verify(signedID);
  if (!id) return std::optional<Upload>();
  auto u = Get(tx, *id);
  if (!u) {
    if (u.error().Is(db::ErrNoRows())) return std::optional<Upload>();
    return Fail(u.error());
  }
  return std::optional<Upload>(std::move(*u));
}

// Gives the upload only if it hasn't been used and its type is one of types; an empty list of
// types therefore matches nothing. It doesn't mark the upload as used.
Result<std::optional<Upload>> Service::Unused(const db::Tx& tx, std::string_view signedID, std::span<const std::string_view> types) const {
  auto u = TRY(Image(tx, signedID));
  if (!u || u->UsedAt) return std::optional<Upload>();
  for (auto t : types)
    if (t == u->ContentType) return u;
  return std::optional<Upload>();
}

// Checks and marks in the caller's transaction, so the upload goes back to unused if that rolls
// back. The limit is checked again because it may be smaller than the one the upload was stored
// under.
Result<Upload> Service::Claim(const db::Tx& tx, std::string_view signedID, std::int64_t limit) const {
  auto u = TRY(Image(tx, signedID));
  if (!u || u->UsedAt) return Fail(MakeRefused("isn’t a new upload"));
  if (!images::IsImageType(u->ContentType)) return Fail(MakeRefused("must be a JPEG, PNG, WebP or GIF image"));
  if (u->ByteSize > limit) return Fail(TooLarge(limit));
  TRY(tx.Exec("UPDATE uploads SET used_at = ? WHERE id = ?", tx.Now(), u->ID));
  u->UsedAt = tx.Now();
  return *u;
}

Status Service::Use(const db::Tx& tx, std::string_view id) const {
  // The null test keeps the time of the first use when the same upload is used again.
  TRY(tx.Exec("UPDATE uploads SET used_at = ? WHERE id = ? AND used_at IS NULL", tx.Now(), id));
  return {};
}
Status Service::Unuse(const db::Tx& tx, std::string_view id) const {
  // The purge goes by created_at, so an upload older than seven days can be deleted at the next
  // purge after this.
  TRY(tx.Exec("UPDATE uploads SET used_at = NULL WHERE id = ?", id));
  return {};
}
Status Service::Private(const db::Tx& tx, std::string_view id) const {
  TRY(tx.Exec("UPDATE uploads SET private = 1 WHERE id = ?", id));
  return {};
}

// Deletes the row now and leaves the files to a check after the commit, which keeps them if
// another row has the same digest. An id that doesn't exist is not an error.
Status Service::Release(const db::Tx& tx, std::string_view id) const {
  auto rows = TRY(tx.Query("DELETE FROM uploads WHERE id = ? RETURNING digest", id));
  if (!TRY(rows.Next())) return {};
  db::Bytes d;
  TRY(rows.Scan(d));
  uploads::Digest digest{};
  if (d.size() == digest.size()) std::copy(d.begin(), d.end(), digest.begin());
  const_cast<Service*>(this)->removeAfterCommit(tx, {digest});
  return {};
}

Result<OpenFile> Service::open(const Upload& u, std::string_view variant) const {
  fs::path p = Path(u.Digest, variant);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", p.string(), errno));
  struct stat st;
  // Asks the open descriptor rather than the path, so the size belongs to the file that will be
  // read.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("stat", p.string(), e));
  }
  return OpenFile(fd, st.st_size);
}
Result<OpenFile> Service::Open(const Upload& u) const { return open(u, "original"); }
Result<OpenFile> Service::OpenPreview(const Upload& u) const { return open(u, "preview"); }
Result<OpenFile> Service::OpenPage(const Upload& u) const { return open(u, "page"); }

// Deletes in batches of 500, each in a transaction of its own, so one long purge doesn't hold up
// other writers. If a batch fails the earlier ones stay deleted.
Result<std::int64_t> Service::PurgeUnused(const Context& ctx) {
  constexpr int kBatch = 500;
  std::int64_t total = 0, skipped = 0;
  for (;;) {
    int deleted = 0, seen = 0;
    Status st = db_->Write(ctx, [&](db::Tx& tx) -> Status {
      deleted = seen = 0;
      // Seven days for a form to be sent with the upload it refers to.
      auto cutoff = tx.Now() - std::chrono::days(7);
      // Oldest first. A row that another record still refers to cannot be
      // deleted; it is passed over so that it never blocks the rows behind it.
      auto rows = TRY(tx.Query(
          "SELECT id FROM uploads INDEXED BY uploads_unused_created_at "
          "WHERE used_at IS NULL AND created_at < ? ORDER BY created_at, seq LIMIT ? OFFSET ?",
          cutoff, kBatch, skipped));
      std::vector<std::string> ids;
      while (TRY(rows.Next())) ids.emplace_back(), TRY(rows.Scan(ids.back()));
      seen = int(ids.size());
      std::vector<uploads::Digest> digests;
      for (const auto& id : ids) {
        // A savepoint for each row lets one refused delete be undone without losing the rest of
        // the batch.
        TRY(tx.Exec("SAVEPOINT purge_one"));
        db::Bytes d;
        Status one = [&]() -> Status {
          auto del = TRY(tx.Query("DELETE FROM uploads WHERE id = ? RETURNING digest", id));
          if (TRY(del.Next())) TRY(del.Scan(d));
          return {};
        }();
        if (!one) {
          auto c = db::Constraint(one.error());
          // Only a foreign key failure means the row is still referred to; anything else ends the
          // purge with an error.
          if (!c || c->kind != "FOREIGN KEY") return Fail(one.error());
          TRY(tx.Exec("ROLLBACK TO purge_one"));
          // ROLLBACK TO undoes the work but leaves the savepoint open, so it still has to be
          // released.
          TRY(tx.Exec("RELEASE purge_one"));
          // Serves as the OFFSET of the next query. Deleted rows drop out of the result by
          // themselves, so only those passed over are counted: with 497 deleted and 3 kept, the
          // next batch starts at offset 3.
          skipped++;
          continue;
        }
        TRY(tx.Exec("RELEASE purge_one"));
        if (d.size() == 32) {
          uploads::Digest dg{};
          std::copy(d.begin(), d.end(), dg.begin());
          digests.push_back(dg);
          deleted++;
        }
      }
      if (!digests.empty()) removeAfterCommit(tx, std::move(digests));
      return {};
    });
    if (!st) return Fail(st.error());
    total += deleted;
    // A batch that isn't full was the last. The test uses rows seen, not deleted, or a batch with
    // some rows passed over would end the purge early.
    if (seen < kBatch) break;
  }
  return total;
}

}  // namespace velmo::uploads
