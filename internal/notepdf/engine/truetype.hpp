// What the PDF writer needs of a TrueType font: its names and metrics, and
// a copy of it cut down to the glyphs a document uses.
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

  // Reads the tables named above.
  static Result<trueType> Parse(std::string_view data);
  // The font with the same glyph numbers, in which every glyph outside
  // keep (and outside what the kept composite glyphs are built of) is
  // empty; glyph 0 is always kept. Only the tables a PDF reader draws with
  // stay: head, hhea, maxp, hmtx, loca, glyf and the hinting tables.
  Result<std::string> Subset(const std::set<std::uint16_t>& keep) const;
};

}  // namespace velmo::notepdf
