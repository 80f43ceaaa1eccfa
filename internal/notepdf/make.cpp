// The pipeline: lay the note out, paginate, frame each page, and have the
// PDF worker draw the pages; and the images made ready for it.
#include "notepdf/internal.hpp"
#include "pdfthumb/pdfthumb.hpp"

namespace velmo::notepdf {

Result<std::string> Lay(const Note& n) {
  Faces f = TRY(faces());
  laidOut l = lay(f, n);
  auto pages = paginate(l.items, l.bandH + 28 - 64);
  drawing d;
  int N = int(pages.size());
  // Pagination has to finish first because frame() is given the total N as well as the 1-based
  // page number.
  for (int p = 1; p <= N; p++) {
    d.pages.push_back(pageOps(frame(f, n, l.band, l.bandH, p, N), pages[std::size_t(p - 1)]));
    // Collects just the images the page's ops refer to. An image used twice is stored once, and an
    // id absent from n.Images is skipped without an error.
    for (const op& o : d.pages.back())
      if (o.kind == opImage)
        if (auto it = n.Images.find(o.img); it != n.Images.end()) d.images.emplace(it->first, it->second);
  }
  return encodeDrawing(d);
}

Result<std::string> Make(const Context& ctx, pdfthumb::Renderer& renderer, const Note& n) {
  std::string request = TRY(Lay(n));
  auto pdf = renderer.Run(ctx, kWork, request);
  // Errors from Lay return through TRY without this prefix.
  if (!pdf) return Fail(Errorf("notepdf: {}", pdf.error()));
  return std::move(*pdf);
}

Result<Image> NewImage(const images::RGBA& img) {
  int w = std::max(img.width, 0), h = std::max(img.height, 0);
  images::RGBA out(w, h);
  for (int y = 0; y < h; y++) {
    const std::uint8_t* s = img.Row(y);
    std::uint8_t* d = out.Row(y);
    for (int x = 0; x < w; x++, s += 4, d += 4) {
      unsigned a = s[3];
      // JPEG has no alpha, so straight-alpha colour is blended over white; 127 rounds to nearest.
      // With s=101, a=128: (12928 + 32385 + 127) / 255 = 178, where plain truncation gives 177.
      for (int c = 0; c < 3; c++) d[c] = std::uint8_t((s[c] * a + 255 * (255 - a) + 127) / 255);
      d[3] = 255;
    }
  }
  out.knownOpaque = true;
  Image res;
  res.JPEG = TRY(images::EncodeJPEG(out, 88));
  res.Width = w, res.Height = h;
  return res;
}

}  // namespace velmo::notepdf
