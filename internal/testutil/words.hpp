// Made-up words for search tests: two or three of 24 syllables, so that
// many names share trigrams and word starts, as real names do.
#pragma once

#include <iterator>
#include <random>
#include <string>

namespace velmo::testutil {

inline std::string SyllableWord(std::mt19937& rng) {
  static const char* const parts[] = {"an", "bel", "cor", "da", "el", "fin", "gar", "ha", "is", "jo", "ka", "lin",
                                      "mar", "ne", "or", "pa", "que", "ri", "sa", "to", "ul", "ve", "wy", "xa"};
  std::string w;
  for (int i = 0, n = 2 + int(rng() % 2); i < n; ++i) w += parts[rng() % std::size(parts)];
  return w;
}

}  // namespace velmo::testutil
