// PDF and e-mail files: spooled whole, checked, inserted as rows that move
// the spooled file into the store; a PDF's first page as a picture.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "api/context.hpp"
#include "base/syserr.hpp"
#include "images/images.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "uploads/internal.hpp"
#include "uploads/uploads.hpp"

namespace velmo::uploads {

namespace fs = std::filesystem;

namespace {
bool fileExists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

// Accepts the marker at the very start, after a UTF-8 byte order mark, or a little way in behind
// other bytes. The last case asks for more of the marker, a version digit and a dot, and checks
// what comes before it.
bool LooksLikePDF(std::string_view h) {
  if (h.size() >= 5 && h.starts_with("%PDF-")) return true;
  if (h.size() >= 8 && h.starts_with("\xEF\xBB\xBF%PDF-")) return true;
  // 512 + 7: the markers are seven bytes long, so one may start as late as offset 512 and still
  // fit the window. Position 0 was settled above, which is why the search starts at 1.
  std::string_view window = h.substr(0, 519);
  std::size_t at = std::string_view::npos;
  for (std::string_view marker : {"%PDF-1.", "%PDF-2."}) {
    std::size_t from = 1;
    std::size_t p = window.find(marker, from);
    if (p != std::string_view::npos && p < at) at = p;
  }
  if (at == std::string_view::npos) return false;
  // Only text or unrecognised bytes may stand before the marker. A file that starts as some other
  // known type and merely contains a PDF further in is turned down.
  std::string type = images::Sniff(h.substr(0, at));
  return type.starts_with("text/plain") || type == "application/octet-stream";
}

bool Spooled::IsPDF() const { return LooksLikePDF(head); }

// Returns the text of a refusal, or an empty string when the file will do. Size comes first, so an
// empty file is called blank rather than not a PDF.
std::string Spooled::Problem(std::int64_t limit) const {
  if (Size == 0) return "can't be blank";
  if (Size > limit) return AsRefused(TooLarge(limit))->Message;
  if (IsPDF()) return {};
  return "must be a PDF";
}

// Clearing Path makes a second call harmless. insertFile clears it too once the file has moved, so
// a later Remove can't touch the stored file.
void Spooled::Remove() {
  if (!Path.empty()) ::unlink(Path.c_str());
  Path.clear();
}

// Copies and hashes without judging: an empty body succeeds, and one that is too large succeeds
// with Size at limit + 1. Callers ask Problem afterwards. On success the temporary file is theirs
// to Remove; on failure it is deleted here.
Result<Spooled> Service::Spool(http::Body& body, std::int64_t limit) {
  int fd = -1;
  fs::path p = TRY(tempFile("spool-", fd));
  Spooled s;
  auto copied = CopyBody(body, fd, p, limit, &s.head, 1024);
  Status st = copied ? Status() : Status(Fail(copied.error()));
  if (::close(fd) != 0 && st) st = Fail(PathError("close", p.string(), errno));
  if (!st) {
    ::unlink(p.c_str());
    return Fail(st.error());
  }
  s.Path = p;
  s.Size = copied->size;
  s.Digest = copied->digest;
  return s;
}

// Inserts the row, then moves the file inside the same transaction. With used set, used_at is
// filled at once and PurgeUnused passes the row by; otherwise it stays null until Use or Claim.
Result<Upload> Service::insertFile(const db::Tx& tx, Spooled& s, std::string filename, std::string_view contentType, bool used) {
  Upload u;
  u.Token = NewToken();
  u.CreatedAt = tx.Now();
  if (used) u.UsedAt = u.CreatedAt;
  u.ID = tx.NewID();
  u.Digest = s.Digest;
  u.Filename = std::move(filename);
  u.ContentType = std::string(contentType);
  u.ByteSize = s.Size;
  TRY(tx.Exec("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, used_at, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              u.ID, u.Token, db::Blob(u.Digest.data(), u.Digest.size()), u.Filename, u.ContentType, u.ByteSize, u.UsedAt,
              u.CreatedAt));
  fs::path final = Path(u.Digest, "original");
  bool placed = TRY(Place(s.Path, final));
  // False means these bytes were in the store already: the spooled file stays with s for the
  // caller to remove, and no hook is needed as nothing new was placed.
  if (placed) {
    s.Path.clear();
    Context c = tx.Context();
    uploads::Digest d = u.Digest;
    tx.AfterRollback([this, c, d] {
      if (auto st = removeUnused(std::span(&d, 1)); !st) api::Logger(c).Error("removing a file from a failed save", {{"err", st.error()}});
    });
  }
  return u;
}

Result<Upload> Service::InsertPDF(const db::Tx& tx, Spooled& s, std::string_view filename, bool used) {
  return insertFile(tx, s, filename.empty() ? "document.pdf" : std::string(filename), "application/pdf", used);
}

Result<Upload> Service::InsertEmail(const db::Tx& tx, Spooled& s, std::string_view filename) {
  // A message counts as used from the start, so it isn't subject to the purge of unused uploads.
  return insertFile(tx, s, filename.empty() ? "email.eml" : std::string(filename), "message/rfc822", true);
}

Result<Upload> Service::StorePDF(const Context& ctx, Spooled& s, std::string_view filename) {
  Upload u;
  TRY(db_->Write(ctx, [&](db::Tx& tx) -> Status {
    u = TRY(InsertPDF(tx, s, filename, false));
    return {};
  }));
  return u;
}

// Leaves the picture in a temporary file and returns its path, which SetPage can move into the
// store. An empty path is a result too: the PDF was read but has no page that can be drawn.
Result<std::string> Service::RenderPage(const Context& ctx, pdfthumb::Renderer& engine, const Upload& u) {
  fs::path src = Path(u.Digest, "original");
  std::ifstream in(src, std::ios::binary);
  if (!in) return Fail(PathError("open", src.string(), errno ? errno : ENOENT));
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Fail(PathError("stat", src.string(), errno));
  int fd = -1;
  fs::path tmp = TRY(tempFile("page-", fd));
  ::close(fd);
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  auto r = engine.Render(ctx, in, st.st_size, out);
  // Closed before the stream is tested, because the last buffered bytes are written only now and
  // may fail.
  out.close();
  if (!r || !out) {
    ::unlink(tmp.c_str());
    if (!r && r.error().Is(pdfthumb::ErrUnrenderable())) return std::string();
    if (!r) return Fail(r.error());
    return Fail(PathError("close", tmp.string(), EIO));
  }
  return tmp.string();
}

Result<bool> Service::SetPage(const db::Tx& tx, std::string_view id, const std::string& path) {
  // The null test lets just the first result for a row count: a later call matches nothing and
  // returns false. An empty path stores 0, so the row no longer looks untried.
  auto rows = TRY(tx.Query("UPDATE uploads SET page_thumbnail = ? WHERE id = ? AND content_type = 'application/pdf' "
                           "AND page_thumbnail IS NULL RETURNING digest",
                           path.empty() ? 0 : 1, id));
  if (!TRY(rows.Next())) return false;
  db::Bytes d;
  TRY(rows.Scan(d));
  if (path.empty()) return true;
  uploads::Digest digest{};
  if (d.size() == digest.size()) std::copy(d.begin(), d.end(), digest.begin());
  fs::path final = Path(digest, "page");
  bool was = fileExists(final);
  bool placed = TRY(Place(path, final));
  // Only a page this call put there needs undoing; one that was there before may belong to another
  // upload of the same PDF.
  if (!was && placed) {
    Context c = tx.Context();
    tx.AfterRollback([this, c, digest, final] {
      // By the time this runs, another row with the same digest may show the page, so the rows are
      // counted again in a write of their own. The fresh Context isn't tied to the request that
      // failed.
      Status st = db_->Write(Context{}, [&](db::Tx& t) -> Status {
        std::int64_t n = 0;
        TRY(t.QueryRow("SELECT count(*) FROM uploads WHERE digest = ? AND page_thumbnail = 1", db::Blob(digest.data(), digest.size()))
                .Scan(n));
        if (n == 0 && ::unlink(final.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", final.string(), errno));
        return {};
      });
      if (!st) api::Logger(c).Error("removing a first page from a failed save", {{"err", st.error()}});
    });
  }
  return true;
}

}  // namespace velmo::uploads
