/*
 * Exercises the picture code on inputs built in memory, so no sample images are needed. Small
 * builders assemble TIFF, JPEG and PNG bytes, whole or damaged, and functions that take a
 * std::FILE* get them through temporary files. Orientation, weights and resampling are checked on
 * pictures regular enough to work out by hand. The codecs are checked by round trips and by
 * comparing a reduced decode with a full one, within tolerances because the encoding is lossy.
 */
#include "images/images.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include <zlib.h>

namespace velmo::images {
namespace {

// TIFF data holding one directory entry for the orientation.
std::vector<std::uint8_t> Tiff(bool le, std::uint16_t value, std::uint16_t tag = 0x0112) {
  auto p16 = [&](std::vector<std::uint8_t>& v, std::uint16_t x) {
    if (le) v.push_back(std::uint8_t(x)), v.push_back(std::uint8_t(x >> 8));
    else v.push_back(std::uint8_t(x >> 8)), v.push_back(std::uint8_t(x));
  };
  std::vector<std::uint8_t> v = le ? std::vector<std::uint8_t>{'I', 'I'} : std::vector<std::uint8_t>{'M', 'M'};
  p16(v, 42);
  if (le) v.insert(v.end(), {8, 0, 0, 0});
  else v.insert(v.end(), {0, 0, 0, 8});
  p16(v, 1);
  p16(v, tag);
  p16(v, 3);
  if (le) v.insert(v.end(), {1, 0, 0, 0});
  else v.insert(v.end(), {0, 0, 0, 1});
  p16(v, value);
  // Fills the entry's four-byte value field. The data ends here at 8 + 2 + 12 = 22 bytes, so a
  // test that drops one byte cuts into the entry.
  p16(v, 0);
  return v;
}

TEST(ExifOrientation, Cases) {
  EXPECT_EQ(ExifOrientation(Tiff(true, 6)), 6);
  EXPECT_EQ(ExifOrientation(Tiff(false, 8)), 8);
  // 9 lies outside the orientations 1 to 8, and the next case has a valid value under another tag;
  // both fall back to 1.
  EXPECT_EQ(ExifOrientation(Tiff(true, 9)), 1);
  EXPECT_EQ(ExifOrientation(Tiff(true, 6, 0x0100)), 1);
  auto cut = Tiff(true, 6);
  cut.resize(cut.size() - 1);  // the entry no longer fits
  EXPECT_EQ(ExifOrientation(cut), 1);
  EXPECT_EQ(ExifOrientation(std::vector<std::uint8_t>{'I', 'I', 42, 0}), 1);
}

TEST(JPEGOrientation, ReadsTheApp1Segment) {
  auto tiff = Tiff(false, 6);
  std::string jpeg = "\xFF\xD8";
  jpeg += std::string("\xFF\xE0\x00\x04xx", 6);  // an APP0 to walk past
  // A segment's length counts its own two bytes: 2 + 6 for the Exif prefix + 22 of TIFF data = 30.
  std::uint16_t len = std::uint16_t(2 + 6 + tiff.size());
  jpeg += "\xFF\xE1";
  jpeg += char(len >> 8), jpeg += char(len & 0xff);
  jpeg += std::string("Exif\0\0", 6);
  jpeg.append(tiff.begin(), tiff.end());
  jpeg += "\xFF\xDA";
  std::FILE* f = std::tmpfile();
  std::fwrite(jpeg.data(), 1, jpeg.size(), f);
  std::fflush(f);
  EXPECT_EQ(JPEGOrientation(f), 6);
  std::fclose(f);
}

// A PNG chunk: length, type, data and CRC; `declared` overrides the length.
std::string PngChunk(std::string_view type, std::string_view data, std::int64_t declared = -1) {
  // An override changes just the length field. The CRC covers type and data, so it still matches
  // and the length is what gets the chunk refused.
  auto len = std::uint32_t(declared < 0 ? std::int64_t(data.size()) : declared);
  std::string c{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
  std::string body = std::string(type) + std::string(data);
  auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  return c + body + std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
}

// A one-pixel grey PNG (value 0x80) with `before` and `after` inserted
// around its image data.
std::string OnePixelPNG(const std::string& before = {}, const std::string& after = {}) {
  std::string row("\0\x80", 2);  // filter byte, pixel
  unsigned char z[64];
  uLongf zn = sizeof z;
  compress(z, &zn, reinterpret_cast<const Bytef*>(row.data()), row.size());
  std::string ihdr("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13);  // 1 by 1, 8-bit grey
  return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", ihdr) + before +
         PngChunk("IDAT", std::string_view(reinterpret_cast<const char*>(z), zn)) + after + PngChunk("IEND", "");
}

// A chunk that declares more bytes than the file holds is refused before
// the codec allocates a buffer of that length.
TEST(Codecs, PNGChunksMustFitTheFile) {
  // Just the declared length is huge; a few bytes stand behind it, so the chunk walk's offset
  // jumps far past the end of the file.
  const std::string huge = PngChunk("tEXt", "k\0v", 2'000'000'000).substr(0, 14);
  // In the last case the signature and IHDR end at 8 + 25 = 33 and the IDAT's length and type at
  // 41, so a cut at 45 leaves four bytes of its data.
  struct Case {
    std::string name, file;
    bool ok;
  } cases[] = {
      {"plain", OnePixelPNG(), true},
      {"text chunks", OnePixelPNG(PngChunk("tEXt", std::string("a\0b", 3)), PngChunk("tEXt", std::string("c\0d", 3))), true},
      {"huge text before the data", OnePixelPNG(huge), false},
      {"huge text after the data", OnePixelPNG({}, huge), false},
      {"cut inside the image data", OnePixelPNG().substr(0, 45), false},
  };
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    std::fwrite(c.file.data(), 1, c.file.size(), f);
    std::fflush(f);
    auto h = ReadHeader(f);
    EXPECT_EQ(bool(h), c.ok) << c.name;
    // The exact text shows that the refusal came from the chunk check, not from libpng.
    if (!h) { EXPECT_EQ(h.error().Text(), "png: a chunk is longer than the file") << c.name; }
    if (h) {
      EXPECT_EQ(h->format, "png");
      EXPECT_EQ(h->width, 1);
      auto img = Decode(f, "png");
      ASSERT_TRUE(img) << c.name;
      EXPECT_EQ(img->pix[0], 0x80) << c.name;
    }
    std::fclose(f);
  }
}

TEST(Orient, MapsCornersByTheTable) {
  // A 3 by 2 picture whose red channel numbers the pixels 0..5.
  RGBA src(3, 2);
  for (int i = 0; i < 6; i++) src.pix[std::size_t(i) * 4] = std::uint8_t(i);
  // The source rows are 0 1 2 and 3 4 5. Orientation 6 is a quarter turn clockwise: the left
  // column read upwards, 3 0, becomes the first row, then 4 1 and 5 2.
  struct Case {
    int o, w, h;
    std::vector<int> order;  // red values of the result, row by row
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    RGBA d = Orient(src, c.o);
    ASSERT_EQ(d.width, c.w) << c.o;
    ASSERT_EQ(d.height, c.h) << c.o;
    for (int i = 0; i < 6; i++) EXPECT_EQ(d.pix[std::size_t(i) * 4], c.order[std::size_t(i)]) << "orientation " << c.o << " pixel " << i;
  }
}

TEST(Weights, SumToOneAndStayInside) {
  // The pairs cover strong shrinking, enlarging, a single output, a single input and a ratio near
  // one.
  for (auto [n, m] : {std::pair{100, 7}, {7, 100}, {5000, 1}, {1, 5}, {4000, 3098}}) {
    auto ws = Weights(n, m);
    ASSERT_EQ(int(ws.size()), m);
    for (const auto& c : ws) {
      EXPECT_GE(c.from, 0);
      // A window reaching past n would make a resampler read beyond the row.
      EXPECT_LE(c.from + int(c.w.size()), n);
      EXPECT_NEAR(std::accumulate(c.w.begin(), c.w.end(), 0.0f), 1.0f, 1e-4);
    }
  }
  EXPECT_FLOAT_EQ(CatmullRom(0), 1);
  EXPECT_FLOAT_EQ(CatmullRom(1), 0);
  // Between 1 and 2 the kernel is -0.5x³ + 2.5x² - 4x + 2; at 1.5 that is -1.6875 + 5.625 - 6 + 2
  // = -0.0625.
  EXPECT_FLOAT_EQ(CatmullRom(1.5f), -0.0625f);
  EXPECT_FLOAT_EQ(CatmullRom(2), 0);
}

TEST(Resize, KeepsFlatColourAndIgnoresTransparentColour) {
  RGBA src(40, 30);
  for (std::size_t i = 0; i < src.pix.size(); i += 4) src.pix[i] = 200, src.pix[i + 1] = 10, src.pix[i + 2] = 90, src.pix[i + 3] = 255;
  // A transparent column of another colour must not tint its neighbours.
  for (int y = 0; y < 30; y++) src.Row(y)[0] = 0, src.Row(y)[1] = 255, src.Row(y)[3] = 0;
  RGBA d = Resize(src, 0, 0, 40, 30, 9, 7);
  for (int y = 0; y < 7; y++)
    for (int x = 1; x < 9; x++) {
      const std::uint8_t* p = d.Row(y) + x * 4;
      if (p[3] < 250) continue;
      // Without alpha weighting, the hidden colour of column 0 (red 0, green 255) would shift red
      // away from 200 and green away from 10.
      EXPECT_NEAR(p[0], 200, 1);
      EXPECT_NEAR(p[1], 10, 1);
    }
  // Shrinks one axis and enlarges the other in one call; weights that sum to 1 must leave a flat
  // grey unchanged.
  Gray g(50, 20, 128);
  Gray gd = Resize(g, 13, 81);
  EXPECT_EQ(gd.Width(), 13);
  EXPECT_EQ(gd.Height(), 81);
  for (auto v : gd.pix) EXPECT_EQ(v, 128);
}

TEST(Codecs, WebPAndJPEGRoundTrip) {
  RGBA src(64, 48);
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++) {
      std::uint8_t* p = src.Row(y) + x * 4;
      p[0] = std::uint8_t(x * 4), p[1] = std::uint8_t(y * 5), p[2] = 128, p[3] = 255;
    }
  auto webp = EncodeWebP(src);
  ASSERT_TRUE(webp) << webp.error().Text();
  auto back = DecodeWebP(std::span(reinterpret_cast<const std::uint8_t*>(webp->data()), webp->size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 64);
  EXPECT_EQ(back->height, 48);
  EXPECT_EQ(Sniff(*webp), "image/webp");

  auto jpeg = EncodeJPEG(src, 80);
  ASSERT_TRUE(jpeg);
  std::FILE* f = std::tmpfile();
  std::fwrite(jpeg->data(), 1, jpeg->size(), f);
  std::fflush(f);
  auto hdr = ReadHeader(f);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->format, "jpeg");
  EXPECT_EQ(hdr->width, 64);
  auto dec = Decode(f, "jpeg");
  ASSERT_TRUE(dec) << dec.error().Text();
  // Red was set to x * 4, so column 10 holds 40; the margin of 8 allows for JPEG loss.
  EXPECT_NEAR(dec->Row(10)[10 * 4], 40, 8);
  std::fclose(f);

  std::FILE* junk = std::tmpfile();
  std::fputs("\xFF\xD8\xFF garbage", junk);
  std::fflush(junk);
  // The three leading bytes pass ReadHeader's signature test, so the failure has to come from
  // libjpeg through jpegExit and its jump.
  EXPECT_FALSE(Decode(junk, "jpeg"));
  std::fclose(junk);
}

// A photo-like picture: smooth colour fields, edges and fine texture.
RGBA Photo(int w, int h) {
  RGBA img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      std::uint8_t* p = img.Row(y) + x * 4;
      double fx = double(x) / w, fy = double(y) / h;
      p[0] = std::uint8_t(127 + 100 * std::sin(fx * 9 + fy * 4));
      p[1] = std::uint8_t(((x / 97 + y / 61) % 2) ? 200 : 60);                  // hard edges
      p[2] = std::uint8_t(128 + 60 * std::sin(x * 0.3) * std::cos(y * 0.21));  // fine texture
      p[3] = 255;
    }
  return img;
}

double MeanDifference(const RGBA& a, const RGBA& b) {
  double sum = 0;
  // Averages over the four channels, alpha included. Both pictures must have the same size, as the
  // loop is bounded by the first alone.
  for (std::size_t i = 0; i < a.pix.size(); i++) sum += std::abs(int(a.pix[i]) - int(b.pix[i]));
  return sum / double(a.pix.size());
}

// A JPEG decoded at a reduced DCT scale and then resampled gives nearly
// the pixels of the whole picture resampled.
TEST(DecodeAtLeast, ScaledDecodeGivesTheVariantsOfTheWholePicture) {
  const int W = 2400, H = 1600;
  auto jpeg = EncodeJPEG(Photo(W, H), 90);
  ASSERT_TRUE(jpeg);
  std::FILE* f = std::tmpfile();
  std::fwrite(jpeg->data(), 1, jpeg->size(), f);
  std::fflush(f);
  auto whole = Decode(f, "jpeg");
  ASSERT_TRUE(whole);
  // Both sides divide by 8, so scale n gives exactly 300n by 200n. For 512 by 512, n = 2 gives 600
  // by 400, too low, and n = 3 gives 900 by 600.
  struct Case {
    int minW, minH;  // what the largest variant needs
    int wantW, wantH;  // the decoded size: the least n/8 that gives it
    int outW, outH;    // the variant
    bool square;
  } cases[] = {
      {2048, 1366, 2100, 1400, 1024, 683, false},  // 7/8
      {2401, 10, 2400, 1600, 1024, 683, false},    // no scale reaches it: whole
      {600, 400, 600, 400, 300, 200, false},       // 2/8
      {512, 512, 900, 600, 256, 256, true},        // 3/8, square from the centre
      {256, 100, 300, 200, 128, 128, true},        // 1/8
  };
  for (const auto& c : cases) {
    auto small = DecodeAtLeast(f, "jpeg", c.minW, c.minH);
    ASSERT_TRUE(small) << small.error().Text();
    EXPECT_EQ(small->width, c.wantW);
    EXPECT_EQ(small->height, c.wantH);
    EXPECT_TRUE(small->knownOpaque);
    auto variant = [&](const RGBA& src) {
      if (!c.square) return Resize(src, 0, 0, src.width, src.height, c.outW, c.outH);
      int side = std::min(src.width, src.height);
      // Cuts the centred square: 900 by 600 has side 600 and starts at (150, 0). Offsets scale
      // with the picture, so both sources show the same part.
      return Resize(src, (src.width - side) / 2, (src.height - side) / 2, side, side, c.outW, c.outH);
    };
    RGBA before = variant(*whole), after = variant(*small);
    ASSERT_EQ(after.width, before.width);
    ASSERT_EQ(after.height, before.height);
    EXPECT_LT(MeanDifference(before, after), 2.0) << c.minW << "x" << c.minH;
  }
  std::fclose(f);
}

}  // namespace
}  // namespace velmo::images
