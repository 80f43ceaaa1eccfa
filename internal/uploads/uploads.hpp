// The upload store: every file that reaches the server (photos, note
// images, image documents, PDFs, e-mails) is one row of `uploads`; its
// bytes live once per content under files/, named by their SHA-256, with
// the WebP variants of images and the first-page picture of PDFs beside
// them. Clients name an upload by its signed id; public links name it by
// its random token ("/files/{token}/{variant}").
//
//   auto up = TRY(svc->Store(ctx, body, "", 20 << 20, {}));       // an image
//   TRY(svc->Claim(tx, signedID, 10 << 20));                         // an avatar takes it
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/shared.gen.hpp"
#include "api/models/uploads.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "images/images.hpp"

namespace velmo::pdfthumb {
class Renderer;
}

namespace velmo::uploads {

using Digest = std::array<std::uint8_t, 32>;

struct Upload {
  std::string ID;
  std::string Token;
  uploads::Digest Digest{};
  std::string Filename;
  std::string ContentType;
  std::int64_t ByteSize = 0;
  int Width = 0, Height = 0;
  std::optional<bool> PageThumbnail;
  std::optional<Time> UsedAt;
  Time CreatedAt{};
};

// A refusal meant for the person who uploaded: "upload refused: <message>".
struct Refused {
  std::string Message;  // "can't be blank"
};
Error MakeRefused(std::string message);
// The Refused in an error's chain, or null.
const Refused* AsRefused(const Error& err);
// "must be %d MB or smaller" with the limit in whole mebibytes.
Error TooLarge(std::int64_t limit);

// The variants beside an image's bytes.
struct Variant {
  std::string_view name;
  bool fill;
  int w, h;
};
inline constexpr Variant kBaseVariants[] = {{"thumb", true, 128, 128}, {"large", true, 256, 256}, {"preview", false, 1024, 768}};
inline constexpr Variant kExtraVariants[] = {{"wide", false, 2400, 1600}};
// Whether the name is "original" or a base or extra variant.
bool IsServedVariant(std::string_view name);

// A body kept in a temporary file until an insert moves it into the store.
struct Spooled {
  std::filesystem::path Path;
  std::int64_t Size = 0;
  uploads::Digest Digest{};
  std::string head;  // the first bytes, at most 1,024

  bool IsPDF() const;
  // "can't be blank", the size message, "must be a PDF", or "".
  std::string Problem(std::int64_t limit) const;
  // Removes the temporary file, if still there.
  void Remove();
};

// An open stored file.
struct OpenFile {
  int fd = -1;
  std::int64_t size = 0;
  OpenFile() = default;
  explicit OpenFile(int f, std::int64_t s) : fd(f), size(s) {}
  OpenFile(OpenFile&& o) noexcept : fd(o.fd), size(o.size) { o.fd = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  ~OpenFile();
};

// What the idempotency middleware needs for a PDF body.
struct BodyDigest {
  std::optional<Digest> digest;
  std::function<void()> cleanup;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(const Context& ctx, db::DB* database, std::filesystem::path dataDir);

  std::string SignedID(std::string_view id) const;
  std::string SignedID(const Upload& u) const { return SignedID(u.ID); }
  // The id inside a signed id, when its tag verifies.
  std::optional<std::string> Verify(std::string_view signedID) const;

  // Rows.
  Result<Upload> Get(const db::Tx& tx, std::string_view id) const;
  Result<std::map<std::string, Upload>> List(const db::Tx& tx, std::span<const std::string> ids) const;
  Result<std::map<std::string, std::string>> Tokens(const db::Tx& tx, std::span<const std::string> ids) const;
  // A signed id's row of any type; false (no error) for a bad signature or
  // a missing row.
  Result<std::optional<Upload>> Image(const db::Tx& tx, std::string_view signedID) const;
  Result<std::optional<Upload>> Unused(const db::Tx& tx, std::string_view signedID, std::span<const std::string_view> types) const;
  // Takes a new image upload for a record: refusals "isn’t a new upload",
  // "must be a JPEG, PNG, WebP or GIF image", TooLarge.
  Result<Upload> Claim(const db::Tx& tx, std::string_view signedID, std::int64_t limit) const;
  Status Use(const db::Tx& tx, std::string_view id) const;
  Status Unuse(const db::Tx& tx, std::string_view id) const;
  Status Private(const db::Tx& tx, std::string_view id) const;
  // Deletes the row; the files go after the commit when no row needs them.
  Status Release(const db::Tx& tx, std::string_view id) const;

