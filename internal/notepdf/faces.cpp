// The carried fonts: advances, missing-glyph widths, ascent and descent read
// from the fonts' own tables in font units, and pair kerning from the .kern
// files.
#include <charconv>

#include "base/embed.hpp"
#include "notepdf/internal.hpp"

// Decodes and encodes UTF-8 for the package and turns carried TrueType bytes into lookup tables
// keyed by code point. faces() finds each font and its optional kerning file in the embedded tree,
// and parseFace reads them through a bounds-checked reader into a face. After that face::width and
// face::kerning answer from the tables alone and don't touch the font bytes. Advances, kerning,
// ascent and descent are stored divided by the font's units per em, so a caller multiplies them by
// a point size to get points.
VELMO_EMBEDDED_TREE(notepdf_data)

namespace velmo::notepdf {

// The caller must make sure that i is below s.size(), since s[i] is read at once. A rejected
// sequence moves i by one byte, so a loop over the text still ends and the bytes after it are
// decoded on their own. For example E2 82 AC gives n = 2 and r = 0x2, then 0x82, then 0x20AC.
char32_t nextRune(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) return i++, c;
  // n is the number of continuation bytes that must follow. A stray continuation byte, and 0xC0 or
  // 0xC1, which could only begin overlong forms, give -1.
  int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
  // The last byte needed is s[i + n]. A text that ends in E2 82 therefore gives two U+FFFD, one
  // for each byte.
  if (n < 0 || i + std::size_t(n) >= s.size()) return i++, U'\uFFFD';
  char32_t r = c & (n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07);
  for (int k = 1; k <= n; k++) {
    unsigned d = b(i + std::size_t(k));
    if ((d & 0xC0) != 0x80) return i++, U'\uFFFD';
    r = r << 6 | (d & 0x3F);
  }
  // Rejects overlong forms such as E0 80 80, the surrogates, and values past the end of Unicode.
  // Two-byte forms need no check here because their lead byte starts at 0xC2.
  if ((n == 2 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 3 && (r < 0x10000 || r > 0x10FFFF)))
    return i++, U'\uFFFD';
  i += std::size_t(n) + 1;
  return r;
}

// Writes the shortest form for r. A U+FFFD that nextRune gave for one bad byte takes three bytes
// here, so decoding and encoding again can change a text's length.
void appendRune(std::string& s, char32_t r) {
  if (r < 0x80) {
    s += char(r);
  } else if (r < 0x800) {
    s += char(0xC0 | r >> 6), s += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += char(0xE0 | r >> 12), s += char(0x80 | (r >> 6 & 0x3F)), s += char(0x80 | (r & 0x3F));
  } else {
    s += char(0xF0 | r >> 18), s += char(0x80 | (r >> 12 & 0x3F)), s += char(0x80 | (r >> 6 & 0x3F)),
        s += char(0x80 | (r & 0x3F));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); n++) nextRune(s, i);
  return n;
}

// Copies the source bytes of each kept character instead of encoding it again, so invalid bytes
// pass through unchanged.
std::string withoutSelectors(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t r = nextRune(s, i);
    if ((r < 0xFE00 || r > 0xFE0F) && (r < 0xE0100 || r > 0xE01EF)) out.append(s, at, i - at);
  }
  return out;
}

// Includes the no-break space U+00A0, so code that looks for places to break a line has to exclude
// it itself, as layout::words does.
bool isWhiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// t is the weight of a and must lie in 0 to 1: 1 gives a, 0 gives b. Adding 0.5 rounds to nearest:
// 0xF2 over 0x1A at 0.55 is 133.1 + 11.7 + 0.5, cut to 145.
rgb blend(rgb a, rgb b, double t) {
  auto ch = [t](std::uint8_t x, std::uint8_t y) { return std::uint8_t(double(y) * (1 - t) + double(x) * t + 0.5); };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b)};
}

// The first character sits in the high half, so the pairs (a, b) and (b, a) have different keys.
static std::uint64_t pairKey(char32_t a, char32_t b) { return std::uint64_t(a) << 32 | b; }

// Gives points, usually negative. Below 14 points it is always 0, and layout::lineOps relies on
// that same limit when it joins fragments into one text operation.
double face::kerning(double size, char32_t prev, char32_t r) const {
  if (size < 14 || kern.empty()) return 0;
  auto it = kern.find(pairKey(prev, r));
  return it == kern.end() ? 0 : it->second * size;
}

// The first character has no predecessor and so gets no kerning. Tracking isn't part of a face;
// layout::width adds it.
double face::width(std::string_view text, double size) const {
  double w = 0;
  char32_t prev = 0;
  bool first = true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = nextRune(text, i);
    w += advance(r) * size + (first ? 0 : kerning(size, prev, r));
    prev = r, first = false;
  }
  return w;
}

