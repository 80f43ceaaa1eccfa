// The note PDF: a note laid out on A4 pages by this package's own layout
// (every position is computed here, in points, from the carried fonts'
// metrics) and drawn in the PDF worker process.
//
//   auto img = notepdf::NewImage(picture);          // each image of the note
//   auto pdf = notepdf::Make(ctx, renderer, note);  // the whole file
#pragma once

#include <map>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "images/images.hpp"
#include "notebody/tree.hpp"

namespace velmo::pdfthumb {
class Renderer;
}

namespace velmo::notepdf {

// An image ready for the PDF: a JPEG and its size in pixels.
struct Image {
  std::string JPEG;
  int Width = 0, Height = 0;
};

// What Make sets: the title and meta line of the title band, the body tree
// (null: none) and the body's images by signed id.
struct Note {
  std::string Title, Meta;
  const notebody::Node* Body = nullptr;
  std::map<std::string, Image> Images;
};

// The kind of work the PDF worker draws a laid-out note with.
inline constexpr std::string_view kWork = "notepdf";

// Lays the note out and has the renderer's worker draw it; the PDF file.
// The renderer's time-out error stays recognisable through the wrapping.
Result<std::string> Make(const Context& ctx, pdfthumb::Renderer& renderer, const Note& n);
// The drawing request Make hands the worker: the note laid out and
// paginated, as a record.
Result<std::string> Lay(const Note& n);
// The image over white (transparent parts become white) as a JPEG.
Result<Image> NewImage(const images::RGBA& img);

}  // namespace velmo::notepdf
