// The emoji set: the carried archive of pictures (a ZIP file) and its key
// list, recognition of emoji sequences in text, and the picture cache.
#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cstdio>

#include "base/embed.hpp"
#include "notepdf/internal.hpp"

// Turns a ZIP archive embedded in the program into a lookup table for emoji, and decodes its
// pictures on demand. emojis() opens the archive on first use and keeps the one shared set; Open
// walks the central directory, files each picture under its name and then parses keys.txt into the
// forms, first characters and longest length. picture() inflates and decodes an entry when it is
// first asked for, and keeps the result under a lock. withoutEmoji uses the same set to reduce
// text to what is left once the pictures are taken out.
VELMO_EMBEDDED_TREE(notepdf_data)

namespace velmo::notepdf {

namespace {

// Does no bounds check, so callers first make sure the bytes are there. The unsigned char casts
// stop bytes from 0x80 up from sign-extending into the upper bits; 34 12 gives 0x1234.
std::uint32_t le16(std::string_view s, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(s[at])) | std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 8;
}
std::uint32_t le32(std::string_view s, std::size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

// size must be the exact unpacked length: the buffer is never grown, so a longer stream fails to
// reach its end and a shorter one fails the total_out check.
Result<std::string> inflateRaw(std::string_view in, std::uint32_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, which is how ZIP stores entries: no zlib header or
  // checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail("zlib can't start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.total_out != size) return Fail("a damaged archive entry");
  return out;
}

}  // namespace

Result<std::unique_ptr<emojiSet>> emojiSet::Open(std::string_view zip) {
  auto set = std::make_unique<emojiSet>();
  // The end of the central directory: its record is the last 22 bytes or
  // more (a comment may follow it).
  if (zip.size() < 22) return Fail("notepdf: emoji: not a ZIP archive");
  std::size_t eocd = std::string_view::npos;
  // Searches backwards from the last place a 22-byte record fits; for 100 bytes, i starts at 78.
  // The comment's length is a 16-bit field, so nothing further back than 22 + 65535 bytes can be
  // the record.
  for (std::size_t i = zip.size() - 22 + 1; i-- > 0 && zip.size() - i <= 22 + 65535;)
    if (le32(zip, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd == std::string_view::npos) return Fail("notepdf: emoji: not a ZIP archive");
  std::size_t count = le16(zip, eocd + 10), at = le32(zip, eocd + 16);
  std::optional<entry> keys;
  for (std::size_t k = 0; k < count; k++) {
    if (at + 46 > zip.size() || le32(zip, at) != 0x02014b50) return Fail("notepdf: emoji: a damaged archive");
    // Sizes come from the central directory, since a local header may leave them zero when the
    // archive was streamed.
    std::uint32_t method = le16(zip, at + 10), csize = le32(zip, at + 20), usize = le32(zip, at + 24);
    std::size_t nlen = le16(zip, at + 28), elen = le16(zip, at + 30), clen = le16(zip, at + 32);
    std::size_t local = le32(zip, at + 42);
    if (at + 46 + nlen > zip.size()) return Fail("notepdf: emoji: a damaged archive");
    std::string name(zip.substr(at + 46, nlen));
    at += 46 + nlen + elen + clen;
    if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50) return Fail("notepdf: emoji: a damaged archive");
    // The local header has its own name and extra lengths, and its extra field can differ from the
    // central one, so the data's start must be worked out from these.
    std::size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
    if (data + csize > zip.size() || (method != 0 && method != 8))
      return Fail("notepdf: emoji: a damaged archive");
    entry e{zip.substr(data, csize), usize, method == 8};
    if (name == "keys.txt") {
      keys = e;
      continue;
    }
    // picture() looks names up without the extension.
    if (name.ends_with(".png")) name.resize(name.size() - 4);
    set->files_[name] = e;
  }
  // Parsed only after the walk, because keys.txt may stand anywhere in the archive.
  if (!keys) return Fail("notepdf: emoji: no keys.txt");
  std::string text(keys->data);
  if (keys->deflated) text = TRY(inflateRaw(keys->data, keys->size));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> f;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      std::size_t s = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      if (i > s) f.push_back(line.substr(s, i - s));
    }
    // Blank lines and lines without exactly three fields are skipped, while a bad key in a
    // three-field line fails the whole set.
    if (f.size() != 3) continue;
    std::string key;
    int n = 0;
    char32_t r0 = 0;
    // The <= lets a trailing dash yield an empty part, which is refused. "1f1e6-1f1fa" gives two
    // characters, with r0 = 0x1F1E6 and n = 2.
    for (std::size_t i = 0; i <= f[0].size();) {
      std::size_t j = f[0].find('-', i);
      if (j == std::string_view::npos) j = f[0].size();
      std::string_view part = f[0].substr(i, j - i);
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
      if (part.empty() || ec != std::errc() || p != part.data() + part.size())
        return Fail(Errorf("notepdf: emoji: bad key {:?}", std::string(f[0])));
      if (n == 0) r0 = char32_t(v);
      appendRune(key, char32_t(v));
      n++;
      i = j + 1;
    }
    set->forms_[key] = emojiForm{std::string(f[1]), f[2] == "unqualified"};
    set->first_[r0] = true;
    // Counted in characters, not in UTF-8 bytes.
    set->longest_ = std::max(set->longest_, n);
  }
  return set;
}

Result<std::shared_ptr<const images::RGBA>> emojiSet::picture(const std::string& name) const {
  // Held through the decoding too, so threads asking for the same picture decode it once.
  std::lock_guard lock(mu_);
  if (auto it = decoded_.find(name); it != decoded_.end()) return it->second;
  auto f = files_.find(name);
  if (f == files_.end()) return Fail(Errorf("notepdf: no emoji picture {}", name));
  std::string bytes(f->second.data);
  if (f->second.deflated) bytes = TRY(inflateRaw(f->second.data, f->second.size));
  // The stream reads straight from bytes, which must outlive it.
  std::FILE* file = ::fmemopen(bytes.data(), bytes.size(), "rb");
  if (!file) return Fail(Errorf("notepdf: emoji picture {}: can't be read", name));
  auto img = images::Decode(file, "png");
  std::fclose(file);
  if (!img) return Fail(img.error());
  auto pic = std::make_shared<const images::RGBA>(std::move(*img));
  // Reached only on success; a failed picture is tried again on the next call.
  decoded_[name] = pic;
  return pic;
}

const emojiSet* emojis() {
  // Initialised once, even with several threads. A missing or damaged archive leaves null for the
  // life of the process, and callers must check for it.
  static const std::unique_ptr<emojiSet> set = []() -> std::unique_ptr<emojiSet> {
    const embed::File* zip = embed::notepdf_data().Find("emoji.zip");
    if (!zip) return nullptr;
    auto s = emojiSet::Open(zip->data);
    return s ? std::move(*s) : nullptr;
  }();
  return set.get();
}

std::string withoutEmoji(const face& f, std::string_view text) {
  std::string s;
  if (const emojiSet* e = emojis()) {
    for (auto& p : e->pieces(text, [&f](char32_t r) { return f.has(r); }))
      s += p.picture.empty() ? withoutSelectors(p.text) : " ";
  } else {
    s = withoutSelectors(text);
  }
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t r = nextRune(s, i);
    if (isWhiteSpace(r)) {
      // Collapses each run of white space to one space and drops leading ones; a trailing one is
      // removed after the loop.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(s, at, i - at);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace velmo::notepdf
