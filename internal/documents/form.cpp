// The multipart upload form: a streaming multipart/form-data reader over
// the request body (the file part goes straight to a spooled temporary
// file, the other values are held under a budget), the form's fields, its
// fingerprint for idempotency keys, and the file's kind and problems.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/bodyread.hpp"
#include "api/errors.hpp"
#include "api/json.hpp"
#include "documents/internal.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::documents {

// Digest stores the parsed form under this key and CreateDocument picks it up from there, because
// a request body can be streamed only once.
const ContextKey<std::shared_ptr<form>> formKey{"documents.form"};

namespace {

// Shared by all parts that aren't the file, not granted to each: 1,048,577 bytes are refused
// whether they come in one value or in several.
constexpr std::size_t kValueBudget = 1'048'576;
// Once more than this is buffered without a line end, next() gives up on the part's headers.
constexpr std::size_t kHeaderLimit = 16 * 1024;

std::string lower(std::string_view s) { return text::LowerASCII(s); }

bool tokenChar(char c) {
  // The bounds have to come first: strchr would find the terminating zero for c == 0. They also
  // drop bytes outside ASCII, whether char is signed or not.
  return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// A media type and its parameters (RFC 2045): type/subtype *(; name=value),
// a value a token or a quoted string. Names and the type are lower-cased.
struct mediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// Walks v once with the index i. Anything malformed gives nullopt for the whole header, so callers
// never see half of the parameters. needSlash is for Content-Type; a Content-Disposition such as
// form-data has no slash.
std::optional<mediaType> parseMediaType(std::string_view v, bool needSlash) {
  mediaType out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
  };
  skip();
  std::size_t start = i;
  while (i < v.size() && (tokenChar(v[i]) || v[i] == '/')) i++;
  out.type = lower(v.substr(start, i - start));
  if (out.type.empty()) return std::nullopt;
  // Exactly one slash with text on both sides: multipart/form-data passes, while /x, x/ and a/b/c
  // don't.
  if (needSlash) {
    auto slash = out.type.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == out.type.size() ||
        out.type.find('/', slash + 1) != std::string::npos)
      return std::nullopt;
  }
  skip();
  while (i < v.size()) {
    if (v[i] != ';') return std::nullopt;
    i++;
    skip();
    if (i == v.size()) break;  // a trailing semicolon
    start = i;
    while (i < v.size() && tokenChar(v[i])) i++;
    std::string name = lower(v.substr(start, i - start));
    if (name.empty() || i == v.size() || v[i] != '=') return std::nullopt;
    i++;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      i++;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // The backslash is dropped and the next character taken as it is, so an escaped quote
        // doesn't end the value, and "C:\dir\x.pdf" becomes C:dirx.pdf.
        if (c == '\\' && i < v.size()) value += v[i++];
        else if (c == '"') {
          closed = true;
          break;
        } else value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      start = i;
      while (i < v.size() && tokenChar(v[i])) i++;
      value = std::string(v.substr(start, i - start));
      if (value.empty()) return std::nullopt;
    }
    // A repeated parameter makes the whole header unparsable. That is what sends disposition() to
    // its fallback when a header has two filename values.
    if (out.params.contains(name)) return std::nullopt;
    out.params[name] = value;
    skip();
  }
  return out;
}

// Reads the parts of a multipart body one after another.
class multipartReader {
 public:
  multipartReader(http::Request& r, std::string boundary) : r_(r), delim_("\r\n--" + std::move(boundary)) {}

