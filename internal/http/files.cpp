/*
 * Answers HTTP requests for file content, whether the bytes sit on disk or in memory. A file
 * system object checks the requested name and opens it as a File, which reports its size and
 * modification time and reads at an offset. ServeContent then takes that File through the
 * request's conditions, picks a content type, parses the ranges and sends the whole content, one
 * range or a multipart body. The conditions compare against headers already set on the response,
 * so an ETag has to be there before ServeContent runs. Body bytes go out last, after status and
 * headers are fixed.
 */
#include "http/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>
#include <variant>
#include <vector>

#include <openssl/rand.h>

#include "base/encoding.hpp"
#include "base/syserr.hpp"

namespace velmo::http {

const Error& ErrNotExist() {
  // The object is never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("file does not exist"));
  return e;
}

namespace {

// A relative, "/"-separated name that stays inside its tree.
bool ValidFileName(std::string_view name) {
  // A NUL must be refused because the disk path goes to open as a C string, which would end there
  // and name a different file. A leading slash would make the name absolute, and a trailing one
  // would leave an empty last part.
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return false;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    // Checks whole parts, so "a/../b" and "a//b" fail while "a..b" passes.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// Owns the descriptor it is given and closes it when destroyed. Size and modification time are
// those of the moment of opening and are not refreshed, so a file that shrinks later makes reads
// come up short of Size().
class DiskFile : public File {
 public:
  DiskFile(int fd, const struct stat& st) : fd_(fd), size_(std::uint64_t(st.st_size)) {
    // The two parts are added at nanosecond precision first and then rounded down to milliseconds,
    // so the result is never later than the real time.
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    mod_ = Time(std::chrono::floor<std::chrono::milliseconds>(since));
  }
  ~DiskFile() override { ::close(fd_); }
  std::uint64_t Size() const override { return size_; }
  std::optional<Time> ModTime() const override { return mod_; }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) override {
    // A read interrupted by a signal is tried again; other failures go to the caller. pread takes
    // the offset as an argument and leaves the descriptor's position alone, so reads at different
    // offsets don't disturb each other. A result of 0 means the end of the file.
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_t(offset));
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return Fail(SysError("read", errno));
    }
  }
  int Descriptor() const override { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
  Time mod_;
};

// Holds a view, not a copy: the bytes must outlive this object and every read from it.
class MemFile : public File {
 public:
  MemFile(std::string_view data, std::optional<Time> mod) : data_(data), mod_(mod) {}
  std::uint64_t Size() const override { return data_.size(); }
  std::optional<Time> ModTime() const override { return mod_; }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) override {
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    // With 10 bytes of data, offset 8 and a buffer of 4, the read gives 2; at offset 10 it gives
    // 0, the same end signal as for a disk file.
    if (offset >= data_.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(buf.size(), data_.size() - offset);
    std::copy_n(data_.data() + offset, n, buf.data());
    return n;
  }

 private:
  std::string_view data_;
  std::optional<Time> mod_;
};

class Dir : public FS {
 public:
  explicit Dir(const std::filesystem::path& root) : root_(root.string()) {
    // The slash lets Open simply append the name. An empty root stays empty, since adding a slash
    // would turn relative names into paths from the file system root.
    if (!root_.empty() && !root_.ends_with('/')) root_ += '/';
  }
  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (!ValidFileName(name)) return Fail(ErrNotExist());
    std::string path = root_;
    path += name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOTDIR arises when a middle part of the name is a plain file, as in "a.txt/b"; to a
      // caller that is just another name that isn't there. Other failures, such as a permission
      // error, keep their own cause.
      if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNotExist());
      return Fail(PathError("open", path, errno));
    }
    struct stat st {};
    // Directories, devices and the like count as missing. No DiskFile owns the descriptor yet, so
    // it has to be closed here by hand.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(ErrNotExist());
    }
    return std::unique_ptr<File>(std::make_unique<DiskFile>(fd, st));
  }

 private:
  std::string root_;  // with a slash at its end, unless empty
};

// Keeps only a reference to the tree, which must therefore outlive this object. Names are looked
// up as the prefix, with a slash at its end unless empty, followed by the requested name.
class Embedded : public FS {
 public:
  Embedded(const embed::Tree& tree, std::string prefix) : tree_(tree), prefix_(std::move(prefix)) {
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
  }
  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (!ValidFileName(name)) return Fail(ErrNotExist());
    const embed::File* f = tree_.Find(prefix_ + std::string(name));
    if (!f) return Fail(ErrNotExist());
    return BytesFile(f->data);
  }

 private:
  const embed::Tree& tree_;
  std::string prefix_;
};

// --- Conditional requests ---------------------------------------------------------

enum class Cond { None, True, False };

