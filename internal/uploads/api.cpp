// The HTTP face of the store: POST /uploads, the JSON of an upload, file
// links and their handler, request checks and the PDF body digester.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/context.hpp"
#include "api/errors.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/uploads.gen.hpp"
#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "http/files.hpp"
#include "uploads/internal.hpp"
#include "uploads/uploads.hpp"
#include "valid/valid.hpp"

namespace velmo::uploads {

namespace fs = std::filesystem;

namespace {

// 20 × 1,048,576 bytes. TooLarge shifts a limit right by 20 bits for its message, so this one
// reads as 20 MB; a limit that isn't a whole number of mebibytes would be shown rounded down.
constexpr std::int64_t kImageLimit = 20'971'520;
// 50 × 1,048,576 bytes. CreateUpload spells out "50 MB" in its 413 answer, so that text has to
// change together with this number.
constexpr std::int64_t kPDFLimit = 52'428'800;

// Drops the parameters, the blanks around the type and its letter case: " Image/PNG; q=1" gives
// "image/png". A missing or blank header gives an empty string.
std::string mediaType(const http::Request& r) {
  std::string v = r.header.Get("Content-Type");
  v = v.substr(0, v.find(';'));
  std::size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
  if (a == std::string::npos) return {};
  v = v.substr(a, b - a + 1);
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

std::string imageTypesList() {
  std::string s;
  for (auto t : images::kImageTypes) s += (s.empty() ? "" : ", ") + std::string(t);
  return s;
}

// Characters of a name: code points, each invalid byte counting as one.
std::size_t countChars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); n++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence, and 0 marks a byte that can't start one. The
    // bytes C3 A9 count as one character, while E2 82 at the end of the string count as two,
    // because the third byte is absent.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? len : 1;
  }
  return n;
}

// Percent-encodes for the filename*=UTF-8'' form of Content-Disposition: a space becomes %20 and é
// becomes %C3%A9. Quotes, semicolons and line breaks are escaped too, so a name can't end the
// parameter or the header.
std::string dispositionName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("-._~$&+:=@").find(char(c)) != std::string_view::npos)
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Owns the open file for as long as the response needs it; the descriptor closes with the last
// reference. Reads go through pread with their own offset, so they don't depend on the
// descriptor's position.
class FdFile : public http::File {
 public:
  explicit FdFile(OpenFile f) : f_(std::move(f)) {}
  std::uint64_t Size() const override { return std::uint64_t(f_.size); }
  std::optional<Time> ModTime() const override { return std::nullopt; }
  Result<std::size_t> ReadAt(std::uint64_t off, std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::pread(f_.fd, buf.data(), buf.size(), off_t(off));
      if (n >= 0) return std::size_t(n);
      // A read interrupted by a signal is tried again; other failures are returned. Zero bytes is
      // a normal result and means the end of the file.
      if (errno != EINTR) return Fail(SysError("read", errno));
    }
  }
  int Descriptor() const override { return f_.fd; }

 private:
  OpenFile f_;
};

class FdBody : public http::Body {
 public:
  explicit FdBody(int fd) : fd_(fd) {}
  ~FdBody() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return Fail(SysError("read", errno));
    }
  }
  // The descriptor is set to -1 so that a second Close, or the destructor after it, does nothing.
  // Without that, a number the system had since given to another file could be closed.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Stands in for a request without a body: it reads as already ended, so such a request ends up as
// a file of size 0.
struct EmptyBody : http::Body {
  Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

}  // namespace

std::string URL(std::string_view origin, std::string_view token, std::string_view variant) {
  return fmt::format("{}/files/{}/{}", origin, token, variant);
}

api::Avatar Avatar(std::string_view origin, std::string_view token) {
  api::Avatar a;
  a.url = URL(origin, token, "original");
  a.thumb_url = URL(origin, token, "thumb");
  a.large_url = URL(origin, token, "large");
  return a;
}

