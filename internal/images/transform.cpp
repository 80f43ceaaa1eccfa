// EXIF orientation and the separable Catmull-Rom resampler.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "images/images.hpp"

namespace velmo::images {

namespace {

// Fills buf from an absolute offset with pread, which leaves the stream's own position where it
// was. pread may return fewer bytes than asked, hence the loop. End of file and a read error both
// give false, and buf may then be partly written.
bool readAt(std::FILE* f, std::int64_t off, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fileno(f), buf + got, n - got, off + std::int64_t(got));
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

}  // namespace

// Reads a TIFF block that starts at its byte-order mark, II or MM, and looks for the orientation
// entry in the first directory. Whatever can't be read gives 1, the value for an upright picture,
// so callers need no error path.
int ExifOrientation(std::span<const std::uint8_t> d) {
  if (d.size() < 8) return 1;
  bool le;
  if (d[0] == 'I' && d[1] == 'I')
    le = true;
  else if (d[0] == 'M' && d[1] == 'M')
    le = false;
  else
    return 1;
  auto u16 = [&](std::size_t o) -> std::uint32_t { return le ? d[o] | d[o + 1] << 8 : d[o] << 8 | d[o + 1]; };
  auto u32 = [&](std::size_t o) -> std::uint64_t {
    return le ? std::uint64_t(d[o]) | std::uint64_t(d[o + 1]) << 8 | std::uint64_t(d[o + 2]) << 16 | std::uint64_t(d[o + 3]) << 24
              : std::uint64_t(d[o]) << 24 | std::uint64_t(d[o + 1]) << 16 | std::uint64_t(d[o + 2]) << 8 | std::uint64_t(d[o + 3]);
  };
  std::uint64_t ifd = u32(4);
  // The offset comes from the file and counts from the start of d. Below 8 it would point into the
  // header. It is held in 64 bits, so ifd + 2 can't wrap before it is compared with the size.
  if (ifd < 8 || ifd + 2 > d.size()) return 1;
  std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; i++) {
    std::uint64_t e = ifd + 2 + std::uint64_t(i) * 12;
    // count comes from the file too, so an entry has to fit whole before it is read: with ifd at
    // 8, entry 0 starts at 10 and needs 22 bytes.
    if (e + 12 > d.size()) break;
    if (u16(e) == 0x0112) {
      // A short value sits in the entry itself, at byte 8 of its 12, in the block's byte order.
      std::uint32_t v = u16(e + 8);
      return v >= 1 && v <= 8 ? int(v) : 1;
    }
  }
  return 1;
}

