// What the PDF writer needs of a TrueType font: its names and metrics, and
// a copy of it cut down to the glyphs a document uses. HarfBuzz reads the
// font and makes the copy.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::notepdf {

struct trueType {
  std::string_view data;
  std::string postScriptName;  // printable ASCII without PDF delimiters
  double unitsPerEm = 1000;
  int xMin = 0, yMin = 0, xMax = 0, yMax = 0;  // font units
  int ascent = 0, descent = 0, capHeight = 0;  // font units, descent negative
  bool fixedPitch = false;
  std::vector<std::uint16_t> advances;  // per glyph, font units
  std::uint16_t numGlyphs = 0;

  // Reads the metrics named above; data must outlive the result.
  static Result<trueType> Parse(std::string_view data);
  // The font with the same glyph numbers, in which every glyph outside
  // glyphs (and outside what the kept composite glyphs are built of) is
  // empty; glyph 0 is always kept, and the glyphs after the last one kept
  // are left out. Only the tables a PDF reader draws with stay: head, hhea,
  // maxp, hmtx, loca, glyf, the hinting tables, and small cmap (mapping
  // chars, each to its glyph), OS/2, post and name tables; the layout tables
  // go.
  Result<std::string> Subset(const std::set<std::uint16_t>& glyphs, const std::set<char32_t>& chars = {}) const;
};

}  // namespace velmo::notepdf
