// Image uploads as the server reads them: content sniffing, the header of
// each format, the EXIF orientation of JPEG files, and decoding. Beyond not
// crashing: a decoded picture has the size its header gave, and turning it
// upright swaps the sides exactly for orientations 5 to 8.
//
// Input: the bytes of an uploaded file.
#include <stdio.h>

#include <span>
#include <string>

#include "fuzz.hpp"
#include "images/images.hpp"

namespace velmo::fuzz {
namespace {

// The server decodes pictures of up to 40 megapixels; here the bound is
// smaller so that each run stays quick. Header parsing sees every size.
constexpr std::int64_t kMaxPixels = 1 << 20;

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  std::string_view in = Input(data, size);
  std::string type = images::Sniff(in);
  (void)images::IsImageType(type);
  (void)images::Extension(type);
  (void)images::ExifOrientation(std::span<const std::uint8_t>(data, size));
  if (size == 0) return 0;

  // fmemopen reads the caller's bytes in place; the codecs read through stdio.
  std::string copy(in);
  FILE* f = ::fmemopen(copy.data(), copy.size(), "rb");
  Check(f != nullptr, "fmemopen");
  int orientation = images::JPEGOrientation(f);
  Check(orientation >= 1 && orientation <= 8, "an orientation is from 1 to 8");
  auto header = images::ReadHeader(f);
  if (header && header->width > 0 && header->height > 0 &&
      std::int64_t(header->width) * header->height <= kMaxPixels) {
    auto img = images::Decode(f, header->format);
    if (img) {
      Check(img->width == header->width && img->height == header->height, "a picture has its header's size",
            header->format);
      Check(img->pix.size() == std::size_t(img->width) * std::size_t(img->height) * 4, "a picture holds its pixels");
      int w = img->width, h = img->height;
      images::RGBA up = images::Orient(std::move(*img), orientation);
      bool swap = orientation >= 5;
      Check(up.width == (swap ? h : w) && up.height == (swap ? w : h), "turning a picture keeps or swaps its sides");
    }
  }
  ::fclose(f);

  if (header && header->format == "webp" && std::int64_t(header->width) * header->height <= kMaxPixels)
    (void)images::DecodeWebP(std::span<const std::uint8_t>(data, size));
  return 0;
}
