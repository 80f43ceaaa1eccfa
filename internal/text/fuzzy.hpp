// What the fuzzy searches use to tell which rows of a trigram index could
// pass their similarity threshold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::text {

// The fewest of n distinct query trigrams that a text must hold for its
// WordSimilarity to reach tenths / 10: m / (n + d - m) with d >= m is at
// most m / n. Counted in whole numbers, as 3 / 10 reaches 0.3 exactly.
constexpr std::size_t SharedFor(std::size_t n, std::size_t tenths) { return (tenths * n + 9) / 10; }

// The phrases of TrigramQuery, each quoted, in its order.
std::vector<std::string> TrigramPhrases(std::string_view s);

}  // namespace velmo::text