  // Moves to the next part and reads its headers; false at the end.
  Result<bool> next() {
    if (done_) return false;
    if (first_) {
      // The body starts with the delimiter (without its leading CRLF),
      // possibly after a preamble.
      buf_.insert(0, "\r\n");
      first_ = false;
    } else {
      TRY(drain());
    }
    // buf_ starts at the delimiter.
    TRY(fill(delim_.size() + 2));
    auto at = buf_.find(delim_);
    while (at == std::string::npos) {
      if (eof_) return Fail(Error::New("multipart: no boundary"));
      // The tail that is kept is as long as the delimiter, since a read may have ended in the
      // middle of one. Dropping the rest keeps a long preamble from piling up in memory.
      if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
      TRY(more());
      at = buf_.find(delim_);
    }
    buf_.erase(0, at + delim_.size());
    TRY(fill(2));
    // Two dashes right after the delimiter close the form; whatever follows them is ignored.
    if (buf_.compare(0, 2, "--") == 0) {
      done_ = true;
      return false;
    }
    // Transport padding, then CRLF.
    for (;;) {
      TRY(fill(1));
      if (buf_.empty()) return Fail(Error::New("multipart: unexpected end"));
      if (buf_[0] == ' ' || buf_[0] == '\t') buf_.erase(0, 1);
      else break;
    }
    TRY(fill(2));
    if (buf_.compare(0, 2, "\r\n") != 0) return Fail(Error::New("multipart: bad boundary line"));
    buf_.erase(0, 2);
    headers_.clear();
    for (;;) {
      auto end = buf_.find("\r\n");
      while (end == std::string::npos) {
        if (eof_ || buf_.size() > kHeaderLimit) return Fail(Error::New("multipart: bad part header"));
        TRY(more());
        end = buf_.find("\r\n");
      }
      std::string line = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      if (line.empty()) break;
      // A line starting with a blank continues the value of the header before it. As the very
      // first line it has nothing to continue and is parsed as a header itself.
      if ((line[0] == ' ' || line[0] == '\t') && !headers_.empty()) {
        headers_.back().second += " " + std::string(text::TrimSpace(line));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return Fail(Error::New("multipart: bad part header"));
      headers_.emplace_back(lower(text::TrimSpace(line.substr(0, colon))),
                            std::string(text::TrimSpace(line.substr(colon + 1))));
      if (headers_.size() > 64) return Fail(Error::New("multipart: too many part headers"));
    }
    inPart_ = true;
    return true;
  }

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
      if (k == name) return v;
    return {};
  }

  // Reads the current part's bytes; 0 at its end.
  Result<std::size_t> read(std::span<char> out) {
    if (!inPart_ || out.empty()) return std::size_t(0);
    for (;;) {
      auto at = buf_.find(delim_);
      // Without a delimiter in sight, the last delim_.size() bytes are held back, as they may be
      // its beginning. With the boundary XyZbound the delimiter is 12 bytes long, so 100 buffered
      // bytes release 88. With a delimiter found at 40, exactly 40 are released.
      std::size_t safe = at != std::string::npos ? at
                         : buf_.size() > delim_.size() ? buf_.size() - delim_.size()
                                                        : 0;
      if (safe > 0) {
        std::size_t n = std::min(safe, out.size());
        std::memcpy(out.data(), buf_.data(), n);
        buf_.erase(0, n);
        return n;
      }
      // The delimiter stays in buf_, where next() looks for it.
      if (at == 0) {
        inPart_ = false;
        return std::size_t(0);
      }
      if (eof_) return Fail(Error::New("multipart: unexpected end"));
      TRY(more());
    }
  }

  // Skips the rest of the current part.
  Status drain() {
    char tmp[16384];
    while (inPart_)
      if (TRY(read(tmp)) == 0) break;
    return {};
  }

 private:
  // An empty read only notes the end of the body; whether that is an error is decided by the
  // caller, who knows what was still expected.
  Status more() {
    char tmp[65536];
    auto n = r_.Read(tmp);
    if (!n) return Fail(api::BodyReadError(n.error()));
    if (*n == 0) eof_ = true;
    else buf_.append(tmp, *n);
    return {};
  }
  // At the end of the body this succeeds with fewer than n bytes, so callers have to check what
  // they got.
  Status fill(std::size_t n) {
    while (buf_.size() < n && !eof_) TRY(more());
    return {};
  }

  http::Request& r_;
  std::string delim_;
  std::string buf_;
  bool eof_ = false, done_ = false, first_ = true, inPart_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The current part as a body, for the spool.
class partBody final : public http::Body {
 public:
  explicit partBody(multipartReader& m) : m_(m) {}
  Result<std::size_t> Read(std::span<char> buf) override { return m_.read(buf); }

 private:
  multipartReader& m_;
};

Error unreadable() { return api::ParamError("file", "isn't in a readable multipart form"); }
Error tooLarge() {
  return api::Error{.Status = 413, .Code = "payload_too_large", .Message = "Documents can be no larger than 50 MB."};
}

// The prefix tells the parser's own errors from those of reading the body or spooling, so an error
// made in multipartReader has to begin with it to become a "readable form" answer.
bool isMultipartError(const Error& err) { return err.Text().starts_with("multipart: "); }

}  // namespace

