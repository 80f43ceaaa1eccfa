// Image intake: the body streamed to disk and hashed, checked, decoded
// once (a JPEG only as large as its variants need), turned upright, its
// WebP variants written, and the row inserted.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>

#include "api/bodyread.hpp"
#include "api/context.hpp"
#include "api/errors.hpp"
#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "uploads/internal.hpp"
#include "uploads/uploads.hpp"

namespace velmo::uploads {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxPixels = 40'000'000;

// Made once and never destroyed, so the reference stays good even while the program shuts down.
const Error& notAnImage() {
  static const Error& e = *new Error(MakeRefused("must be a JPEG, PNG, WebP or GIF image"));
  return e;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The decoded image and what the row needs of it.
struct Decoded {
  std::string contentType;
  int width = 0, height = 0;
  images::RGBA image;
};

// Translates the decoder's format name so that it can be compared with the sniffed type. An
// unknown format gives an empty string, which matches no accepted image type.
std::string_view formatType(std::string_view format) {
  if (format == "jpeg") return "image/jpeg";
  if (format == "png") return "image/png";
  if (format == "webp") return "image/webp";
  if (format == "gif") return "image/gif";
  return {};
}

// The size of a variant of a picture of width by height (upright).
std::pair<int, int> variantSize(const Variant& v, int width, int height) {
  // A fill variant is a square of side v.w, whatever the picture's shape, and v.h is not used.
  if (v.fill) return {v.w, v.w};
  // The 1.0 keeps small pictures from being enlarged. A 4000 by 3000 picture in a 1000 by 1000 box
  // has scale 0.25 and becomes 1000 by 750. A very thin picture could round to zero on one side,
  // hence the floor of 1 below.
  double scale = std::min({1.0, double(v.w) / width, double(v.h) / height});
  return {std::max(1, int(std::round(width * scale))), std::max(1, int(std::round(height * scale)))};
}

// How large (upright) a decoded picture of width by height must be for
// every variant of the set to be scaled down from at least twice its size;
// the whole picture when any variant needs more.
std::pair<int, int> decodeSizeFor(std::span<const Variant> set, int width, int height) {
  double k = 0;  // the least fraction of the full size that serves every variant
  for (const Variant& v : set) {
    auto [w, h] = variantSize(v, width, height);
    // A fill variant is cut from a centred square, so the shorter side has to supply its pixels.
    // For 4000 by 3000, a 200 square needs 400/3000, about 0.13, and a 1000 by 750 fit needs 0.5;
    // the larger wins and the decode is 2000 by 1500.
    if (v.fill) k = std::max(k, 2.0 * w / std::min(width, height));
    else k = std::max({k, 2.0 * w / width, 2.0 * h / height});
  }
  if (k >= 1) return {width, height};
  // Rounded up, so that rounding doesn't take the decode below twice a variant's size.
  return {int(std::ceil(width * k)), int(std::ceil(height * k))};
}

// Reads an image upright. With a variant set, a JPEG is decoded only as
// large as the variants need (decodeSizeFor), the row's size staying the
// picture's own.
Result<Decoded> readImage(std::FILE* f, std::span<const Variant> set = {}) {
  char head[512];
  // pread leaves the file position alone, so the check has no effect on where later reads start.
  ssize_t n = ::pread(fileno(f), head, sizeof head, 0);
  if (n < 0) return Fail(SysError("read", errno));
  std::string type = images::Sniff(std::string_view(head, std::size_t(n)));
  if (!images::IsImageType(type)) return Fail(notAnImage());
  auto hdr = images::ReadHeader(f);
  // The first bytes and the parsed header must name the same format, and both sides must be
  // positive, since the sizes are divided by further on.
  if (!hdr || formatType(hdr->format) != type || hdr->width <= 0 || hdr->height <= 0) return Fail(notAnImage());
  // Checked on the header, before memory for the pixels is needed: a small file can declare a huge
  // picture. The product is taken in 64 bits because 65,535 by 65,535 would overflow an int.
  if (std::int64_t(hdr->width) * hdr->height > kMaxPixels) return Fail(MakeRefused("must be 40 megapixels or smaller"));
  int orientation = type == "image/jpeg" ? images::JPEGOrientation(f) : 1;
  // Orientations 5 to 8 include a quarter turn, so the stored width is the upright height. A 4000
  // by 3000 JPEG with orientation 6 is recorded as 3000 by 4000.
  bool swap = orientation >= 5 && orientation <= 8;
  int width = swap ? hdr->height : hdr->width, height = swap ? hdr->width : hdr->height;
  Result<images::RGBA> img = Fail("");
  if (set.empty()) {
    img = images::Decode(f, hdr->format);
  } else {
    auto [w, h] = decodeSizeFor(set, width, height);
    // The decoder sees the picture as stored, not yet turned, so the upright size is handed over
    // with its sides exchanged: an upright 1500 by 2000 is asked for as 2000 by 1500.
    img = swap ? images::DecodeAtLeast(f, hdr->format, h, w) : images::DecodeAtLeast(f, hdr->format, w, h);
  }
  if (!img) return Fail(notAnImage());
  // Done after the reduced decode, so only the smaller picture has to be turned.
  if (orientation != 1) *img = images::Orient(std::move(*img), orientation);
  // Every variant asks whether the picture is opaque: look once.
  if (img->Opaque()) img->knownOpaque = true;
  return Decoded{type, width, height, std::move(*img)};
}

// Cuts the largest centred square and scales it to s by s. From 400 by 300 it takes the 300 square
// that starts at x = 50.
images::RGBA fill(const images::RGBA& src, int s) {
  int x0 = 0, y0 = 0, w = src.width, h = src.height;
  if (w > h) x0 = (w - h) / 2, w = h;
  else if (h > w) y0 = (h - w) / 2, h = w;
  return images::Resize(src, x0, y0, w, h, s, s);
}

// Fits the picture into the box; `dec` gives the picture's own size, of
// which src may be a reduced decode.
images::RGBA fit(const images::RGBA& src, const Decoded& dec, const Variant& v) {
  // Worked out from the picture's own size rather than from src, so a reduced decode can't shift
  // the rounding of a variant's size.
  auto [w, h] = variantSize(v, dec.width, dec.height);
  if (w == src.width && h == src.height) return src;
  return images::Resize(src, 0, 0, src.width, src.height, w, h);
}

Status writeAll(int fd, std::string_view data, const fs::path& p) {
  // write may take only part of the data, so the loop goes on with the rest; an interrupted call
  // is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", p.string(), errno));
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- helpers

Result<Encoded> EncodeVariants(std::FILE* f, std::span<const Variant> set) {
  // Decodes once for the whole set, then encodes each variant on its own thread from that one
  // picture. A refusal of the picture ends the call here, before any thread starts.
  Decoded dec = TRY(readImage(f, set));
  std::vector<std::future<Result<std::string>>> futures;
  for (const auto& v : set)
    futures.push_back(std::async(std::launch::async, [&dec, v] {
      return images::EncodeWebP(v.fill ? fill(dec.image, v.w) : fit(dec.image, dec, v));
    }));
  Encoded out{dec.contentType, dec.width, dec.height, {}};
  // Collected in the order they were started, so webp[i] belongs to set[i]. Store pairs them by
  // index.
  for (auto& f : futures) out.webp.push_back(f.get());
  return out;  // the decoded picture goes here, before anything is written
}

Result<std::size_t> ClientRead(http::Body& body, std::span<char> buf) {
  auto n = body.Read(buf);
  if (n) return *n;
  return Fail(api::BodyReadError(n.error()));
}

Result<Copied> CopyBody(http::Body& body, int fd, const fs::path& path, std::int64_t limit, std::string* head, std::size_t headMax) {
  Copied c;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // Frees the hash context on the early returns that TRY makes below as well as at the end.
  struct Free {
    EVP_MD_CTX* m;
    ~Free() { EVP_MD_CTX_free(m); }
  } freeMd{md};
  std::vector<char> buf(1 << 16);
  while (c.size <= limit) {
    // One byte past the limit is allowed so that callers can tell a full body from one too large.
    // At size == limit a single byte is asked for: none means the body fits, one makes size limit
    // + 1 and ends the loop. The rest of an oversized body is not read.
    std::size_t want = std::size_t(std::min<std::int64_t>(std::int64_t(buf.size()), limit + 1 - c.size));
    auto n = TRY(ClientRead(body, std::span(buf.data(), want)));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    EVP_DigestUpdate(md, chunk.data(), chunk.size());
    if (head && head->size() < headMax) head->append(chunk.substr(0, headMax - head->size()));
    TRY(writeAll(fd, chunk, path));
    c.size += std::int64_t(n);
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, c.digest.data(), &len);
  return c;
}

std::string NewToken() {
  unsigned char b[24];
  RAND_bytes(b, sizeof b);
  return Base64URL(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// Takes one decode slot, waiting until one is free or the context is cancelled. A successful call
// must be matched by one release, which the callers leave to a small guard object.
Status Service::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return decodes_ > 0; })) return Fail(ctx.Err().value_or(ErrCanceled()));
  decodes_--;
  return {};
}

void Service::release() {
  {
    std::lock_guard lock(mu_);
    decodes_++;
  }
  // Notified after the lock is dropped, so the woken thread doesn't have to wait for it at once.
  // One slot came free, so one waiter is enough.
  cv_.notify_one();
}

// ---------------------------------------------------------------- Store

Result<Upload> Service::Store(const Context& ctx, http::Body& body, std::string_view filename, std::int64_t limit,
                              std::span<const std::string_view> extra) {
  std::vector<fs::path> temps;  // removed on every way out
  struct Cleanup {
    std::vector<fs::path>& t;
    ~Cleanup() {
      for (const auto& p : t) ::unlink(p.c_str());
    }
  } cleanup{temps};

  int fd = -1;
  fs::path tmp = TRY(tempFile("upload-", fd));
  temps.push_back(tmp);
  // From here the FILE owns the descriptor. Mode w+ lets the same temporary file be written now
  // and read by the decoder later; fdopen doesn't truncate it.
  FilePtr file(::fdopen(fd, "w+b"));
  if (!file) {
    ::close(fd);
    return Fail(PathError("open", tmp.string(), errno));
  }
  Copied copied = TRY(CopyBody(body, fileno(file.get()), tmp, limit, nullptr, 0));
  if (copied.size == 0) return Fail(MakeRefused("can't be blank"));
  if (copied.size > limit) return Fail(TooLarge(limit));

  // Decode once and write the variants, holding a decode slot.
  std::vector<std::pair<std::string, fs::path>> variants;
  Decoded dec;
  {
    // Taken only once the whole body is on disk, so a slow client doesn't hold a slot while it
    // sends. The enclosing block gives the slot back before the database is written.
    TRY(acquire(ctx));
    struct Slot {
      Service* s;
      ~Slot() { s->release(); }
    } slot{this};
    std::vector<Variant> set(std::begin(kBaseVariants), std::end(kBaseVariants));
    // Adds the extra variants the caller named to the base set; a name that isn't in
    // kExtraVariants adds nothing.
    for (auto name : extra)
      for (const auto& v : kExtraVariants)
        if (v.name == name) set.push_back(v);
    Encoded encoded = TRY(EncodeVariants(file.get(), set));
    dec.contentType = encoded.contentType;
    dec.width = encoded.width;
    dec.height = encoded.height;
    for (std::size_t i = 0; i < set.size(); i++) {
      const Variant& v = set[i];
      auto& webp = encoded.webp[i];
      int vfd = -1;
      fs::path vp = TRY(tempFile("variant-", vfd));
      // Listed before anything is written, so a failure further on still removes the file.
      temps.push_back(vp);
      // One variant that can't be encoded fails the whole save, so no row is inserted with a
      // picture missing. The descriptor is closed either way, and the first error is the one
      // reported.
      Status st = webp ? writeAll(vfd, *webp, vp) : Status(Fail(webp.error()));
      if (::close(vfd) != 0 && st) st = Fail(PathError("close", vp.string(), errno));
      TRY(st);
      variants.emplace_back(std::string(v.name), vp);
    }
  }

  Upload u;
  u.Digest = copied.digest;
  u.Filename = filename.empty() ? "image." + std::string(images::Extension(dec.contentType)) : std::string(filename);
  u.ContentType = dec.contentType;
  u.ByteSize = copied.size;
  u.Width = dec.width;
  u.Height = dec.height;
  // release hands the FILE over so that FilePtr doesn't close it a second time. A failing close
  // can mean bytes that never reached the disk, so it is checked before the row is inserted.
  if (std::fclose(file.release()) != 0) return Fail(PathError("close", tmp.string(), errno));

  TRY(db_->Write(ctx, [&](db::Tx& tx) -> Status {
    bool placedNew = false;
    // Places each file even when an earlier one was new. A placed file has left its temporary
    // path, so Cleanup finds nothing there; one that was already in the store leaves its temporary
    // copy for Cleanup.
    for (const auto& [name, path] : variants) placedNew |= TRY(Place(path, Path(u.Digest, name)));
    placedNew |= TRY(Place(tmp, Path(u.Digest, "original")));
    // Files this save placed new must not outlive a rolled-back insert.
    if (placedNew) {
      Context c = tx.Context();
      // Copied for the hook, together with the context, so that it doesn't refer to this method's
      // locals. removeUnused counts rows first, so files shared with another upload of the same
      // bytes stay.
      uploads::Digest d = u.Digest;
      tx.AfterRollback([this, c, d] {
        if (auto st = removeUnused(std::span(&d, 1)); !st) api::Logger(c).Error("removing a file from a failed save", {{"err", st.error()}});
      });
    }
    // New for each upload: two uploads of the same bytes share their files but not their link.
    u.Token = NewToken();
    u.CreatedAt = tx.Now();
    u.ID = tx.NewID();
    TRY(tx.Exec("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, width, height, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                u.ID, u.Token, db::Blob(u.Digest.data(), u.Digest.size()), u.Filename, u.ContentType, u.ByteSize, u.Width,
                u.Height, u.CreatedAt));
    return {};
  }));
  return u;
}

// Reads the original at full size, since no variant set is given, and holds a decode slot from
// before the file is opened until the picture is returned.
Result<images::RGBA> Service::Decode(const Context& ctx, const Upload& u) {
  TRY(acquire(ctx));
  struct Slot {
    Service* s;
    ~Slot() { s->release(); }
  } slot{this};
  fs::path p = Path(u.Digest, "original");
  FilePtr f(std::fopen(p.c_str(), "rbe"));
  if (!f) {
    // An original that is gone is answered as a refusal of the image; other failures to open keep
    // their system error.
    if (errno == ENOENT) return Fail(notAnImage());
    return Fail(PathError("open", p.string(), errno));
  }
  auto dec = TRY(readImage(f.get()));
  return std::move(dec.image);
}

Result<images::RGBA> Service::Preview(const Upload& u) const {
  auto f = TRY(OpenPreview(u));
  std::vector<std::uint8_t> data(std::size_t(f.size));
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(f.fd, data.data() + got, data.size() - got, off_t(got));
    // The size was taken when the file was opened. An end before that many bytes means it got
    // shorter, which is reported as an I/O error instead of decoding a partly filled buffer.
    if (n <= 0) return Fail(SysError("read", n < 0 ? errno : EIO));
    got += std::size_t(n);
  }
  return images::DecodeWebP(data);
}