api::Upload Service::JSON(std::string_view origin, const Upload& u) const {
  api::Upload out;
  out.byte_size = u.ByteSize;
  out.content_type = u.ContentType;
  out.filename = u.Filename;
  // PDF and e-mail rows are inserted without a size, which scan turns into 0. Leaving the two
  // fields unset keeps a false 0 by 0 out of the JSON.
  bool sized = u.ContentType != "application/pdf" && u.ContentType != "message/rfc822";
  if (sized) out.width = u.Width, out.height = u.Height;
  out.signed_id = SignedID(u);
  out.url = URL(origin, u.Token, "original");
  return out;
}

// Judges the headers alone, before any of the body is read. The type and a missing length fail as
// API errors with their own status, while an empty or oversized body fails as a Refused, which
// FieldError can tie to a form field.
Status CheckRequest(const http::Request& r, std::int64_t limit, std::string_view noun) {
  if (!images::IsImageType(mediaType(r)))
    return Fail(api::Error{415, "unsupported_media_type", fmt::format("Send the {} as the request body, with Content-Type {}.", noun, imageTypesList())});
  if (r.content_length < 0)
    return Fail(api::Error{411, "length_required", fmt::format("Send a Content-Length header with the {}.", noun)});
  if (r.content_length == 0) return Fail(MakeRefused("can't be blank"));
  if (r.content_length > limit) return Fail(TooLarge(limit));
  return {};
}

// Turns a Refused into a validation error and passes other errors through unchanged. With field
// "file", label "Image" and the refusal "can't be blank", the message is "Image can't be blank."
// and the detail lists "can't be blank" under "file".
Error FieldError(const Error& err, std::string_view field, std::string_view label) {
  const Refused* ref = AsRefused(err);
  if (!ref) return err;
  std::string message = std::string(label) + " " + ref->Message + ".";
  if (!message.empty()) message[0] = char(std::toupper(static_cast<unsigned char>(message[0])));
  valid::Error detail{message, {{std::string(field), {ref->Message}}}};
  return Error::WithDetail("validation failed: " + message, std::move(detail));
}

void Service::CreateUpload(http::ResponseWriter& w, http::Request& r, const api::CreateUploadParams& params) {
  std::string type = mediaType(r);
  if (type != "application/pdf" && !images::IsImageType(type)) {
    api::Fail(w, r, api::Error{415, "unsupported_media_type",
                               fmt::format("Send the image or PDF as the request body, with Content-Type {}, {}.", imageTypesList(), "application/pdf")});
    return;
  }
  std::string name;
  if (params.filename) {
    std::size_t n = countChars(*params.filename);
    // A filename that is given must not be empty, yet leaving the parameter out is fine: name then
    // stays empty and the store picks a default. The limit counts characters, so 255 two-byte
    // letters pass.
    if (n < 1 || n > 255 || params.filename->find('\0') != std::string::npos) {
      api::Fail(w, r, api::ParamError("filename", fmt::format("must be 1 to {} characters", 255)));
      return;
    }
    name = *params.filename;
  }
  EmptyBody none;
  http::Body& body = r.body ? *r.body : none;
  // Only a starting value, since Result needs one; each branch below replaces it.
  Result<Upload> u = Fail("no upload");
  bool image = images::IsImageType(type);
  if (image) {
    // The declared type decides only which path is taken. Store looks at the bytes themselves, so
    // a PNG sent as image/jpeg is kept as image/png.
    if (auto st = CheckRequest(r, kImageLimit, "image"); !st)
      u = Fail(st.error());
    else
      u = Store(r.ctx, body, name, kImageLimit, {});
  } else if (r.content_length < 0) {
    u = Fail(api::Error{411, "length_required", "Send a Content-Length header with the file."});
  } else if (r.content_length > kPDFLimit) {
    u = Fail(api::Error{413, "payload_too_large", "PDFs can be no larger than 50 MB."});
  } else {
    auto s = Spool(body, kPDFLimit);
    if (!s) {
      u = Fail(s.error());
    } else {
      // The length checked above is only what the client declared. Problem judges the bytes that
      // arrived: their count, and whether they start like a PDF.
      if (std::string p = s->Problem(kPDFLimit); !p.empty())
        u = Fail(MakeRefused(p));
      else
        u = StorePDF(r.ctx, *s, name);
      // Needed on success as well as failure. If the file moved into the store its Path is already
      // cleared and this does nothing; if the same bytes were stored before, the spooled copy is
      // still in tmp and goes here.
      s->Remove();
    }
  }
  if (!u) {
    api::Fail(w, r, FieldError(u.error(), "file", image ? "Image" : "PDF"));
    return;
  }
  api::JSON(w, 201, api::Single<api::Upload>{JSON(api::Origin(r.ctx), *u)});
}

