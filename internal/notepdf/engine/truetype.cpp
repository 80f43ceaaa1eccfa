// A TrueType font's metrics and its cut-down copy, through HarfBuzz and its
// subsetter.
#include "notepdf/engine/truetype.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <array>
#include <memory>

namespace velmo::notepdf {

namespace {

struct blobFree {
  void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
};
struct faceFree {
  void operator()(hb_face_t* f) const { hb_face_destroy(f); }
};
struct fontFree {
  void operator()(hb_font_t* f) const { hb_font_destroy(f); }
};
struct inputFree {
  void operator()(hb_subset_input_t* i) const { hb_subset_input_destroy(i); }
};
using blobPtr = std::unique_ptr<hb_blob_t, blobFree>;
using facePtr = std::unique_ptr<hb_face_t, faceFree>;

// The font's first face, over its bytes as they are (not copied).
facePtr openFace(std::string_view data) {
  blobPtr blob(hb_blob_create_or_fail(data.data(), unsigned(data.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  if (!blob) return nullptr;
  return facePtr(hb_face_create(blob.get(), 0));
}

constexpr hb_tag_t tag(const char (&s)[5]) { return HB_TAG(s[0], s[1], s[2], s[3]); }

// The tables the font has.
std::vector<hb_tag_t> tables(hb_face_t* face) {
  std::vector<hb_tag_t> out(hb_face_get_table_tags(face, 0, nullptr, nullptr));
  unsigned n = unsigned(out.size());
  hb_face_get_table_tags(face, 0, &n, out.data());
  out.resize(n);
  return out;
}

// What a PDF reader draws a CIDFontType2 font's glyphs with, and the small
// tables stricter readers look for.
constexpr std::array kKept = {tag("head"), tag("hhea"), tag("maxp"), tag("hmtx"), tag("loca"), tag("glyf"), tag("cvt "),
                              tag("fpgm"), tag("prep"), tag("cmap"), tag("OS/2"), tag("post"), tag("name")};

// A big-endian field of a table HarfBuzz has checked; 0 past its end.
std::uint32_t field(hb_blob_t* table, unsigned at, unsigned bytes) {
  unsigned n = 0;
  const char* p = hb_blob_get_data(table, &n);
  if (!p || at + bytes > n) return 0;
  std::uint32_t v = 0;
  for (unsigned k = 0; k < bytes; k++) v = v << 8 | static_cast<unsigned char>(p[at + k]);
  return v;
}
std::int32_t i16(hb_blob_t* table, unsigned at) { return std::int16_t(std::uint16_t(field(table, at, 2))); }

std::string cleanName(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c > 0x20 && c < 0x7F && std::string_view("()<>[]{}/%#").find(c) == std::string_view::npos) out += c;
  return out;
}

}  // namespace

Result<trueType> trueType::Parse(std::string_view data) {
  facePtr face = openFace(data);
  if (!face) return Fail("not a font");
  auto have = tables(face.get());
  for (hb_tag_t t : {tag("head"), tag("hhea"), tag("maxp"), tag("hmtx"), tag("loca"), tag("glyf")})
    if (std::find(have.begin(), have.end(), t) == have.end()) return Fail("not a TrueType font with outlines");
  blobPtr head(hb_face_reference_table(face.get(), tag("head")));
  if (hb_blob_get_length(head.get()) < 54) return Fail("damaged font header");  // what HarfBuzz can't read is empty
  trueType f;
  f.data = data;
  f.unitsPerEm = hb_face_get_upem(face.get());
  f.xMin = i16(head.get(), 36), f.yMin = i16(head.get(), 38), f.xMax = i16(head.get(), 40), f.yMax = i16(head.get(), 42);
  unsigned glyphs = hb_face_get_glyph_count(face.get());
  if (glyphs == 0 || glyphs > 0xFFFF) return Fail("damaged font header");
  f.numGlyphs = std::uint16_t(glyphs);

  // An unscaled font: positions and advances in font units.
  std::unique_ptr<hb_font_t, fontFree> font(hb_font_create(face.get()));
  hb_position_t asc = 0, desc = 0, cap = 0;
  hb_ot_metrics_get_position(font.get(), HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &asc);
  hb_ot_metrics_get_position(font.get(), HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &desc);
  f.ascent = asc, f.descent = desc;
  f.capHeight = hb_ot_metrics_get_position(font.get(), HB_OT_METRICS_TAG_CAP_HEIGHT, &cap) ? cap : f.ascent;
  f.advances.resize(glyphs);
  for (unsigned g = 0; g < glyphs; g++) f.advances[g] = std::uint16_t(hb_font_get_glyph_h_advance(font.get(), g));

  // isFixedPitch, which HarfBuzz reads but doesn't tell.
  blobPtr post(hb_face_reference_table(face.get(), tag("post")));
  f.fixedPitch = field(post.get(), 12, 4) != 0;

  unsigned len = hb_ot_name_get_utf8(face.get(), HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, nullptr, nullptr);
  std::string name(len + 1, '\0');
  unsigned size = len + 1;
  hb_ot_name_get_utf8(face.get(), HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &size, name.data());
  name.resize(size);
  f.postScriptName = cleanName(name);
  return f;
}

Result<std::string> trueType::Subset(const std::set<std::uint16_t>& glyphs, const std::set<char32_t>& chars) const {
  facePtr face = openFace(data);
  std::unique_ptr<hb_subset_input_t, inputFree> in(hb_subset_input_create_or_fail());
  if (!face || !in) return Fail("out of memory for the font's copy");
  hb_set_t* keep = hb_subset_input_glyph_set(in.get());
  hb_set_add(keep, 0);
  for (std::uint16_t g : glyphs) hb_set_add(keep, g);
  hb_set_t* unicodes = hb_subset_input_unicode_set(in.get());
  for (char32_t c : chars) hb_set_add(unicodes, c);
  hb_set_t* drop = hb_subset_input_set(in.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
  hb_set_clear(drop);
  for (hb_tag_t t : tables(face.get()))
    if (std::find(kKept.begin(), kKept.end(), t) == kKept.end()) hb_set_add(drop, t);
  // Same glyph numbers, as the document's character ids are; glyph 0 keeps
  // its outline, which stands for every character the font lacks.
  hb_subset_input_set_flags(in.get(), HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
  facePtr out(hb_subset_or_fail(face.get(), in.get()));
  if (!out) return Fail("HarfBuzz can't cut the font down");
  blobPtr blob(hb_face_reference_blob(out.get()));
  unsigned n = 0;
  const char* p = hb_blob_get_data(blob.get(), &n);
  if (!p || n == 0) return Fail("HarfBuzz can't cut the font down");
  return std::string(p, n);
}

}  // namespace velmo::notepdf
