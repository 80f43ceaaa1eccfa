// Preparing a picture for recognition: grey over white, inverted when
// dark, straightened, scaled to a good glyph height within a pixel budget.
#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>

#include "ocr/ocr.hpp"

namespace velmo::ocr {

namespace {

constexpr double kBudget = 12'000'000;

// The bilinear sample of a compact grey picture at (x, y) in pixel-centre
// coordinates, clamped at the edges.
double sample(const Gray& g, double x, double y) {
  int w = g.Width(), h = g.Height();
  x = std::clamp(x, 0.0, double(w - 1));
  y = std::clamp(y, 0.0, double(h - 1));
  int x0 = int(x), y0 = int(y);
  int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  double fx = x - x0, fy = y - y0;
  auto at = [&](int xx, int yy) { return double(g.pix[std::size_t(yy) * std::size_t(g.stride) + std::size_t(xx)]); };
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

// Each new pixel takes one sample at the centre of its area, not an average: at half size pixel 0
// reads at 0.5, midway between the old 0 and 1. The final 0.5 rounds.
Gray downscale(const Gray& g, int w, int h) {
  Gray out(w, h);
  double sx = double(g.Width()) / w, sy = double(g.Height()) / h;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      out.pix[std::size_t(y) * std::size_t(w) + std::size_t(x)] = std::uint8_t(sample(g, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5) + 0.5);
  return out;
}

// Writes at each place the maximum within r places on both sides. An index enters and leaves the
// queue at most once, so the time doesn't grow with r. For 3, 1, 2 and an r of 1 the result is 3,
// 3, 2. The arrays in and out must be separate, as later windows look back at earlier input.
void slidingMax(const std::uint8_t* in, std::uint8_t* out, int n, std::ptrdiff_t step, int r) {
  std::deque<int> q;  // indices with decreasing values
  int next = 0;
  for (int i = 0; i < n; i++) {
    int hi = std::min(n - 1, i + r);
    for (; next <= hi; next++) {
      while (!q.empty() && in[q.back() * step] <= in[next * step]) q.pop_back();
      q.push_back(next);
    }
    while (q.front() < i - r) q.pop_front();
    out[i * step] = in[q.front() * step];
  }
}

// Maxima along the rows and then down the columns of that result equal the maximum over a whole
// square, 31 by 31 for an r of 15.
Gray maxFilter(const Gray& g, int r) {
  int w = g.Width(), h = g.Height();
  Gray rows(w, h), out(w, h);
  for (int y = 0; y < h; y++) slidingMax(g.pix.data() + std::size_t(y) * std::size_t(w), rows.pix.data() + std::size_t(y) * std::size_t(w), w, 1, r);
  for (int x = 0; x < w; x++) slidingMax(rows.pix.data() + x, out.pix.data() + x, h, w, r);
  return out;
}

}  // namespace

Gray Compact(const Gray& g) {
  int w = g.Width(), h = g.Height();
  if (g.stride == w && g.minX == 0 && g.minY == 0 && g.pix.size() == std::size_t(w) * std::size_t(h)) return g;
  Gray out(std::max(w, 0), std::max(h, 0));
  for (int y = 0; y < h; y++) {
    std::size_t off = std::size_t(y) * std::size_t(g.stride);
    if (off >= g.pix.size()) break;
    std::size_t n = std::min<std::size_t>(std::size_t(w), g.pix.size() - off);
    std::copy_n(g.pix.begin() + std::ptrdiff_t(off), n, out.pix.begin() + std::ptrdiff_t(std::size_t(y) * std::size_t(w)));
  }
  return out;
}

Gray Greyed(const images::RGBA& img) {
  Gray out(img.width, img.height);
  for (std::size_t i = 0, n = std::size_t(img.width) * std::size_t(img.height); i < n; i++) {
    const std::uint8_t* p = img.pix.data() + i * 4;
    // The factor 0x101 spreads 0 to 255 over 0 to 65535. The largest product below, 65535 times
    // 65535, still fits in 32 bits.
    std::uint32_t a = p[3] * 0x101u;
    std::uint32_t c[3];
    for (int k = 0; k < 3; k++) {
      std::uint32_t s = p[k] * 0x101u * a / 0xffff;  // premultiplied, 16 bits
      c[k] = s + 0xffff * (0xffff - a) / 0xffff;       // over opaque white
    }
    // The weights add up to 65536, so white, 65535 in 16 bits, comes out as 255 after the shift by
    // 24.
    out.pix[i] = std::uint8_t((19595 * c[0] + 38470 * c[1] + 7471 * c[2] + (1u << 15)) >> 24);
  }
  return out;
}

// Tries the splits of the histogram and keeps the one with the greatest variance between the two
// sides. The result is one above the dark side's highest value, so callers take pixels below it as
// ink: a picture of 0 and 255 gives 1.
std::uint8_t Otsu(const Gray& g) {
  std::uint64_t hist[256] = {};
  for (int y = g.minY; y < g.maxY; y++)
    for (int x = g.minX; x < g.maxX; x++) hist[g.At(x, y)]++;
  double N = 0, S = 0;
  for (int v = 0; v < 256; v++) N += double(hist[v]), S += double(v) * double(hist[v]);
  double B = 0, SB = 0, best = 0;
  int winner = 0;
  for (int v = 0; v < 256; v++) {
    B += double(hist[v]);
    SB += double(v) * double(hist[v]);
    if (B == 0) continue;
    if (B == N) break;
    double m1 = SB / B, m2 = (S - SB) / (N - B);
    double score = B * (N - B) * (m1 - m2) * (m1 - m2);
    if (score > best) best = score, winner = v;
  }
  return std::uint8_t(winner + 1);
}

// Finds the tilt in degrees, positive when lines fall to the right, by counting ink along slanted
// rows at many angles, on a copy of at most 1000 pixels a side.
double Skew(const Gray& g) {
  int w = g.Width(), h = g.Height();
  double e = std::min(1.0, 1000.0 / std::max(w, h));
  Gray small = downscale(Compact(g), std::max(1, int(w * e)), std::max(1, int(h * e)));
  std::uint8_t t = Otsu(small);
  std::vector<std::pair<int, int>> ink;
  for (int y = 0; y < small.Height(); y++)
    for (int x = 0; x < small.Width(); x++)
      if (small.pix[std::size_t(y) * std::size_t(small.stride) + std::size_t(x)] < t) ink.emplace_back(x, y);
  if (ink.empty()) return 0;
  int D = int(std::sqrt(double(small.Width()) * small.Width() + double(small.Height()) * small.Height()));
  std::vector<std::int64_t> bins(std::size_t(2 * D + 4));
  auto score = [&](double deg) {
    std::fill(bins.begin(), bins.end(), 0);
    double a = std::numbers::pi * deg / 180, c = std::cos(a), s = std::sin(a);
    for (auto [x, y] : ink) {
      std::int64_t b = std::int64_t(std::trunc(y * c - x * s)) + D + 2;
      if (b >= 0 && b < std::int64_t(bins.size())) bins[std::size_t(b)]++;
    }
    // Squares favour ink gathered in few rows: ten points in one bin score 100, spread over ten
    // bins they score 10.
    double sum = 0;
    for (auto n : bins) sum += double(n) * double(n);
    return sum;
  };
  double upright = score(0), best = upright, angle = 0;
  for (double u = -15; u <= 15 + 1e-9; u += 0.5) {
    double sc = score(u);
    if (sc > best) best = sc, angle = u;
  }
  double c = angle;
  for (double u = -0.5; u <= 0.5 + 1e-9; u += 0.1) {
    double sc = score(c + u);
    if (sc > best) best = sc, angle = c + u;
  }
  // A gain under 5 per cent or a tilt under 0.2 degrees counts as upright, and Prepare then skips
  // the rotation and its resampling.
  if (best >= 1.05 * upright && std::fabs(angle) >= 0.2) return angle;
  return 0;
}

Gray Rotate(const Gray& gIn, double degrees) {
  Gray g = Compact(gIn);
  int w = g.Width(), h = g.Height();
  Gray out(w, h, 255);
  out.minX = gIn.minX, out.minY = gIn.minY, out.maxX = gIn.minX + w, out.maxY = gIn.minY + h;
  double th = std::numbers::pi * degrees / 180, c = std::cos(th), s = std::sin(th);
  double cx = w / 2, cy = h / 2;  // the centre in whole pixels
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The inverse of the rotation about the centre, at the pixel's centre.
      double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      // Goes from each new pixel back to its source, so no holes appear; sources outside the
      // picture leave the white fill.
      double sx = c * dx + s * dy + cx, sy = -s * dx + c * dy + cy;
      if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
      out.pix[std::size_t(y) * std::size_t(w) + std::size_t(x)] = std::uint8_t(sample(g, sx - 0.5, sy - 0.5) + 0.5);
    }
  return out;
}

int GlyphHeight(const Gray& gIn) {
  Gray g = Compact(gIn);
  int w = g.Width(), h = g.Height();
  if (w <= 0 || h <= 0) return 0;
  std::uint8_t t = Otsu(g);
  std::vector<bool> seen(std::size_t(w) * std::size_t(h));
  std::vector<std::size_t> stack;
  std::vector<int> heights;
  for (std::size_t start = 0; start < seen.size(); start++) {
    if (seen[start] || g.pix[start] >= t) continue;
    seen[start] = true;
    stack.assign(1, start);
    std::int64_t count = 0;
    int top = h, bottom = -1, left = w, right = -1;
    while (!stack.empty()) {
      std::size_t p = stack.back();
      stack.pop_back();
      int x = int(p % std::size_t(w)), y = int(p / std::size_t(w));
      count++;
      top = std::min(top, y), bottom = std::max(bottom, y), left = std::min(left, x), right = std::max(right, x);
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          int nx = x + dx, ny = y + dy;
          if ((!dx && !dy) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          std::size_t q = std::size_t(ny) * std::size_t(w) + std::size_t(nx);
          if (seen[q] || g.pix[q] >= t) continue;
          seen[q] = true;
          stack.push_back(q);
        }
    }
    int ch = bottom - top + 1, cw = right - left + 1;
    // Leaves out specks, areas over 200 high and long rules: with a height of 10, a width of 31 is
    // too much.
    if (ch >= 3 && ch <= 200 && count > 3 && cw <= 3 * ch) heights.push_back(ch);
  }
  if (heights.empty()) return 0;
  std::sort(heights.begin(), heights.end());
  return heights[heights.size() / 2];
}

// Brings small glyphs towards 18 and large ones to 20: 9 gives 2, 40 gives 0.5 and 5 stops at 3.
// GlyphHeight's 0 for no glyphs leaves the size alone.
double ScaleFor(int g) {
  if (g == 0) return 1;
  if (g <= 11) return std::min(3.0, 18.0 / g);
  if (g >= 33) return 20.0 / g;
  return 1;
}

std::pair<Gray, double> Prepare(const images::RGBA& img) {
  Gray g = Greyed(img);
  if (!g.pix.empty()) {
    std::uint64_t sum = 0;
    for (auto v : g.pix) sum += v;
    // Comes first because Skew and GlyphHeight take the dark pixels as ink.
    if (sum / g.pix.size() < 128)
      for (auto& v : g.pix) v = std::uint8_t(255 - v);
  }
  if (double a = Skew(g); a != 0) g = Rotate(g, -a);
  double w = g.Width(), h = g.Height();
  double f = ScaleFor(GlyphHeight(g));
  // A page of 6000 by 4000 with an f of 1 gets 0.707 and ends as 4242 by 2828, just under 12000000
  // pixels.
  if (w * h * f * f > kBudget) f *= std::sqrt(kBudget / (w * h * f * f));
  if (f == 1) return {Compact(g), 1};
  int nw = std::max(1, int(w * f)), nh = std::max(1, int(h * f));
  return {images::Resize(Compact(g), nw, nh), f};
}

// Divides each pixel by the brightest one near it, taken as the local background: ink of 40 on a
// shade of 160 becomes 63 while the shade becomes 255. An all-black neighbourhood would divide by
// 0 and is made white. The picture must be compact, as maxFilter expects rows that lie exactly one
// width apart.
Gray Flatten(const Gray& g, int radius) {
  Gray bg = maxFilter(g, radius);
  Gray out(g.Width(), g.Height());
  for (std::size_t i = 0; i < out.pix.size(); i++) {
    int b = bg.pix[i];
    out.pix[i] = b == 0 ? 255 : std::uint8_t(std::min(255, g.pix[i] * 255 / b));
  }
  return out;
}

}  // namespace velmo::ocr
