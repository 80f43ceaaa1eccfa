// Draws the pages of a drawing record as a PDF file written here. Nothing is
// measured: each glyph stands where the layout put it (advances, kerning and
// tracking from the same fonts), images are embedded as their JPEG bytes,
// emoji as pictures with a soft mask, and links as link annotations.
//
// Each face the document uses is embedded once, as a composite font: a
// Type0 font with the Identity-H encoding over a CIDFontType2 font whose
// character ids are the font's own glyph numbers, carrying a cut-down copy
// of the TrueType file (only the glyphs drawn keep their outlines) and a
// ToUnicode map from each glyph to the character it was drawn for. A glyph
// drawn for a second, different character (the missing-glyph shape stands
// for every character the font lacks) carries that character as the
// marked content's ActualText instead.
#include "notepdf/engine/draw.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "notepdf/engine/truetype.hpp"
#include "notepdf/internal.hpp"
#include "pdfthumb/engine.hpp"

namespace velmo::notepdf {

namespace {

// Content coordinates to PDF user space (origin at the bottom-left corner,
// y upward).
constexpr double X(double x) { return kLeft + x; }
constexpr double Y(double y) { return kPageH - kTop - y; }

// A number as PDF writes it: at most four decimals, no exponent.
void num(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[48];
  auto end = fmt::format_to_n(buf, sizeof buf - 1, "{:.4f}", v).out;
  std::string_view s(buf, std::size_t(end - buf));
  while (s.ends_with('0')) s.remove_suffix(1);
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s == "-0" || s.empty()) s = "0";
  out += s;
}

std::string nums(std::initializer_list<double> vs) {
  std::string out;
  for (double v : vs) {
    if (!out.empty()) out += ' ';
    num(out, v);
  }
  return out;
}

Result<std::string> deflate(std::string_view in) {
  uLongf n = compressBound(uLong(in.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return Fail("zlib can't compress");
  out.resize(n);
  return out;
}

// A PDF literal string: parentheses and backslash escaped, bytes outside
// printable ASCII as octal escapes.
std::string literal(std::string_view s) {
  std::string out = "(";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '(' || c == ')' || c == '\\') out += '\\', out += char(c);
    else if (c < 0x20 || c >= 0x7F) out += fmt::format("\\{:03o}", c);
    else out += char(c);
  }
  return out + ")";
}

void utf16Hex(std::string& out, char32_t r) {
  if (r >= 0x10000) {
    std::uint32_t v = std::uint32_t(r) - 0x10000;
    out += fmt::format("{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
  } else {
    out += fmt::format("{:04X}", std::uint32_t(r));
  }
}

// The file: numbered objects, then the cross-reference table.
class file {
 public:
  file() { out_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"; }
  int alloc() {
    offsets_.push_back(0);
    return int(offsets_.size());
  }
  void object(int id, std::string_view body) {
    offsets_[std::size_t(id - 1)] = out_.size();
    out_ += fmt::format("{} 0 obj\n", id);
    out_ += body;
    out_ += "\nendobj\n";
  }
  // A stream, compressed; extra holds more dictionary entries.
  Status stream(int id, std::string_view data, std::string_view extra = {}) {
    std::string z = TRY(deflate(data));
    raw(id, z, fmt::format("/Filter /FlateDecode{}{}", extra.empty() ? "" : " ", extra));
    return {};
  }
  // A stream written as it is (already encoded as its entries say).
  void raw(int id, std::string_view data, std::string_view entries) {
    offsets_[std::size_t(id - 1)] = out_.size();
    out_ += fmt::format("{} 0 obj\n<< /Length {} {} >>\nstream\n", id, data.size(), entries);
    out_ += data;
    out_ += "\nendstream\nendobj\n";
  }
  std::string finish(int root) {
    std::size_t xref = out_.size();
    out_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size() + 1);
    for (std::size_t off : offsets_) out_ += fmt::format("{:010} 00000 n \n", off);
    out_ += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", offsets_.size() + 1, root, xref);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::vector<std::size_t> offsets_;
};

// The size and colours of a JPEG, from its frame header.
struct jpegInfo {
  int width = 0, height = 0, components = 0, bits = 0;
};
std::optional<jpegInfo> readJpeg(std::string_view j) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(j[i]); };
  if (j.size() < 4 || b(0) != 0xFF || b(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= j.size()) {
    if (b(i) != 0xFF) return std::nullopt;
    unsigned m = b(i + 1);
    if (m == 0xFF) {
      i++;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    std::size_t len = std::size_t(b(i + 2)) << 8 | b(i + 3);
    if (len < 2 || i + 2 + len > j.size()) return std::nullopt;
    bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 8) return std::nullopt;
      jpegInfo info{int(b(i + 7)) << 8 | b(i + 8), int(b(i + 5)) << 8 | b(i + 6), b(i + 9), b(i + 4)};
      if (info.width <= 0 || info.height <= 0 || info.bits != 8 ||
          (info.components != 1 && info.components != 3 && info.components != 4))
        return std::nullopt;
      return info;
    }
    i += 2 + len;
  }
  return std::nullopt;
}

class pdf {
 public:
  pdf(const Faces& faces, const drawing& d) : faces_(faces), d_(d) {}