// Tells type and upright size from the header without decoding pixels. A failure or an unsuitable
// file gives an empty Inspection rather than an error, and the 40 megapixel limit of readImage
// isn't applied.
Inspection Inspect(std::FILE* f) {
  char head[512];
  ssize_t n = ::pread(fileno(f), head, sizeof head, 0);
  if (n < 0) return {};
  std::string type = images::Sniff(std::string_view(head, std::size_t(n)));
  if (!images::IsImageType(type)) return {};
  auto hdr = images::ReadHeader(f);
  if (!hdr || formatType(hdr->format) != type || hdr->width <= 0 || hdr->height <= 0) return {};
  Inspection out{type, hdr->width, hdr->height, true};
  if (type == "image/jpeg" && images::JPEGOrientation(f) >= 5) std::swap(out.width, out.height);
  return out;
}

// Looks for "ftyp" at bytes 4 to 7 and one of the listed brands at bytes 8 to 11. Only that first
// brand is compared, and a file shorter than 12 bytes is not HEIC.
bool IsHEIC(std::FILE* f) {
  char b[12];
  if (::pread(fileno(f), b, sizeof b, 0) != 12) return false;
  std::string_view s(b, 12);
  if (s.substr(4, 4) != "ftyp") return false;
  for (auto brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
    if (s.substr(8, 4) == brand) return true;
  return false;
}

}  // namespace velmo::uploads