void Service::ServeFile(http::ResponseWriter& w, http::Request& r) {
  std::string variant = r.PathValue("variant");
  // Checked first because the variant becomes part of a file name in Path. "page" isn't among the
  // names tested for here, so first pages are not reached through it by name alone.
  if (!IsServedVariant(variant)) return http::NotFound(w, r);
  std::optional<Upload> u;
  Status st = db_->Read(r.ctx, [&](db::Tx& tx) -> Status {
    // A row marked by Private doesn't match, so its link answers 404 just as an unknown token
    // does.
    auto rows = TRY(tx.Query("SELECT id FROM uploads WHERE token = ? AND private = 0", r.PathValue("token")));
    if (!TRY(rows.Next())) return {};
    std::string id;
    TRY(rows.Scan(id));
    u = TRY(Get(tx, id));
    return {};
  });
  if (!st) {
    api::Logger(r.ctx).Error("serving a file", {{"err", st.error()}});
    return http::TextError(w, "Something went wrong.", 500);
  }
  if (!u || u->ContentType == "application/pdf" || u->ContentType == "message/rfc822") return http::NotFound(w, r);
  auto f = open(*u, variant);
  if (!f) {
    api::Logger(r.ctx).Error("serving a file", {{"err", f.error()}});
    // A file that is there but can't be opened now is not missing.
    if (http::OutOfRoom(f.error())) return http::Unavailable(w);
    return http::NotFound(w, r);
  }
  std::string name = u->Filename, type = u->ContentType;
  if (variant != "original") {
    std::string ext = "." + std::string(images::Extension(u->ContentType));
    // With the extension "png", "cat.png" as the thumb variant becomes "cat-thumb.webp". The size
    // test keeps a name that is nothing but the extension from becoming empty.
    if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    name += "-" + variant + ".webp";
    type = "image/webp";
  }
  auto& h = w.header();
  h.Set("Content-Type", type);
  h.Set("Content-Disposition", "inline; filename*=UTF-8''" + dispositionName(name));
  // A year, in seconds. Caching this long works because a row keeps its digest and Place doesn't
  // overwrite a file that exists, so the bytes behind a link stay the same.
  h.Set("Cache-Control", "private, max-age=31536000, immutable");
  // The digest is that of the original, which its variants share; the variant name keeps their
  // tags apart.
  h.Set("ETag", "\"" + Hex(std::string_view(reinterpret_cast<const char*>(u->Digest.data()), u->Digest.size())) + "-" + variant + "\"");
  h.Set("Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox");
  http::ServeContent(w, r, name, u->CreatedAt, std::make_shared<FdFile>(std::move(*f)));
}

// Hashes a PDF body ahead of the handler, then puts the spooled copy in the request's place, since
// the network body can be read only once. Other types get an empty BodyDigest and keep their body
// untouched.
Result<BodyDigest> Service::Digest(http::Request& r) {
  if (mediaType(r) != "application/pdf") return BodyDigest{};
  EmptyBody none;
  auto s = TRY(Spool(r.body ? *r.body : none, kPDFLimit));
  int fd = ::open(s.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept before Remove, whose unlink may change errno.
    int e = errno;
    s.Remove();
    return Fail(PathError("open", s.Path.string(), e));
  }
  auto body = std::make_shared<FdBody>(fd);
  r.body = body;
  fs::path path = s.Path;
  // Whoever gets this must run the function: it is what deletes the spooled file, as FdBody's
  // destructor only closes the descriptor. The path is copied because s ends with this method.
  return BodyDigest{s.Digest, [body, path] {
                      body->Close();
                      ::unlink(path.c_str());
                    }};
}

}  // namespace velmo::uploads