// Can be called repeatedly, since reset() leaves nothing for the next call. Both CreateDocument
// and the release function from Digest may close the same form.
void form::Close() {
  if (file) {
    file->Remove();
    file.reset();
  }
}

std::string jsonString(std::string_view s) {
  std::string out;
  api::json::Writer w(out);
  w.String(s);
  return out;
}

dispositionResult disposition(std::string_view header) {
  dispositionResult out;
  if (auto m = parseMediaType(header, false)) {
    if (auto it = m->params.find("name"); it != m->params.end()) out.name = it->second;
    if (auto it = m->params.find("filename"); it != m->params.end()) out.filename = it->second;
  } else {
    // The fallback for headers that don't parse: each (name|filename)="..."
    // in turn, compared without regard to case, later ones winning.
    std::size_t i = 0;
    std::string low = lower(header);
    // Both keys are tried at each position. A filename=" matches at its f and the scan then jumps
    // past the closing quote, so the name=" inside it isn't taken for a field name.
    while (i < header.size()) {
      std::string_view key;
      for (std::string_view k : {"name=\"", "filename=\""})
        if (low.compare(i, k.size(), k) == 0) {
          key = k;
          break;
        }
      if (key.empty()) {
        i++;
        continue;
      }
      auto close = header.find('"', i + key.size());
      if (close == std::string_view::npos) {
        i++;
        continue;
      }
      std::string value(header.substr(i + key.size(), close - i - key.size()));
      if (key == "name=\"") out.name = value;
      else out.filename = value;
      i = close + 1;
    }
  }
  // An empty filename counts as none, and readForm then treats the part as a plain value.
  out.hasFilename = !out.filename.empty();
  return out;
}

bool isMultipart(const http::Request& r) {
  auto m = parseMediaType(r.header.Get("Content-Type"), true);
  return m && m->type == "multipart/form-data";
}

// On success the caller has to Close() the form to remove the spooled file; on failure that is
// done here. Only syntax and size are refused at this point. Bad values just set flags, such as
// fileNotFile, folderBad or notArray, for later checks to report.
Result<std::shared_ptr<form>> readForm(const Store& s, http::Request& r, formOf what) {
  auto media = parseMediaType(r.header.Get("Content-Type"), true);
  if (!media || media->type != "multipart/form-data")
    return Fail(api::Error{.Status = 415,
                           .Code = "unsupported_media_type",
                           .Message = what == formOf::email
                                          ? "Send the .eml file as multipart/form-data, in a `file` field."
                                          : "Send the PDF or image as multipart/form-data, in a `file` field."});
  auto boundary = media->params.find("boundary");
  // The cap of 70 keeps the delimiter within 74 bytes, which is also the most that read() holds
  // back.
  if (boundary == media->params.end() || boundary->second.empty() || boundary->second.size() > 70)
    return Fail(unreadable());
  auto f = std::make_shared<form>();
  multipartReader m(r, boundary->second);
  std::size_t budget = kValueBudget;
  // A file spooled from an earlier part has to be removed before any later error leaves the
  // function.
  auto failed = [&](const Error& err) -> Error {
    f->Close();
    if (isMultipartError(err)) return unreadable();
    return err;
  };
  for (;;) {
    auto more = m.next();
    if (!more) return Fail(failed(more.error()));
    if (!*more) break;
    auto d = disposition(m.header("content-disposition"));
    if (d.name == "file" && d.hasFilename) {
      if (f->hasFile) continue;  // later file parts are skipped unread
      partBody body(m);
      auto spooled = s.Uploads->Spool(body, kFileLimit);
      if (!spooled) return Fail(failed(spooled.error()));
      f->file = std::move(*spooled);
      f->filename = d.filename;
      f->hasFile = true;
      continue;
    }
    std::string value;
    char tmp[16384];
    for (;;) {
      auto n = m.read(tmp);
      if (!n) return Fail(failed(n.error()));
      if (*n == 0) break;
      value.append(tmp, *n);
      // Checked after each chunk, so an oversized value is given up at most 16,384 bytes past what
      // is left of the budget.
      if (value.size() > budget) {
        f->Close();
        return Fail(tooLarge());
      }
    }
    budget -= value.size();
    f->fields.emplace_back(d.name, value);
    input& in = f->in;
    if (d.name == "file") {
      f->fileNotFile = true;
    } else if (d.name == "name") {
      in.nameSet = true;
      in.name = value;
      if (value.find('\0') != std::string::npos) f->nameNUL = true;
    } else if (d.name == "folder_id") {
      in.folderSet = true;
      // Quoted as a JSON string first, so that form text passes through the check made for JSON
      // input. The text null stays a word and is refused as an id, while blank text means no
      // folder.
      auto [id, ok] = optionalID(api::Some(api::RawJSON(jsonString(value))));
      in.folderID = id;
      in.folderBad = !ok;
    } else {
      for (std::size_t i = 0; i < linkKinds.size(); i++) {
        std::string field(linkKinds[i].field);
        if (d.name == field + "[]") {
          // The list counts as sent even when the entry is blank, so a single blank entry means an
          // empty list and not an absent field.
          in.lists[i].set = true;
          if (!text::TrimSpace(value).empty()) in.lists[i].ids.push_back(value);
        } else if (d.name == field) {
          in.lists[i].set = true;
          in.lists[i].notArray = true;
        }
      }
    }
  }
  return f;
}