// Walks the marker segments after the start-of-image mark, at most 64 of them, until one holds an
// Exif block. Any break in the marker structure ends the search with 1.
int JPEGOrientation(std::FILE* f) {
  std::uint8_t b[4];
  if (!readAt(f, 0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return 1;
  std::int64_t off = 2;
  for (int i = 0; i < 64; i++) {
    if (!readAt(f, off, b, 4) || b[0] != 0xFF) return 1;
    std::uint8_t marker = b[1];
    // After start of scan comes compressed data, and after end of image nothing, so there are no
    // more lengths to follow.
    if (marker == 0xDA || marker == 0xD9) return 1;
    int length = b[2] << 8 | b[3];
    if (length < 2) return 1;
    // The length counts its own two bytes, so 14 is those 2, the 6 of the Exif signature and the
    // 8-byte TIFF header. An APP1 segment with another signature is passed over like the rest.
    if (marker == 0xE1 && length >= 14) {
      std::vector<std::uint8_t> seg(std::size_t(length - 2));
      if (readAt(f, off + 4, seg.data(), seg.size()) && std::equal(seg.begin(), seg.begin() + 6, "Exif\0\0"))
        return ExifOrientation(std::span(seg).subspan(6));
    }
    off += 2 + length;
  }
  return 1;
}

// Bakes the orientation into the pixels. Values outside 2 to 8 return the picture unchanged; 5 to
// 8 swap the sides, so 3x2 becomes 2x3.
RGBA Orient(RGBA src, int o) {
  if (o < 2 || o > 8) return src;
  int w = src.width, h = src.height;
  bool swap = o >= 5;
  RGBA dst(swap ? h : w, swap ? w : h);
  dst.knownOpaque = src.knownOpaque;
  for (int y = 0; y < h; y++) {
    const std::uint32_t* row = reinterpret_cast<const std::uint32_t*>(src.Row(y));
    for (int x = 0; x < w; x++) {
      int dx, dy;
      // Each case maps a source pixel to its destination. For o = 6 with w = 3 and h = 2, (0, 0)
      // lands at (1, 0), the top right, and (2, 1) at (0, 2), the bottom left.
      switch (o) {
        case 2: dx = w - 1 - x, dy = y; break;
        case 3: dx = w - 1 - x, dy = h - 1 - y; break;
        case 4: dx = x, dy = h - 1 - y; break;
        case 5: dx = y, dy = x; break;
        case 6: dx = h - 1 - y, dy = x; break;
        case 7: dx = h - 1 - y, dy = w - 1 - x; break;
        default: dx = y, dy = w - 1 - x; break;
      }
      reinterpret_cast<std::uint32_t*>(dst.Row(dy))[dx] = row[x];
    }
  }
  return dst;
}

// The kernel is 1 at 0 and 0 at 1 and 2, so sampling exactly on an input returns that input.
// Between 1 and 2 it is negative, -0.0625 at 1.5, which is why the passes can overshoot and must
// clamp.
float CatmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return 1.5f * x * x * x - 2.5f * x * x + 1;
  if (x < 2) return -0.5f * x * x * x + 2.5f * x * x - 4 * x + 2;
  return 0;
}

// For one axis, lists which of n inputs feed each of m outputs and with what weight; both Resize
// functions use it for columns and rows.
std::vector<Contribution> Weights(int n, int m) {
  std::vector<Contribution> out(std::size_t(std::max(m, 0)));
  double s = double(m) / double(n);
  // Shrinking widens the kernel so that no input is skipped: 8 to 4 gives s = 0.5, a reach of 4
  // and a stretch of 2. Enlarging keeps 2 and 1.
  double r = s < 1 ? 2 / s : 2;
  double k = s < 1 ? 1 / s : 1;
  for (int i = 0; i < m; i++) {
    // Lines up pixel centres rather than edges. For 8 to 4, output 0 sits at 0.5, between inputs 0
    // and 1, and its run of -3 to 4 is cut to 0 to 4.
    double c = (i + 0.5) / s - 0.5;
    int first = std::max(0, int(std::ceil(c - r)));
    int last = std::min(n - 1, int(std::floor(c + r)));
    Contribution& ct = out[std::size_t(i)];
    ct.from = first;
    float sum = 0;
    for (int j = first; j <= last; j++) {
      float w = CatmullRom(float(std::fabs(j - c) / k));
      ct.w.push_back(w);
      sum += w;
    }
    if (ct.w.empty() || sum == 0) {  // no input reaches this sample: take the nearest
      ct.from = std::clamp(int(std::lround(c)), 0, n - 1);
      ct.w.assign(1, 1.0f);
      continue;
    }
    // Runs cut at an edge don't add up to 1, so dividing by the sum keeps flat areas at their
    // brightness.
    for (float& w : ct.w) w /= sum;
  }
  return out;
}

// Scales the sw by sh rectangle at (x0, y0) to w by h. The rectangle has to lie inside src, as its
// pixels are read directly.
RGBA Resize(const RGBA& src, int x0, int y0, int sw, int sh, int w, int h) {
  auto wx = Weights(sw, w);
  auto wy = Weights(sh, h);
  bool opaque = src.Opaque();
  // Horizontal pass over the source rows the vertical pass needs, into
  // premultiplied floats, row by row as the vertical pass reaches them: a
  // ring of as many rows as one output row takes keeps the buffer small
  // (a whole intermediate picture costs more in page faults than in work).
  std::size_t taps = 1;
  for (auto& c : wy) taps = std::max(taps, c.w.size());
  std::vector<float> ring(std::size_t(w) * 4 * taps);
  std::vector<int> slotRow(taps, -1);
  std::vector<float> line(std::size_t(sw) * 4);
  auto horizontal = [&](int y, float* out) {
    const std::uint8_t* p = src.Row(y0 + y) + std::size_t(x0) * 4;
    if (opaque) {  // no alpha to weigh: straight from the bytes
      for (int i = 0; i < w; i++) {
        const Contribution& c = wx[std::size_t(i)];
        const std::uint8_t* in = p + std::size_t(c.from) * 4;
        float r = 0, g = 0, b = 0;
        for (std::size_t t = 0; t < c.w.size(); t++) {
          float k = c.w[t];
          r += float(in[t * 4 + 0]) * k, g += float(in[t * 4 + 1]) * k, b += float(in[t * 4 + 2]) * k;
        }
        out[i * 4 + 0] = r, out[i * 4 + 1] = g, out[i * 4 + 2] = b, out[i * 4 + 3] = 255;
      }
      return;
    }
    // Colours are weighted by their alpha first, so hidden colours of transparent pixels don't
    // bleed into the edges: 200 at alpha 51 becomes 40. Alpha itself stays on the 0 to 255 scale.
    for (int x = 0; x < sw; x++) {
      float a = p[x * 4 + 3] / 255.0f;
      line[std::size_t(x) * 4 + 0] = p[x * 4 + 0] * a;
      line[std::size_t(x) * 4 + 1] = p[x * 4 + 1] * a;
      line[std::size_t(x) * 4 + 2] = p[x * 4 + 2] * a;
      line[std::size_t(x) * 4 + 3] = p[x * 4 + 3];
    }
    for (int i = 0; i < w; i++) {
      const Contribution& c = wx[std::size_t(i)];
      const float* in = line.data() + std::size_t(c.from) * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (std::size_t t = 0; t < c.w.size(); t++) {
        float k = c.w[t];
        r += in[t * 4 + 0] * k, g += in[t * 4 + 1] * k, b += in[t * 4 + 2] * k, a += in[t * 4 + 3] * k;
      }
      out[i * 4 + 0] = r, out[i * 4 + 1] = g, out[i * 4 + 2] = b, out[i * 4 + 3] = a;
    }
  };
  // The horizontal row y, computed once while it stays in the ring (an
  // output row's rows are consecutive, so they never share a slot).
  auto row = [&](int y) -> const float* {
    // With 4 taps, rows 3 to 6 take slots 3, 0, 1 and 2. A returned pointer holds until a later
    // row claims its slot.
    std::size_t slot = std::size_t(y) % taps;
    float* out = ring.data() + slot * std::size_t(w) * 4;
    if (slotRow[slot] != y) {
      horizontal(y, out);
      slotRow[slot] = y;
    }
    return out;
  };
  RGBA dst(w, h);
  dst.knownOpaque = opaque;
  std::vector<float> acc(std::size_t(w) * 4);
  for (int j = 0; j < h; j++) {
    const Contribution& c = wy[std::size_t(j)];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t t = 0; t < c.w.size(); t++) {
      float k = c.w[t];
      const float* in = row(c.from + int(t));
      for (std::size_t q = 0; q < acc.size(); q++) acc[q] += in[q] * k;
    }
    std::uint8_t* out = dst.Row(j);
    for (int i = 0; i < w; i++) {
      float raw = acc[std::size_t(i) * 4 + 3];
      float a = std::clamp(raw, 0.0f, 255.0f);
      // Undoes the alpha weighting: 40 at alpha 51 is 200 again. It divides by the unclamped
      // alpha, since overshoot has scaled the colours along with it. No alpha left gives black.
      float un = opaque ? 1.0f : (raw > 0 ? 255.0f / raw : 0.0f);
      for (int ch = 0; ch < 3; ch++) out[i * 4 + ch] = std::uint8_t(std::clamp(acc[std::size_t(i) * 4 + std::size_t(ch)] * un + 0.5f, 0.0f, 255.0f));
      out[i * 4 + 3] = opaque ? 255 : std::uint8_t(a + 0.5f > 255.0f ? 255.0f : a + 0.5f);
    }
  }
  return dst;
}