namespace {

// Big-endian reads from a TrueType file's bytes; a read past the end gives
// 0 and sets bad. The server measures with this reader and maps no font
// library; the PDF worker reads its fonts with HarfBuzz.
struct fontReader {
  std::string_view b;
  // Stays set once a read has failed, so a caller can do many reads and check once at the end.
  bool bad = false;
  std::uint32_t u16(std::size_t at) {
    // Comparing at with the size first keeps the unsigned subtraction from wrapping, and
    // subtracting avoids an overflow in at + 2.
    if (at > b.size() || b.size() - at < 2) return bad = true, 0;
    return std::uint32_t(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
  }
  // The cast through 16 bits restores the sign: 0xFF38 reads as -200.
  std::int32_t i16(std::size_t at) { return std::int16_t(std::uint16_t(u16(at))); }
  std::uint32_t u32(std::size_t at) { return u16(at) << 16 | u16(at + 2); }
  // Where a table starts; nothing when it is missing or runs past the file.
  std::optional<std::size_t> table(std::string_view tag) {
    std::uint32_t n = u16(4);
    for (std::uint32_t i = 0; i < n && !bad; i++) {
      std::size_t rec = 12 + 16 * std::size_t(i);
      if (rec + 16 > b.size()) break;
      if (b.substr(rec, 4) == tag) {
        std::size_t off = u32(rec + 8), len = u32(rec + 12);
        // off is checked first so that b.size() - off can't wrap.
        if (off > b.size() || len > b.size() - off) return std::nullopt;
        return off;
      }
    }
    return std::nullopt;
  }
};

// A whole field as an integer of type T in the base, with an optional sign
// in front ("+41", "-80").
template <class T>
bool parseInt(std::string_view s, int base, T& v) {
  // from_chars takes a minus sign but no plus sign, so the plus is removed here. "+-5" is refused,
  // as it would otherwise be read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Text left over after the number, an empty field and a value too large for T all fail.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The longest line the kerning reader takes, its LF not counted; a longer
// one ends the reading, the pairs before it kept.
constexpr std::size_t kMaxKerningLine = 64 * 1024 - 1;

}  // namespace

// The face keeps a view of data, so those bytes must outlive it; the kerning text is only read
// during the call.
Result<std::unique_ptr<face>> parseFace(std::string name, std::string_view data, std::string_view kern) {
  fontReader t{data};
  auto head = t.table("head"), hhea = t.table("hhea"), maxp = t.table("maxp"), hmtx = t.table("hmtx"),
       cmap = t.table("cmap");
  if (data.size() < 12 || !head || !hhea || !maxp || !hmtx || !cmap) return Fail("not a TrueType font");
  auto out = std::make_unique<face>();
  out->name = std::move(name);
  out->data = data;
  double upem = t.u16(*head + 18);
  // Everything below is divided by upem, so a zero is replaced.
  if (upem <= 0) upem = 1000;
  std::uint32_t metrics = t.u16(*hhea + 34), glyphs = t.u16(*maxp + 4);
  auto advance = [&](std::uint32_t g) -> std::optional<double> {
    if (metrics == 0 || g >= glyphs) return std::nullopt;
    // Glyphs past the last full metrics entry share its advance: with 3 entries, glyph 7 reads
    // entry 2.
    std::uint32_t a = t.u16(*hmtx + 4 * std::size_t(std::min(g, metrics - 1)));
    if (t.bad) return std::nullopt;
    return double(a) / upem;
  };
  out->notdef = advance(0).value_or(0);
  // The horizontal header's ascender and descender, or the typographic
  // ones where the font's OS/2 table asks for them (USE_TYPO_METRICS).
  std::int32_t asc = t.i16(*hhea + 4), desc = t.i16(*hhea + 6);
  if (auto os2 = t.table("OS/2"); os2 && (t.u16(*os2 + 62) & 0x80) != 0 && !t.bad)
    asc = t.i16(*os2 + 68), desc = t.i16(*os2 + 70);
  if (t.bad || (asc == 0 && desc == 0)) return Fail("the font has no ascent or descent");
  out->ascent = asc / upem;
  // The sign is turned so that descent is a positive depth, and ascent + descent is the height of
  // the text.
  out->descent = -desc / upem;
  auto set = [&](std::uint32_t c, std::uint32_t g) {
    // A character mapped to glyph 0 is left out of both maps, so has() is false for it and
    // advance() falls back to notdef.
    if (c < 0x20 || c > 0xFFFF || g == 0) return;
    if (auto a = advance(g)) out->adv[char32_t(c)] = *a, out->glyphs[char32_t(c)] = std::uint16_t(g);
  };
  // The Unicode character map: format 12 (full range) when there is one,
  // else format 4 (the Basic Multilingual Plane).
  std::optional<std::size_t> sub4, sub12;
  std::uint32_t n = t.u16(*cmap + 2);
  for (std::uint32_t i = 0; i < n && !t.bad; i++) {
    std::size_t rec = *cmap + 4 + 8 * std::size_t(i);
    std::uint32_t pid = t.u16(rec), eid = t.u16(rec + 2);
    std::size_t off = *cmap + t.u32(rec + 4);
    std::uint32_t format = t.u16(off);
    bool unicode = pid == 0 || (pid == 3 && (eid == 1 || eid == 10));
    if (!unicode) continue;
    if (format == 12 && !sub12) sub12 = off;
    if (format == 4 && !sub4) sub4 = off;
  }
  if (sub12) {
    std::uint32_t groups = t.u32(*sub12 + 12);
    for (std::uint32_t i = 0; i < groups && !t.bad; i++) {
      std::size_t g = *sub12 + 16 + 12 * std::size_t(i);
      // The cap at 0xFFFF also bounds the loop: with a last of 0xFFFFFFFF, c would wrap round and
      // never pass it.
      std::uint32_t first = t.u32(g), last = std::min<std::uint32_t>(t.u32(g + 4), 0xFFFF), glyph = t.u32(g + 8);
      // The loop may start later than the group does, but the glyph is still counted from first: a
      // group from 0x10 with glyph 5 gives 0x20 glyph 5 + 16 = 21.
      for (std::uint32_t c = std::max<std::uint32_t>(first, 0x20); c <= last && !t.bad; c++) set(c, glyph + (c - first));
    }
  } else if (sub4) {
    std::size_t s = *sub4;
    std::uint32_t segs = t.u16(s + 6) / 2;
    // Four parallel arrays with one entry per segment; the extra 2 skips a padding word after the
    // end codes.
    std::size_t ends = s + 14, starts = ends + 2 * std::size_t(segs) + 2, deltas = starts + 2 * std::size_t(segs),
                ranges = deltas + 2 * std::size_t(segs);
    for (std::uint32_t i = 0; i < segs && !t.bad; i++) {
      std::uint32_t last = t.u16(ends + 2 * i), first = t.u16(starts + 2 * i), delta = t.u16(deltas + 2 * i);
      std::size_t rangeAt = ranges + 2 * std::size_t(i);
      std::uint32_t range = t.u16(rangeAt);
      for (std::uint32_t c = std::max<std::uint32_t>(first, 0x20); c <= last && c <= 0xFFFF && !t.bad; c++) {
        std::uint32_t g;
        if (range == 0) {
          // The delta works modulo 65536: character 65 with delta 65508 is 65573, which becomes
          // glyph 37.
          g = (c + delta) & 0xFFFF;
        } else {
          // The range offset counts from the place of the range word itself. With rangeAt 100,
          // range 8 and c three past first, the glyph is read at 114; a 0 there means no glyph, so
          // the delta isn't added.
          g = t.u16(rangeAt + range + 2 * std::size_t(c - first));
          if (g != 0) g = (g + delta) & 0xFFFF;
        }
        set(c, g);
      }
    }
  }
  if (t.bad) return Fail("a damaged character map");
  std::size_t pos = 0;
  while (pos < kern.size()) {
    std::size_t end = kern.find('\n', pos);
    if (end == std::string_view::npos) end = kern.size();
    std::string_view line = kern.substr(pos, end - pos);
    if (line.size() > kMaxKerningLine) break;
    pos = end + 1;
    std::string_view fields[4];
    int n = 0;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                 line[i] == '\f'))
        i++;
      std::size_t s = i;
      while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                  line[i] == '\f'))
        i++;
      if (i > s) {
        // n goes on counting past the array, so a line of five fields isn't taken for a shorter
        // one.
        if (n < 4) fields[n] = line.substr(s, i - s);
        n++;
      }
    }
    // Lines without exactly three fields are skipped, while three fields that don't parse fail the
    // whole face.
    if (n != 3) continue;
    std::int32_t l = 0, r = 0;
    std::int64_t v = 0;
    if (!parseInt(fields[0], 16, l) || !parseInt(fields[1], 16, r) || !parseInt(fields[2], 10, v))
      return Fail(Errorf("bad kerning line {:?}", std::string(line)));
    // A later line for the same pair replaces the earlier one. "41 56 -80" at 1000 units per em
    // stores -0.08, which is -1.92 points at size 24.
    out->kern[pairKey(char32_t(l), char32_t(r))] = double(v) / upem;
  }
  return out;
}

Result<Faces> faces() {
  // A static local is initialised once, even with several threads calling; a failure is kept as
  // well and returned to later callers.
  static const Result<Faces> loaded = []() -> Result<Faces> {
    // Faces holds plain pointers, so the faces are owned here for the life of the process.
    static std::vector<std::unique_ptr<face>> owned;
    Faces out;
    // The order must match faceID, whose values index the resulting vector.
    for (const char* name : {"bricolage-body", "bricolage-bold", "bricolage-title", "hanken", "mono"}) {
      const auto& tree = embed::notepdf_data();
      const embed::File* ttf = tree.Find(std::string("fonts/") + name + ".ttf");
      if (!ttf) return Fail(Errorf("notepdf: font {}: {}", name, "not carried"));
      const embed::File* kern = tree.Find(std::string("fonts/") + name + ".kern");
      auto f = parseFace(name, ttf->data, kern ? kern->data : std::string_view());
      if (!f) return Fail(Errorf("notepdf: font {}: {}", name, f.error()));
      // Taking the pointer before the move is fine, as moving a unique_ptr doesn't move the face
      // it owns.
      out.push_back(f->get());
      owned.push_back(std::move(*f));
    }
    return out;
  }();
  return loaded;
}

}  // namespace velmo::notepdf