// Hashes one JSON text: the name and value pairs, the filename, and the file's own digest in hex.
// The quoting keeps the borders between values unambiguous. The result is 32 raw bytes, not hex.
std::string form::digest() const {
  auto pairs = fields;
  // Sorted by name alone, and stably: the order of different fields doesn't matter, but note_ids[]
  // 1, 2 gives another digest than 2, 1.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string hex;
  if (file)
    for (auto b : file->Digest) hex += fmt::format("{:02x}", b);
  std::string j = "[[";
  for (std::size_t i = 0; i < pairs.size(); i++) {
    if (i) j += ",";
    j += "[" + jsonString(pairs[i].first) + "," + jsonString(pairs[i].second) + "]";
  }
  j += "]," + jsonString(filename) + "," + jsonString(hex) + "]";
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(j.data()), j.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Success means that a file part was spooled, so callers may use *file only after this check. A
// text part named file is reported only if no real file came.
Status form::fileError() const {
  std::string detail;
  if (hasFile) {
    if (filename.find('\0') != std::string::npos) detail = "name can't contain a null character";
    else if (runes(filename) > 255) detail = "name must be at most 255 characters";
  } else {
    detail = fileNotFile ? "must be a file" : "can't be blank";
  }
  if (detail.empty()) return {};
  valid::Errors errs;
  errs.Add("file", detail);
  return errs.Err();
}

// Returns the kind and the problem, which is empty for a usable file. What isn't a PDF but has an
// allowed size is tried as an image; empty and oversized files are left to Problem().
std::pair<std::string, std::string> fileKind(const uploads::Spooled& f) {
  if (!f.IsPDF() && f.Size >= 1 && f.Size <= kFileLimit) {
    std::FILE* fp = std::fopen(f.Path.c_str(), "rb");
    if (!fp) return {"pdf", "must be a PDF, or a PNG, JPEG or WebP image"};
    auto in = uploads::Inspect(fp);
    bool heic = !in.ok && uploads::IsHEIC(fp);
    std::fclose(fp);
    if (heic) return {"image", "is a HEIC photo, which Velmo can't read: convert it to a JPEG first"};
    if (in.ok && (in.contentType == "image/png" || in.contentType == "image/jpeg" || in.contentType == "image/webp")) {
      // Widened before multiplying, so that huge dimensions claimed by a header can't overflow the
      // product.
      std::int64_t px = std::int64_t(in.width) * in.height;
      if (px > 40'000'000) return {"image", "must be 40 megapixels or smaller"};
      // Each test catches what the other misses: 63 × 1000 has 63,000 pixels but is too narrow,
      // and 150 × 150 is wide enough but has only 22,500.
      if (in.width < 64 || in.height < 64 || px < 40'000)
        return {"image", "is too small to be useful: images must be at least 200 × 200 pixels"};
      return {"image", ""};
    }
    return {"image", "must be a PDF, or a PNG, JPEG or WebP image"};
  }
  return {"pdf", f.Problem(kFileLimit)};
}

}  // namespace velmo::documents