// The one-channel version keeps the whole horizontal result, w by sh, instead of a ring. Source
// rows step by stride, while the output is written with rows of exactly w bytes.
Gray Resize(const Gray& src, int w, int h) {
  int sw = src.Width(), sh = src.Height();
  auto wx = Weights(sw, w);
  auto wy = Weights(sh, h);
  std::vector<float> mid(std::size_t(w) * std::size_t(sh));
  for (int y = 0; y < sh; y++) {
    const std::uint8_t* row = src.pix.data() + std::size_t(y) * std::size_t(src.stride);
    float* out = mid.data() + std::size_t(y) * std::size_t(w);
    for (int i = 0; i < w; i++) {
      const Contribution& c = wx[std::size_t(i)];
      float s = 0;
      for (std::size_t t = 0; t < c.w.size(); t++) s += float(row[std::size_t(c.from) + t]) * c.w[t];
      out[i] = s;
    }
  }
  Gray dst(w, h);
  std::vector<float> acc(static_cast<std::size_t>(w));
  for (int j = 0; j < h; j++) {
    const Contribution& c = wy[std::size_t(j)];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t t = 0; t < c.w.size(); t++) {
      const float* in = mid.data() + std::size_t(c.from + int(t)) * std::size_t(w);
      float k = c.w[t];
      for (int i = 0; i < w; i++) acc[std::size_t(i)] += in[i] * k;
    }
    std::uint8_t* out = dst.pix.data() + std::size_t(j) * std::size_t(w);
    for (int i = 0; i < w; i++) out[i] = std::uint8_t(std::clamp(acc[std::size_t(i)] + 0.5f, 0.0f, 255.0f));
  }
  return dst;
}

}  // namespace velmo::images