std::string_view TrimLWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one entity tag at the start of `s`: (tag with W/ kept, rest); an
// empty tag when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimLWS(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // The subtraction can't wrap, because start is 2 only when those two characters are present. At
  // least two characters must remain, for the opening and closing quote.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    auto u = static_cast<unsigned char>(c);
    // Spaces, control characters and DEL make the tag malformed. The closing quote, 0x22, was
    // handled above.
    if (!(u == 0x21 || (u >= 0x23 && u <= 0x7E) || u >= 0x80)) return {{}, {}};
  }
  return {{}, {}};
}

std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }
// Both tags must be equal and start with a quote, which rules out weak ones: W/"a" against W/"a"
// is a weak match but not a strong one.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool WeakMatch(std::string_view a, std::string_view b) { return Opaque(a) == Opaque(b); }

// Walks the list of tags in a header; `match` is tested against each.
template <class Match>
Cond TagList(std::string_view list, Match match) {
  list = TrimLWS(list);
  if (list.empty()) return Cond::None;
  while (!list.empty()) {
    list = TrimLWS(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // A star matches without asking `match`, so it holds even when the response has no ETag.
    if (list.front() == '*') return Cond::True;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return Cond::True;
    list = rest;
  }
  return Cond::False;
}

Cond IfMatch(const Header& req, const Header& resp) {
  std::string im = req.Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string etag = resp.Get("ETag");
  return TagList(im, [&](std::string_view t) { return StrongMatch(t, etag); });
}

Cond IfNoneMatch(const Header& req, const Header& resp) {
  std::string inm = req.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag = resp.Get("ETag");
  // A listed tag that matches means "not modified": the condition is false.
  Cond c = TagList(inm, [&](std::string_view t) { return WeakMatch(t, etag); });
  if (c == Cond::None) return Cond::None;
  return c == Cond::True ? Cond::False : Cond::True;
}

// HTTP dates carry whole seconds, so the fraction has to go before comparing. A file changed at
// 10.7 s is announced as 10; compared as 10.7 it would look newer than the date the client sends
// back, and would be sent again each time. A time at or before the epoch counts as unknown.
std::optional<Time> Seconds(std::optional<Time> t) {
  if (!t || t->time_since_epoch().count() <= 0) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

Cond IfUnmodifiedSince(const Header& req, std::optional<Time> mod) {
  std::string v = req.Get("If-Unmodified-Since");
  auto m = Seconds(mod);
  if (v.empty() || !m) return Cond::None;
  auto t = ParseHTTPDate(v);
  // A date that can't be parsed makes the condition void rather than failed.
  if (!t) return Cond::None;
  return *m <= *t ? Cond::True : Cond::False;
}

Cond IfModifiedSince(const Request& r, std::optional<Time> mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string v = r.header.Get("If-Modified-Since");
  auto m = Seconds(mod);
  if (v.empty() || !m) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  // False stands for "not modified", which the caller turns into a 304. Equal times count as not
  // modified.
  return *m <= *t ? Cond::False : Cond::True;
}

// False means the client's partial copy is out of date, so the caller drops the ranges and sends
// everything. The value is read as an entity tag first and as a date only if that fails.
Cond IfRange(const Request& r, const Header& resp, std::optional<Time> mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string v = r.header.Get("If-Range");
  if (v.empty()) return Cond::None;
  auto [tag, rest] = ScanETag(v);
  if (!tag.empty()) return StrongMatch(tag, resp.Get("ETag")) ? Cond::True : Cond::False;
  auto m = Seconds(mod);
  if (!m) return Cond::False;
  auto t = ParseHTTPDate(v);
  // Needs the exact second, unlike the other date conditions: joining a range to an older or newer
  // copy would mix two versions. An unreadable date also gives False.
  return t && *t == *m ? Cond::True : Cond::False;
}

// Drops the fields that describe a body, since a 304 has none. The deletions must come before
// WriteHeader, which sends the header.
void NotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// --- Byte ranges ---------------------------------------------------------------------

struct Range {
  std::uint64_t start;
  std::uint64_t length;
};

struct RangeError {
  const char* text;
};

// Accepts digits only and all of them: from_chars takes no plus sign or leading space, and for an
// unsigned type no minus. Trailing characters and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The ranges of a "Range" header for content of `size` bytes.
std::variant<std::vector<Range>, RangeError> ParseRanges(std::string_view s, std::uint64_t size) {
  static constexpr RangeError kInvalid{"invalid range"};
  static constexpr RangeError kNoOverlap{"invalid range: failed to overlap"};
  std::vector<Range> out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return kInvalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view ra = TrimLWS(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return kInvalid;
    std::string_view first = TrimLWS(ra.substr(0, dash)), last = TrimLWS(ra.substr(dash + 1));
    Range r{};
    if (first.empty()) {
      // "-N": the final N bytes.
      auto n = ParseUint(last);
      if (!n) return kInvalid;
      if (*n == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix longer than the content means all of it. For a size of 1000, "-300" gives start
      // 700 and length 300, and "-5000" gives start 0 and length 1000.
      std::uint64_t len = std::min(*n, size);
      if (len == 0) {
        no_overlap = true;
        continue;
      }
      r = {size - len, len};
    } else {
      auto a = ParseUint(first);
      if (!a) return kInvalid;
      // This also catches every start when size is 0, so `size - 1` further down can't wrap.
      if (*a >= size) {
        no_overlap = true;
        continue;
      }
      if (last.empty()) {
        r = {*a, size - *a};
      } else {
        auto b = ParseUint(last);
        if (!b || *a > *b) return kInvalid;
        // The last position is inclusive and may lie past the end. For a size of 1000, "900-2000"
        // ends at 999 and has length 999 - 900 + 1 = 100.
        std::uint64_t end = std::min(*b, size - 1);
        r = {*a, end - *a + 1};
      }
    }
    out.push_back(r);
  }
  // Ranges out of reach matter only if none was usable: for a size of 1000, "bytes=0-9,5000-"
  // still yields the first ten bytes.
  if (no_overlap && out.empty()) return kNoOverlap;
  return out;
}

constexpr std::uint64_t kCopyBuffer = 64 * 1024;

// Writes `length` bytes of `content` from `offset` through `w`, a piece at
// a time.
Status Copy(ResponseWriter& w, File& content, std::uint64_t offset, std::uint64_t length) {
  // The buffer is no larger than the work needs, so a 200-byte range takes 200 bytes instead of
  // the full 64 KiB.
  std::string buf(std::size_t(std::min(length, kCopyBuffer)), '\0');
  while (length > 0) {
    auto n = content.ReadAt(offset, std::span<char>(buf.data(), std::size_t(std::min<std::uint64_t>(buf.size(), length))));
    if (!n) return Fail(n.error());
    // Without this check a file that shrank after its size was taken would keep the loop running
    // forever, as length would never reach zero.
    if (*n == 0) return Fail(Error::New("the file ended early"));
    TRY(w.Write(std::string_view(buf.data(), *n)));
    offset += *n;
    length -= *n;
  }
  return {};
}

// A boundary for a multipart answer: random bytes in hexadecimal, which no
// served content is expected to hold.
constexpr std::size_t kBoundaryBytes = 30;

std::string NewBoundary() {
  unsigned char raw[kBoundaryBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Without the secure source, any unpredictable-enough value still works:
    // the boundary guards against chance, not against an attacker.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // Each draw gives 64 random bits, of which the lowest byte is kept.
    for (auto& b : raw) b = static_cast<unsigned char>(gen());
  }
  return Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The most parts a multipart/byteranges answer has.
constexpr std::size_t kMaxRanges = 200;

// The header of one part of a multipart/byteranges body: the delimiter
// (after a line break for every part but the first) and the part's fields.
std::string PartHeader(std::string_view boundary, bool first, const Range& ra, std::uint64_t size,
                       std::string_view type) {
  // HTTP counts the last byte inclusively, hence the minus one: start 0 and length 100 of 1000
  // read "bytes 0-99/1000". Ranges from ParseRanges have a length of at least 1, so this can't
  // fall below the start.
  std::string out = fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\n", first ? "" : "\r\n", boundary,
                                ra.start, ra.start + ra.length - 1, size);
  if (!type.empty()) out += fmt::format("Content-Type: {}\r\n", type);
  out += "\r\n";
  return out;
}

// Answers several ranges as one multipart/byteranges body, its length
// counted before the first byte is sent; the parts are read from the content
// as they are sent. False, answering nothing, when that body, with every
// part's header and the closing delimiter, would be larger than the whole
// content: a request of many small or overlapping ranges then gets the
// content once.
bool ServeRanges(ResponseWriter& w, const Request& r, std::uint64_t size, const std::vector<Range>& ranges,
                 const std::shared_ptr<File>& content) {
  Header& h = w.header();
  const std::string type = h.Get("Content-Type");
  // The length is counted with a stand-in as long as any boundary, so that
  // no random boundary is drawn for an answer that is not sent.
  const auto closingOf = [](std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); };
  const std::string standIn(2 * kBoundaryBytes, '-');
  // The closing delimiter alone takes 68 bytes: 60 for the boundary, which has two hexadecimal
  // digits per random byte, and 8 for dashes and line breaks.
  std::uint64_t total = closingOf(standIn).size();
  for (std::size_t i = 0; i < ranges.size(); ++i)
    total += PartHeader(standIn, i == 0, ranges[i], size, type).size() + ranges[i].length;
  // No header has been changed up to here, so the caller can still send an ordinary answer after
  // false.
  if (total > size) return false;
  const std::string boundary = NewBoundary();
  const std::string closing = closingOf(boundary);
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  h.Del("Content-Range");
  w.WriteHeader(206);
  if (r.method == "HEAD") return true;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Once the header is out, a failed write still returns true; false would make the caller start
    // a second answer on the same response.
    if (!w.Write(PartHeader(boundary, i == 0, ranges[i], size, type))) return true;
    if (!w.WriteFile(content, ranges[i].start, ranges[i].length)) return true;
  }
  (void)w.Write(closing);
  return true;
}

}  // namespace