  Result<std::string> render() {
    int catalog = f_.alloc();
    pagesID_ = f_.alloc();
    resources_ = f_.alloc();
    for (const auto& page : d_.pages) {
      content_.clear();
      annots_.clear();
      for (const op& o : page) TRY(draw(o));
      int id = f_.alloc(), contents = f_.alloc();
      TRY(f_.stream(contents, content_));
      std::string dict = fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {}] /Resources {} 0 R /Contents {} 0 R",
                                     pagesID_, nums({kPageW, kPageH}), resources_, contents);
      if (!annots_.empty()) {
        dict += " /Annots [";
        for (int a : annots_) dict += fmt::format(" {} 0 R", a);
        dict += " ]";
      }
      f_.object(id, dict + " >>");
      kids_.push_back(id);
    }
    std::string kids;
    for (int k : kids_) kids += fmt::format(" {} 0 R", k);
    f_.object(pagesID_, fmt::format("<< /Type /Pages /Kids [{} ] /Count {} >>", kids, kids_.size()));
    std::string fonts, xobjects;
    for (int id = 0; id < kFaces; id++) {
      if (!fonts_[std::size_t(id)]) continue;
      TRY(writeFont(id));
      fonts += fmt::format(" /F{} {} 0 R", id, fonts_[std::size_t(id)]->id);
    }
    for (const auto& [name, obj] : xobjects_) xobjects += fmt::format(" /{} {} 0 R", name, obj);
    f_.object(resources_, fmt::format("<< /Font <<{} >> /XObject <<{} >> >>", fonts, xobjects));
    f_.object(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pagesID_));
    return f_.finish(catalog);
  }

 private:
  // What the document uses of one face.
  struct fontUse {
    int id = 0;  // the Type0 font object
    std::set<std::uint16_t> glyphs;
    std::map<std::uint16_t, char32_t> unicode;  // the character each glyph was first drawn for
  };

  Status draw(const op& o) {
    switch (o.kind) {
      case opText: return text(o);
      case opRect: return rect(o), Status{};
      case opDisc: return disc(o), Status{};
      case opTick: return tick(o), Status{};
      case opImage: return image(o);
      case opLink: return link(o), Status{};
      case opEmoji: return emoji(o);
    }
    return {};
  }

  fontUse& font(int id) {
    auto& u = fonts_[std::size_t(id)];
    if (!u) {
      u = std::make_unique<fontUse>();
      u->id = f_.alloc();
    }
    return *u;
  }

  const trueType* fontFile(int id) { return fontFiles_[std::size_t(id)] ? &*fontFiles_[std::size_t(id)] : nullptr; }

  // The glyph's advance as the font's widths say it, in thousandths of
  // the font size, rounded as written.
  double width(const trueType& t, std::uint16_t g) {
    double w = g < t.advances.size() ? t.advances[g] * 1000.0 / t.unitsPerEm : 0;
    return std::round(w * 1000) / 1000;
  }

  void colour(rgb c, const char* oper) {
    content_ += nums({c.r / 255.0, c.g / 255.0, c.b / 255.0});
    content_ += ' ';
    content_ += oper;
    content_ += '\n';
  }

  // One text op: a single text object whose glyphs are shown by one TJ
  // array, with the layout's kerning and tracking as its adjustments.
  Status text(const op& o) {
    if (o.text.empty()) return {};
    const face& fc = *faces_[std::size_t(o.st.face)];
    if (!fontFiles_[std::size_t(o.st.face)]) {
      auto t = trueType::Parse(fc.data);
      if (!t) return Fail(Errorf("font {}: {}", fc.name, t.error()));
      fontFiles_[std::size_t(o.st.face)] = std::move(*t);
    }
    double size = o.st.size;
    if (!(size > 0)) return {};
    const trueType& tt = *fontFile(o.st.face);
    fontUse& u = font(o.st.face);
    content_ += fmt::format("BT /F{} ", o.st.face);
    num(content_, size);
    content_ += " Tf ";
    colour(o.st.color, "rg");
    content_ += nums({1, 0, o.st.oblique ? kSkew : 0, 1, X(o.x), Y(o.y)});
    content_ += " Tm\n[";
    bool open = false;  // inside a hex string of the array
    auto closeString = [&] {
      if (open) content_ += '>', open = false;
    };
    double layoutPen = o.x, pdfPen = o.x;
    char32_t prev = 0;
    bool first = true;
    for (std::size_t i = 0; i < o.text.size();) {
      char32_t r = nextRune(o.text, i);
      if (!first) layoutPen += fc.kerning(size, prev, r) + o.st.tracking;
      double adjust = std::round((pdfPen - layoutPen) * 1000 / size * 1000) / 1000;
      if (adjust != 0) {
        closeString();
        content_ += ' ';
        num(content_, adjust);
        content_ += ' ';
        pdfPen -= adjust * size / 1000;
      }
      std::uint16_t g = fc.glyph(r);
      u.glyphs.insert(g);
      auto [it, fresh] = u.unicode.emplace(g, r);
      if (!fresh && it->second != r) {
        // Another character already owns this glyph's ToUnicode entry.
        closeString();
        content_ += "] TJ\n/Span << /ActualText <FEFF";
        utf16Hex(content_, r);
        content_ += fmt::format("> >> BDC [<{:04X}>] TJ EMC\n[", g);
      } else {
        if (!open) content_ += '<', open = true;
        content_ += fmt::format("{:04X}", g);
      }
      pdfPen += width(tt, g) * size / 1000;
      layoutPen += fc.advance(r) * size;
      prev = r, first = false;
    }
    closeString();
    content_ += "] TJ ET\n";
    return {};
  }

  Status writeFont(int id) {
    const fontUse& u = *fonts_[std::size_t(id)];
    const face& fc = *faces_[std::size_t(id)];
    const trueType& tt = *fontFile(id);
    // The copy's own character map holds what was drawn with a glyph of
    // the font; the missing-glyph shape maps no character.
    std::set<char32_t> chars;
    for (const auto& [g, r] : u.unicode)
      if (g != 0) chars.insert(r);
    std::string sub = TRY(tt.Subset(u.glyphs, chars));
    // The subset's tag: six capitals from the glyphs it keeps.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint16_t g : u.glyphs) h = (h ^ g) * 1099511628211ull;
    std::string name;
    for (int k = 0; k < 6; k++) name += char('A' + h % 26), h /= 26;
    name += '+';
    name += tt.postScriptName.empty() ? fc.name : tt.postScriptName;
    int cid = f_.alloc(), desc = f_.alloc(), ff = f_.alloc(), tu = f_.alloc();
    TRY(f_.stream(ff, sub, fmt::format("/Length1 {}", sub.size())));
    double k = 1000.0 / tt.unitsPerEm;
    f_.object(desc, fmt::format("<< /Type /FontDescriptor /FontName /{} /Flags {} /FontBBox [{}] /ItalicAngle 0 "
                                "/Ascent {} /Descent {} /CapHeight {} /StemV 80 /FontFile2 {} 0 R >>",
                                name, tt.fixedPitch ? 5 : 4, nums({tt.xMin * k, tt.yMin * k, tt.xMax * k, tt.yMax * k}),
                                nums({tt.ascent * k}), nums({tt.descent * k}), nums({tt.capHeight * k}), ff));
    // Widths of the glyphs drawn, consecutive glyphs in one run.
    std::string w;
    for (auto it = u.glyphs.begin(); it != u.glyphs.end();) {
      std::uint16_t start = *it;
      w += fmt::format(" {} [", start);
      std::uint32_t next = start;
      while (it != u.glyphs.end() && *it == next) {
        w += ' ';
        num(w, width(tt, *it));
        ++it, ++next;
      }
      w += " ]";
    }
    f_.object(cid, fmt::format("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo << /Registry "
                               "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor {} 0 R "
                               "/CIDToGIDMap /Identity /DW {} /W [{} ] >>",
                               name, desc, nums({width(tt, 0)}), w));
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<std::uint16_t, char32_t>> entries(u.unicode.begin(), u.unicode.end());
    for (std::size_t i = 0; i < entries.size(); i += 100) {
      std::size_t n = std::min<std::size_t>(100, entries.size() - i);
      cmap += fmt::format("{} beginbfchar\n", n);
      for (std::size_t j = i; j < i + n; j++) {
        cmap += fmt::format("<{:04X}> <", entries[j].first);
        utf16Hex(cmap, entries[j].second);
        cmap += ">\n";
      }
      cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    TRY(f_.stream(tu, cmap));
    f_.object(u.id, fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H "
                                "/DescendantFonts [{} 0 R] /ToUnicode {} 0 R >>",
                                name, cid, tu));
    return {};
  }

  void paint(const std::optional<rgb>& fill, const std::optional<rgb>& stroke, double strokeW) {
    if (fill) colour(*fill, "rg");
    if (stroke) {
      colour(*stroke, "RG");
      num(content_, strokeW);
      content_ += " w\n";
    }
    content_ += fill && stroke ? "B\n" : fill ? "f\n" : stroke ? "S\n" : "n\n";
  }

  void moveTo(double x, double y) { content_ += nums({x, y}) + " m\n"; }
  void lineTo(double x, double y) { content_ += nums({x, y}) + " l\n"; }
  void curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
    content_ += nums({x1, y1, x2, y2, x3, y3}) + " c\n";
  }

  void rect(const op& o) {
    double L = X(o.x), R = X(o.x + o.w), T = Y(o.y), B = Y(o.y + o.h);
    double r = std::min(o.radius, 0.5 * std::min(o.w, o.h));
    if (r <= 0) {
      content_ += nums({L, B, R - L, T - B}) + " re\n";
    } else {
      double u = 0.4477 * r;
      moveTo(L + r, B);
      lineTo(R - r, B);
      curveTo(R - u, B, R, B + u, R, B + r);
      lineTo(R, T - r);
      curveTo(R, T - u, R - u, T, R - r, T);
      lineTo(L + r, T);
      curveTo(L + u, T, L, T - u, L, T - r);
      lineTo(L, B + r);
      curveTo(L, B + u, L + u, B, L + r, B);
      content_ += "h\n";
    }
    paint(o.fill, o.stroke, o.strokeW);
  }

  void disc(const op& o) {
    double p = o.w / 2, k = 0.5523 * p, cx = X(o.x), cy = Y(o.y);
    moveTo(cx + p, cy);
    curveTo(cx + p, cy + k, cx + k, cy + p, cx, cy + p);
    curveTo(cx - k, cy + p, cx - p, cy + k, cx - p, cy);
    curveTo(cx - p, cy - k, cx - k, cy - p, cx, cy - p);
    curveTo(cx + k, cy - p, cx + p, cy - k, cx + p, cy);
    content_ += "h\n";
    paint(o.fill, o.stroke, o.strokeW);
  }

  void tick(const op& o) {
    double w = o.w;
    moveTo(X(o.x + 0.26 * w), Y(o.y + 0.52 * w));
    lineTo(X(o.x + 0.43 * w), Y(o.y + 0.69 * w));
    lineTo(X(o.x + 0.75 * w), Y(o.y + 0.33 * w));
    paint(std::nullopt, colors::white, 0.13 * w);
  }

  // An image object drawn into the box whose bottom-left corner is (x, y).
  void place(const std::string& name, double x, double y, double w, double h) {
    if (!(w > 0) || !(h > 0)) return;
    content_ += "q " + nums({w, 0, 0, h, x, y}) + " cm /" + name + " Do Q\n";
  }

  Status image(const op& o) {
    auto it = d_.images.find(o.img);
    if (it == d_.images.end() || it->second.JPEG.empty()) return {};
    const Image& img = it->second;
    if (img.Width <= 0 || img.Height <= 0) return {};
    auto found = images_.find(o.img);
    if (found == images_.end()) {
      // The JPEG goes into the file as it is; one that can't be read
      // draws nothing.
      auto info = readJpeg(img.JPEG);
      std::string name;
      if (info) {
        name = fmt::format("I{}", xobjects_.size());
        int id = f_.alloc();
        const char* space = info->components == 1 ? "/DeviceGray" : info->components == 3 ? "/DeviceRGB" : "/DeviceCMYK";
        f_.raw(id, img.JPEG,
               fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} /BitsPerComponent 8 "
                           "/Filter /DCTDecode{}",
                           info->width, info->height, space,
                           info->components == 4 ? " /Decode [1 0 1 0 1 0 1 0]" : ""));
        xobjects_[name] = id;
      }
      found = images_.emplace(o.img, std::move(name)).first;
    }
    if (!found->second.empty()) place(found->second, X(o.x), Y(o.y + o.h), o.w, o.h);
    return {};
  }

  Status emoji(const op& o) {
    const emojiSet* e = emojis();
    if (!e) return {};
    double size = o.st.size, x = o.x + 0.05 * size, side = 1.1 * size;
    for (const auto& p : e->pieces(o.text, [](char32_t) { return false; })) {
      if (p.picture.empty()) continue;
      auto& name = emoji_[p.picture];
      if (name.empty()) {
        auto pic = TRY(e->picture(p.picture));
        if (pic->Empty()) {
          name = "-";  // nothing to draw; it still takes its room
          x += 1.2 * size;
          continue;
        }
        std::string rgbBytes, alpha;
        rgbBytes.reserve(std::size_t(pic->width) * std::size_t(pic->height) * 3);
        alpha.reserve(std::size_t(pic->width) * std::size_t(pic->height));
        bool opaque = true;
        for (int y = 0; y < pic->height; y++) {
          const std::uint8_t* src = pic->Row(y);
          for (int xx = 0; xx < pic->width; xx++, src += 4) {
            rgbBytes.append(reinterpret_cast<const char*>(src), 3);
            alpha += char(src[3]);
            opaque = opaque && src[3] == 255;
          }
        }
        std::string dict = fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /BitsPerComponent 8",
                                       pic->width, pic->height);
        int id = f_.alloc();
        std::string mask;
        if (!opaque) {
          int m = f_.alloc();
          TRY(f_.stream(m, alpha, dict + " /ColorSpace /DeviceGray"));
          mask = fmt::format(" /SMask {} 0 R", m);
        }
        TRY(f_.stream(id, rgbBytes, dict + " /ColorSpace /DeviceRGB" + mask));
        name = fmt::format("I{}", xobjects_.size());
        xobjects_[name] = id;
      }
      if (name != "-") place(name, X(x), Y(o.y + 0.18 * size), side, side);
      x += 1.2 * size;
    }
    return {};
  }

  void link(const op& o) {
    int id = f_.alloc();
    f_.object(id, fmt::format("<< /Type /Annot /Subtype /Link /Rect [{}] /Border [0 0 0] /A << /S /URI /URI {} >> >>",
                              nums({X(o.x), Y(o.y + o.h), X(o.x + o.w), Y(o.y)}), literal(o.uri)));
    annots_.push_back(id);
  }

  const Faces& faces_;
  const drawing& d_;
  file f_;
  int pagesID_ = 0, resources_ = 0;
  std::vector<int> kids_;
  std::string content_;
  std::vector<int> annots_;
  std::array<std::unique_ptr<fontUse>, kFaces> fonts_{};
  std::array<std::optional<trueType>, kFaces> fontFiles_{};
  std::map<std::string, std::string> images_, emoji_;  // image key or picture to its object's name
  std::map<std::string, int> xobjects_;
};

}  // namespace

Result<std::string> Draw(std::string_view record) {
  drawing d = TRY(decodeDrawing(record));
  Faces f = TRY(faces());
  pdf p(f, d);
  return p.render();
}

void RegisterDrawing() {
  pdfthumb::RegisterWork(std::string(kWork),
                         [](pdfthumb::Instance&, std::string_view req) -> Result<std::string> { return Draw(req); });
}

}  // namespace velmo::notepdf
