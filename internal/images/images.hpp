// Pictures in memory and the codecs and scaling the server uses: JPEG, PNG,
// GIF and WebP decoding (libjpeg-turbo, libpng, giflib, libwebp), EXIF
// orientation of JPEG files, one separable Catmull-Rom resampler for colour
// and grey pictures, and WebP and JPEG encoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::images {

// Non-premultiplied 8-bit RGBA, rows without gaps (stride = 4 × width).
struct RGBA {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;

  RGBA() = default;
  RGBA(int w, int h) : width(w), height(h), pix(std::size_t(w) * std::size_t(h) * 4) {}
  // Set when the picture is known to be opaque (a JPEG, or a scan done
  // once), so that Opaque() need not look at the pixels again.
  bool knownOpaque = false;

  bool Empty() const { return width <= 0 || height <= 0; }
  std::uint8_t* Row(int y) { return pix.data() + std::size_t(y) * std::size_t(width) * 4; }
  const std::uint8_t* Row(int y) const { return pix.data() + std::size_t(y) * std::size_t(width) * 4; }
  // Whether every pixel is fully opaque.
  bool Opaque() const;
};

// An 8-bit grey picture (0 black, 255 white): the rectangle from (minX,
// minY) to (maxX, maxY), exclusive, with `stride` bytes between rows.
struct Gray {
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  int stride = 0;
  std::vector<std::uint8_t> pix;

  Gray() = default;
  Gray(int w, int h, std::uint8_t fill = 0) : maxX(w), maxY(h), stride(w), pix(std::size_t(w) * std::size_t(h), fill) {}
  int Width() const { return maxX - minX; }
  int Height() const { return maxY - minY; }
  std::uint8_t At(int x, int y) const { return pix[std::size_t(y - minY) * std::size_t(stride) + std::size_t(x - minX)]; }
};

// The four image types, in the order every message lists them.
inline constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/png", "image/webp", "image/gif"};
bool IsImageType(std::string_view contentType);
// "jpg", "png", "webp", "gif"; empty for other types.
std::string_view Extension(std::string_view contentType);

// The content type of a file by its first bytes (WHATWG MIME sniffing).
std::string Sniff(std::string_view head);

// The header of an image: the decoder's format name ("jpeg", "png", "gif",
// "webp") and the stored pixel size (before orientation).
struct Header {
  std::string format;
  int width = 0;
  int height = 0;
};
// Reads the header of the open file from its start. The file position is
// left anywhere.
Result<Header> ReadHeader(std::FILE* f);
// Decodes the whole picture (a GIF's first frame) from the file's start.
Result<RGBA> Decode(std::FILE* f, std::string_view format);
// Decodes the picture at a reduced size where the format allows it cheaply
// (a JPEG's DCT scaling by n/8), the smallest that is still at least minW
// by minH (in stored orientation); other formats, and pictures no larger
// than that, decode whole.
Result<RGBA> DecodeAtLeast(std::FILE* f, std::string_view format, int minW, int minH);
// Decodes WebP bytes.
Result<RGBA> DecodeWebP(std::span<const std::uint8_t> data);

// EXIF orientation of a JPEG file read at offsets (1 when anything does not
// fit), and the same from the TIFF data of an Exif block.
int JPEGOrientation(std::FILE* f);
int ExifOrientation(std::span<const std::uint8_t> tiff);
// The picture turned upright for orientations 2 to 8 (others: unchanged).
RGBA Orient(RGBA src, int orientation);

// One output sample of a resampling axis: the first input that contributes
// and the weights of the inputs from there on, summing to 1.
struct Contribution {
  int from = 0;
  std::vector<float> w;
};
// Catmull-Rom weights for scaling n inputs to m outputs.
std::vector<Contribution> Weights(int n, int m);
float CatmullRom(float x);

// Scales the rectangle (x0, y0, sw, sh) of `src` to w by h, with alpha
// weighted so that transparent pixels lend no colour.
RGBA Resize(const RGBA& src, int x0, int y0, int sw, int sh, int w, int h);
// Scales a compact grey picture, horizontal pass first.
Gray Resize(const Gray& src, int w, int h);

// Lossy WebP, quality 75, method 0, transparent pixels' colour not kept.
Result<std::string> EncodeWebP(const RGBA& img);
// Baseline JPEG of an opaque picture (alpha ignored).
Result<std::string> EncodeJPEG(const RGBA& img, int quality);

}  // namespace velmo::images