Status ResponseWriter::WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
  return Copy(*this, *file, offset, length);
}

std::shared_ptr<const FS> DirFS(std::filesystem::path root) { return std::make_shared<Dir>(std::move(root)); }

std::shared_ptr<const FS> EmbedFS(const embed::Tree& tree, std::string prefix) {
  return std::make_shared<Embedded>(tree, std::move(prefix));
}

std::unique_ptr<File> BytesFile(std::string_view data, std::optional<Time> modtime) {
  return std::make_unique<MemFile>(data, modtime);
}

// Looks only at what follows the last dot, so "a.tar.gz" is typed as ".gz". A dot in a directory,
// as in "v1.2/readme", yields ".2/readme", which matches no entry and gives an empty result. The
// returned view points at static text and stays valid.
std::string_view TypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  // Lowers ASCII letters by hand, so the result doesn't depend on the locale.
  for (char c : name.substr(dot)) ext += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eml", "message/rfc822"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ics", "text/calendar; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

// Sends exactly one answer on each path. `name` serves only to find a content type; nothing is
// opened by it.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<Time> modtime,
                  std::shared_ptr<File> file) {
  File& content = *file;
  Header& h = w.header();
  if (auto m = Seconds(modtime)) h.Set("Last-Modified", FormatHTTPDate(*m));

  // Preconditions, in the order HTTP gives them.
  Cond c = IfMatch(r.header, h);
  // The date is consulted only when If-Match is absent, since the tag is the more precise test.
  if (c == Cond::None) c = IfUnmodifiedSince(r.header, modtime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  switch (IfNoneMatch(r.header, h)) {
    case Cond::False:
      // Only reads can be told to use their cached copy; for other methods a matching tag means
      // the precondition failed.
      if (r.method == "GET" || r.method == "HEAD") NotModified(w);
      else w.WriteHeader(412);
      return;
    // If-Modified-Since counts only without If-None-Match. When tags were given and none matched,
    // the content goes out even if the date suggests it is unchanged.
    case Cond::None:
      if (IfModifiedSince(r, modtime) == Cond::False) {
        NotModified(w);
        return;
      }
      break;
    case Cond::True: break;
  }
  std::string range = r.header.Get("Range");
  if (!range.empty() && IfRange(r, h, modtime) == Cond::False) range.clear();

  const std::uint64_t size = content.Size();
  // A type already set on the response wins, then the extension, and last a guess from up to 512
  // leading bytes. A failed read is treated as empty content here.
  if (!h.Has("Content-Type")) {
    std::string_view ext = TypeByExtension(name);
    if (!ext.empty()) {
      h.Set("Content-Type", ext);
    } else {
      char head[512];
      auto n = content.ReadAt(0, head);
      h.Set("Content-Type", DetectContentType(std::string_view(head, n ? *n : 0)));
    }
  }

  int status = 200;
  std::uint64_t offset = 0, send = size;
  auto parsed = ParseRanges(range, size);
  if (auto* err = std::get_if<RangeError>(&parsed)) {
    // Compares against the text of kNoOverlap in ParseRanges, so the two strings must be changed
    // together. The field tells the client the real size, which a merely malformed header doesn't
    // call for.
    if (std::string_view(err->text) == "invalid range: failed to overlap")
      h.Set("Content-Range", fmt::format("bytes */{}", size));
    TextError(w, err->text, 416);
    return;
  }
  auto& ranges = std::get<std::vector<Range>>(parsed);
  // More parts than a reader of several ranges needs, or parts that with
  // their headers come to more than the content holds, are answered with the
  // content once, so that no request makes the answer larger than the file.
  if (ranges.size() > kMaxRanges) ranges.clear();
  h.Set("Accept-Ranges", "bytes");
  if (ranges.size() > 1) {
    if (ServeRanges(w, r, size, ranges, file)) return;
    ranges.clear();
  }
  // Start 100 and length 50 of 1000 give status 206, "bytes 100-149/1000" and a Content-Length of
  // 50.
  if (ranges.size() == 1) {
    status = 206;
    offset = ranges[0].start;
    send = ranges[0].length;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + send - 1, size));
  }
  if (status == 206 || !h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(send));
  w.WriteHeader(status);
  // HEAD gets the same status and header as GET would, but no body.
  if (r.method == "HEAD") return;
  (void)w.WriteFile(std::move(file), offset, send);
}

}  // namespace velmo::http
