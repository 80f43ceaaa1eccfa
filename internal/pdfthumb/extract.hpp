// The text reading that runs in the worker, open to the package's tests.
#pragma once

#include <string>
#include <string_view>

#include "pdfthumb/engine.hpp"
#include "pdfthumb/pdfthumb.hpp"

namespace velmo::pdfthumb {

// One page's text with line ends, controls and blanks normalised.
std::string Tidy(std::string_view text);
// Characters that are not white space.
std::int64_t CountVisible(std::string_view tidied);
// A document information value on one line, at most 500 characters.
std::string ClipLine(std::string_view value);
// ClipLine, with placeholders ("Untitled", "(none)") made empty.
std::string CleanLine(std::string_view value);

// The extraction of one document.
Status ExtractFrom(Document& doc, int maxPages, int maxChars, Text& out);
Status ExtractFrom(Instance& inst, std::string_view pdf, int maxPages, int maxChars, Text& out);

// The picture of page 1 as a JPEG, and its size.
Result<std::string> FirstPage(Instance& inst, std::string_view pdf, Size& size);

}  // namespace velmo::pdfthumb
