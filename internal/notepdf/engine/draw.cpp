// Draws the pages of a drawing record through cairo's PDF surface. Nothing
// is measured here: each glyph stands where the layout put it (advances,
// kerning and tracking from the same fonts), images are embedded as their
// JPEG bytes, emoji as pictures, and links as link annotations.
#include "notepdf/engine/draw.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>

#include "notepdf/internal.hpp"
#include "pdfthumb/engine.hpp"

namespace velmo::notepdf {

namespace {

// Content coordinates to cairo's page space (origin at the top-left corner,
// y downward).
constexpr double X(double x) { return kLeft + x; }
constexpr double Y(double y) { return kTop + y; }

// One FreeType library for the process: the faces cairo keeps need it.
FT_Library library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  return lib;
}

cairo_status_t writeTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

Error cairoError(cairo_status_t st) { return Errorf("cairo: {}", cairo_status_to_string(st)); }

// A cairo attribute string value: single-quoted, with quote and backslash
// escaped, so a link's address can't add attributes of its own.
std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class pdf {
 public:
  pdf(const Faces& faces, const drawing& d) : faces_(faces), d_(d) {}
  ~pdf() {
    for (auto& [_, s] : images_) cairo_surface_destroy(s);
    for (auto& [_, s] : emoji_) cairo_surface_destroy(s);
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
    for (auto* f : fonts_)
      if (f) cairo_font_face_destroy(f);
  }

  Result<std::string> render() {
    lib_ = library();
    if (!lib_) return Fail("FreeType can't start");
    surface_ = cairo_pdf_surface_create_for_stream(writeTo, &out_, kPageW, kPageH);
    cr_ = cairo_create(surface_);
    if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS) return Fail(cairoError(st));
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr_, fo);
    cairo_font_options_destroy(fo);
    // The link annotations join the document's structure tree; without a
    // structure element around them cairo leaves their parent unwritten.
    cairo_tag_begin(cr_, "Document", "");
    for (const auto& page : d_.pages) {
      for (const op& o : page) TRY(draw(o));
      cairo_show_page(cr_);
      if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS) return Fail(cairoError(st));
    }
    cairo_tag_end(cr_, "Document");
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    if (auto st = cairo_surface_status(surface_); st != CAIRO_STATUS_SUCCESS) return Fail(cairoError(st));
    return std::move(out_);
  }

 private:
  Status draw(const op& o) {
    switch (o.kind) {
      case opText: return text(o);
      case opRect: return rect(o), Status{};
      case opDisc: return disc(o), Status{};
      case opTick: return tick(o), Status{};
      case opImage: return image(o), Status{};
      case opLink: return link(o), Status{};
      case opEmoji: return emoji(o);
    }
    return {};
  }

  Result<cairo_font_face_t*> font(int id) {
    if (fonts_[std::size_t(id)]) return fonts_[std::size_t(id)];
    const face& f = *faces_[std::size_t(id)];
    FT_Face ft = nullptr;
    if (FT_New_Memory_Face(lib_, reinterpret_cast<const FT_Byte*>(f.data.data()), FT_Long(f.data.size()), 0, &ft) != 0)
      return Fail(Errorf("font {} can't be loaded", f.name));
    cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(ft, FT_LOAD_NO_HINTING);
    // cairo may keep the face past this document; it closes it when done.
    static cairo_user_data_key_t key;
    if (cairo_font_face_set_user_data(cf, &key, ft, [](void* p) { FT_Done_Face(static_cast<FT_Face>(p)); }) !=
        CAIRO_STATUS_SUCCESS) {
      FT_Done_Face(ft);
      cairo_font_face_destroy(cf);
      return Fail(Errorf("font {} can't be loaded", f.name));
    }
    if (auto st = cairo_font_face_status(cf); st != CAIRO_STATUS_SUCCESS) return Fail(cairoError(st));
    ft_[std::size_t(id)] = ft;
    fonts_[std::size_t(id)] = cf;
    return cf;
  }

  void source(rgb c) { cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

  // Every glyph at its own position; the text goes along as clusters of one
  // code point per glyph, so the PDF's text reads back as written.
  Status text(const op& o) {
    if (o.text.empty()) return {};
    cairo_font_face_t* cf = TRY(font(o.st.face));
    const face& f = *faces_[std::size_t(o.st.face)];
    FT_Face ft = ft_[std::size_t(o.st.face)];
    double size = o.st.size;
    std::vector<cairo_glyph_t> glyphs;
    std::vector<cairo_text_cluster_t> clusters;
    std::string utf8;
    double pen = o.x;
    char32_t prev = 0;
    for (std::size_t i = 0; i < o.text.size();) {
      char32_t r = nextRune(o.text, i);
      if (!glyphs.empty()) pen += f.kerning(size, prev, r) + o.st.tracking;
      std::size_t before = utf8.size();
      appendRune(utf8, r);
      glyphs.push_back({FT_Get_Char_Index(ft, r), X(pen), Y(o.y)});
      clusters.push_back({int(utf8.size() - before), 1});
      pen += f.advance(r) * size;
      prev = r;
    }
    cairo_set_font_face(cr_, cf);
    cairo_matrix_t m;
    cairo_matrix_init(&m, size, 0, o.st.oblique ? -kSkew * size : 0, size, 0, 0);
    cairo_set_font_matrix(cr_, &m);
    source(o.st.color);
    cairo_show_text_glyphs(cr_, utf8.data(), int(utf8.size()), glyphs.data(), int(glyphs.size()), clusters.data(),
                           int(clusters.size()), cairo_text_cluster_flags_t(0));
    if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS) return Fail(cairoError(st));
    return {};
  }

  void paint(const std::optional<rgb>& fill, const std::optional<rgb>& stroke, double strokeW) {
    if (fill) {
      source(*fill);
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
      cairo_fill_preserve(cr_);
    }
    if (stroke) {
      source(*stroke);
      cairo_set_line_width(cr_, strokeW);
      cairo_stroke_preserve(cr_);
    }
    cairo_new_path(cr_);
  }

  void rect(const op& o) {
    double L = X(o.x), R = X(o.x + o.w), T = Y(o.y), B = Y(o.y + o.h);
    double r = std::min(o.radius, 0.5 * std::min(o.w, o.h));
    if (r <= 0) {
      cairo_rectangle(cr_, L, T, R - L, B - T);
    } else {
      double u = 0.4477 * r;
      cairo_move_to(cr_, L + r, B);
      cairo_line_to(cr_, R - r, B);
      cairo_curve_to(cr_, R - u, B, R, B - u, R, B - r);
      cairo_line_to(cr_, R, T + r);
      cairo_curve_to(cr_, R, T + u, R - u, T, R - r, T);
      cairo_line_to(cr_, L + r, T);
      cairo_curve_to(cr_, L + u, T, L, T + u, L, T + r);
      cairo_line_to(cr_, L, B - r);
      cairo_curve_to(cr_, L, B - u, L + u, B, L + r, B);
      cairo_close_path(cr_);
    }
    paint(o.fill, o.stroke, o.strokeW);
  }

  void disc(const op& o) {
    double p = o.w / 2, k = 0.5523 * p, cx = X(o.x), cy = Y(o.y);
    cairo_move_to(cr_, cx + p, cy);
    cairo_curve_to(cr_, cx + p, cy - k, cx + k, cy - p, cx, cy - p);
    cairo_curve_to(cr_, cx - k, cy - p, cx - p, cy - k, cx - p, cy);
    cairo_curve_to(cr_, cx - p, cy + k, cx - k, cy + p, cx, cy + p);
    cairo_curve_to(cr_, cx + k, cy + p, cx + p, cy + k, cx + p, cy);
    cairo_close_path(cr_);
    paint(o.fill, o.stroke, o.strokeW);
  }

  void tick(const op& o) {
    double w = o.w;
    cairo_move_to(cr_, X(o.x + 0.26 * w), Y(o.y + 0.52 * w));
    cairo_line_to(cr_, X(o.x + 0.43 * w), Y(o.y + 0.69 * w));
    cairo_line_to(cr_, X(o.x + 0.75 * w), Y(o.y + 0.33 * w));
    paint(std::nullopt, colors::white, 0.13 * w);
  }

  // A picture scaled into the box whose top-left corner is (x, y).
  void place(cairo_surface_t* s, int pw, int ph, double x, double y, double w, double h) {
    if (w <= 0 || h <= 0 || pw <= 0 || ph <= 0) return;
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, w / pw, h / ph);
    // Each use is a group of its own around the one image: cairo would
    // name a surface painted twice on a page twice in the page's resources.
    cairo_push_group(cr_);
    cairo_set_source_surface(cr_, s, 0, 0);
    cairo_paint(cr_);
    cairo_pop_group_to_source(cr_);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }

  void image(const op& o) {
    auto it = d_.images.find(o.img);
    if (it == d_.images.end() || it->second.JPEG.empty()) return;
    const Image& img = it->second;
    if (img.Width <= 0 || img.Height <= 0) return;
    auto& s = images_[o.img];
    if (!s) {
      // The JPEG goes into the file as it is; the surface only gives cairo
      // its size.
      s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.Width, img.Height);
      cairo_surface_set_mime_data(s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(img.JPEG.data()),
                                  img.JPEG.size(), nullptr, nullptr);
    }
    place(s, img.Width, img.Height, X(o.x), Y(o.y), o.w, o.h);
  }

  Status emoji(const op& o) {
    const emojiSet* e = emojis();
    if (!e) return {};
    double size = o.st.size, x = o.x + 0.05 * size, side = 1.1 * size;
    for (const auto& p : e->pieces(o.text, [](char32_t) { return false; })) {
      if (p.picture.empty()) continue;
      auto& s = emoji_[p.picture];
      if (!s) {
        auto pic = TRY(e->picture(p.picture));
        s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pic->width, pic->height);
        cairo_surface_flush(s);
        unsigned char* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < pic->height && data; y++) {
          const std::uint8_t* src = pic->Row(y);
          auto* dst = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
          for (int xx = 0; xx < pic->width; xx++, src += 4) {
            std::uint32_t a = src[3];
            auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            dst[xx] = a << 24 | pre(src[0]) << 16 | pre(src[1]) << 8 | pre(src[2]);
          }
        }
        cairo_surface_mark_dirty(s);
      }
      place(s, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), X(x),
            Y(o.y + 0.18 * size) - side, side, side);
      x += 1.2 * size;
    }
    return {};
  }

  void link(const op& o) {
    std::string attrs = fmt::format("uri={} rect=[{} {} {} {}]", quoted(o.uri), X(o.x), Y(o.y), o.w, o.h);
    cairo_tag_begin(cr_, CAIRO_TAG_LINK, attrs.c_str());
    cairo_tag_end(cr_, CAIRO_TAG_LINK);
  }

  const Faces& faces_;
  const drawing& d_;
  std::string out_;
  FT_Library lib_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::array<FT_Face, kFaces> ft_{};
  std::array<cairo_font_face_t*, kFaces> fonts_{};
  std::map<std::string, cairo_surface_t*> images_, emoji_;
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
