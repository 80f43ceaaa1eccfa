// The drawing record: the pages' final operations and the images they
// show, as the PDF worker receives them. Numbers are written as their IEEE
// bits, so the worker draws exactly the positions the layout computed.
#include <bit>
#include <cstring>

#include "notepdf/internal.hpp"

namespace velmo::notepdf {

namespace {

// encodeDrawing flattens a drawing into one byte string and decodeDrawing rebuilds it. No field
// names or tags separate the values, so position alone gives them meaning and both functions must
// list the same fields in the same order and width. The writer appends to its string, while the
// reader eats from the front of a view and latches a flag when bytes run out, which lets the
// decoder read straight through and judge the whole record at the end.
constexpr std::string_view kMagic = "VNPDF1";

struct writer {
  std::string s;
  void u32(std::uint32_t v) {
    // Most significant byte first: 258 becomes 00 00 01 02, which reader::u32 shifts back
    // together.
    for (int i = 3; i >= 0; i--) s += char(v >> (i * 8) & 0xff);
  }
  void u8(std::uint8_t v) { s += char(v); }
  void f64(double v) {
    auto b = std::bit_cast<std::uint64_t>(v);
    u32(std::uint32_t(b >> 32));
    u32(std::uint32_t(b));
  }
  void str(std::string_view v) {
    u32(std::uint32_t(v.size()));
    s += v;
  }
  void color(const std::optional<rgb>& c) {
    u8(c ? 1 : 0);
    if (c) u8(c->r), u8(c->g), u8(c->b);
  }
};

struct reader {
  std::string_view s;
  // Never cleared once set. Later reads may still return zeros or leftover bytes, so no value
  // counts until this has been checked.
  bool bad = false;
  std::uint8_t u8() {
    if (s.empty()) return bad = true, 0;
    auto v = static_cast<std::uint8_t>(s[0]);
    s.remove_prefix(1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | u8();
    return v;
  }
  double f64() {
    // Declarators run in order, so the high half is read first, as f64 wrote it.
    std::uint64_t hi = u32(), lo = u32();
    return std::bit_cast<double>(hi << 32 | lo);
  }
  std::string str() {
    std::uint32_t n = u32();
    // The length is checked against what is left before anything is copied, so a damaged length
    // cannot ask for a huge string.
    if (bad || s.size() < n) return bad = true, std::string();
    std::string v(s.substr(0, n));
    s.remove_prefix(n);
    return v;
  }
  std::optional<rgb> color() {
    if (!u8()) return std::nullopt;
    rgb c;
    c.r = u8(), c.g = u8(), c.b = u8();
    return c;
  }
};

}  // namespace

std::string encodeDrawing(const drawing& d) {
  writer w;
  w.s += kMagic;
  w.u32(std::uint32_t(d.images.size()));
  for (const auto& [key, img] : d.images) {
    w.str(key);
    w.u32(std::uint32_t(img.Width));
    w.u32(std::uint32_t(img.Height));
    w.str(img.JPEG);
  }
  w.u32(std::uint32_t(d.pages.size()));
  for (const auto& page : d.pages) {
    w.u32(std::uint32_t(page.size()));
    for (const op& o : page) {
      w.u8(std::uint8_t(o.kind));
      for (double v : {o.x, o.y, o.w, o.h, o.strokeW, o.radius}) w.f64(v);
      w.str(o.text);
      w.color(o.fill);
      w.color(o.stroke);
      w.str(o.img);
      w.str(o.uri);
      const style& st = o.st;
      w.u8(std::uint8_t(st.face));
      w.f64(st.size);
      w.color(st.color);
      // Oblique and underline together give 1 | 4 = 5. The shifts must match the masks in
      // decodeDrawing.
      w.u8(std::uint8_t(st.oblique | st.strike << 1 | st.underline << 2 | st.code << 3 | st.mark << 4 |
                        st.emoji << 5));
      w.f64(st.rise);
      w.f64(st.tracking);
    }
  }
  return std::move(w.s);
}

Result<drawing> decodeDrawing(std::string_view s) {
  if (!s.starts_with(kMagic)) return Fail("notepdf: not a drawing");
  reader r{s.substr(kMagic.size())};
  drawing d;
  std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && !r.bad; i++) {
    std::string key = r.str();
    Image img;
    img.Width = int(r.u32());
    img.Height = int(r.u32());
    img.JPEG = r.str();
    d.images.emplace(std::move(key), std::move(img));
  }
  std::uint32_t pages = r.u32();
  for (std::uint32_t p = 0; p < pages && !r.bad; p++) {
    std::uint32_t count = r.u32();
    std::vector<op> ops;
    // A damaged count ends at the first failed read, and no space is reserved from it beforehand.
    for (std::uint32_t i = 0; i < count && !r.bad; i++) {
      op o;
      o.kind = opKind(r.u8());
      o.x = r.f64(), o.y = r.f64(), o.w = r.f64(), o.h = r.f64(), o.strokeW = r.f64(), o.radius = r.f64();
      o.text = r.str();
      o.fill = r.color();
      o.stroke = r.color();
      o.img = r.str();
      o.uri = r.str();
      o.st.face = r.u8();
      o.st.size = r.f64();
      o.st.color = r.color().value_or(rgb{});
      std::uint8_t flags = r.u8();
      o.st.oblique = flags & 1, o.st.strike = flags & 2, o.st.underline = flags & 4, o.st.code = flags & 8,
      o.st.mark = flags & 16, o.st.emoji = flags & 32;
      o.st.rise = r.f64();
      o.st.tracking = r.f64();
      if (o.st.face < 0 || o.st.face >= kFaces) r.bad = true;
      ops.push_back(std::move(o));
    }
    d.pages.push_back(std::move(ops));
  }
  // Bytes left over after the last page count as damage too.
  if (r.bad || !r.s.empty()) return Fail("notepdf: a damaged drawing");
  return d;
}

}  // namespace velmo::notepdf