  Result<OpenFile> Open(const Upload& u) const;
  Result<OpenFile> OpenPreview(const Upload& u) const;
  Result<OpenFile> OpenPage(const Upload& u) const;

  // Deletes uploads unused for 7 days since creation; gives how many went.
  Result<std::int64_t> PurgeUnused(const Context& ctx);

  // Images.
  Result<Upload> Store(const Context& ctx, http::Body& body, std::string_view filename, std::int64_t limit,
                       std::span<const std::string_view> extra);
  Result<images::RGBA> Decode(const Context& ctx, const Upload& u);
  Result<images::RGBA> Preview(const Upload& u) const;

  // PDFs and e-mails.
  Result<Spooled> Spool(http::Body& body, std::int64_t limit);
  Result<Upload> InsertPDF(const db::Tx& tx, Spooled& s, std::string_view filename, bool used);
  Result<Upload> InsertEmail(const db::Tx& tx, Spooled& s, std::string_view filename);
  Result<Upload> StorePDF(const Context& ctx, Spooled& s, std::string_view filename);
  // The path of a temporary JPEG of page 1; empty (no error) when the PDF
  // can't be rendered.
  Result<std::string> RenderPage(const Context& ctx, pdfthumb::Renderer& engine, const Upload& u);
  Result<bool> SetPage(const db::Tx& tx, std::string_view id, const std::string& path);

  // HTTP.
  api::Upload JSON(std::string_view origin, const Upload& u) const;
  void CreateUpload(http::ResponseWriter& w, http::Request& r, const api::CreateUploadParams& params);
  void ServeFile(http::ResponseWriter& w, http::Request& r);
  Result<BodyDigest> Digest(http::Request& r);

  std::filesystem::path Path(const uploads::Digest& d, std::string_view variant) const;

 private:
  Service() = default;
  Result<std::filesystem::path> tempFile(std::string_view prefix, int& fd) const;
  Status removeUnused(std::span<const uploads::Digest> digests);
  void removeAfterCommit(const db::Tx& tx, std::vector<uploads::Digest> digests);
  Result<Upload> insertFile(const db::Tx& tx, Spooled& s, std::string filename, std::string_view contentType, bool used);
  Result<OpenFile> open(const Upload& u, std::string_view variant) const;
  Status acquire(const Context& ctx);
  void release();

  db::DB* db_ = nullptr;
  std::filesystem::path dir_;
  std::string secret_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int decodes_ = 2;  // free decode slots
};

// "{origin}/files/{token}/{variant}".
std::string URL(std::string_view origin, std::string_view token, std::string_view variant);
api::Avatar Avatar(std::string_view origin, std::string_view token);

// Checks an image request before its body is read.
Status CheckRequest(const http::Request& r, std::int64_t limit, std::string_view noun);
// A Refused (also wrapped) as a validation error of one field labelled
// `label`; other errors pass unchanged.
Error FieldError(const Error& err, std::string_view field, std::string_view label);

// Places a finished temporary file at its content path; false when a file
// was there already.
Result<bool> Place(const std::filesystem::path& tmp, const std::filesystem::path& final);
// The content type of a head by WHATWG sniffing, and the PDF rule.
bool LooksLikePDF(std::string_view head);
// Tells from a file's start whether it is one of the image types, with its
// upright size.
struct Inspection {
  std::string contentType;
  int width = 0, height = 0;
  bool ok = false;
};
Inspection Inspect(std::FILE* f);
bool IsHEIC(std::FILE* f);

}  // namespace velmo::uploads
