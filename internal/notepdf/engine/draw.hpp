// The drawing side of the note PDF, inside the PDF worker: writes a laid-out
// note's pages as a PDF file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::notepdf {

// The PDF file of a drawing record.
Result<std::string> Draw(std::string_view record);
// Registers the drawing as the worker's kind of work "notepdf".
void RegisterDrawing();

}  // namespace velmo::notepdf
