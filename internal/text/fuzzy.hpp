// What the fuzzy searches read before they rank: the rows of a trigram
// index that could pass a similarity threshold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::text {

// A trigram-index match expression that every row whose words hold at
// least `atLeast` of the distinct trigrams of the text's words matches:
// TrigramQuery's without the atLeast - 1 trigrams that most rows are
// likely to hold (a word's first letter, then its first two, then its last
// two), so that it reads far fewer rows. Empty when the text has fewer
// than `atLeast` distinct trigrams, so that no row holds that many.
std::string TrigramQueryAtLeast(std::string_view s, std::size_t atLeast);

// The fewest of n distinct query trigrams that a text must hold for its
// WordSimilarity to reach tenths / 10: m / (n + d - m) with d >= m is at
// most m / n. Counted in whole numbers, as 3 / 10 reaches 0.3 exactly.
constexpr std::size_t SharedFor(std::size_t n, std::size_t tenths) { return (tenths * n + 9) / 10; }

// The phrases of TrigramQuery, each quoted, in its order.
std::vector<std::string> TrigramPhrases(std::string_view s);

}  // namespace velmo::text
