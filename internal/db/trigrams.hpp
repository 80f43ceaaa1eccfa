// The trigram pass of a fuzzy search, worked out without ranking where the
// ranked pass could not change the answer.
//
// A search over a word index and a trigram index keeps a row found only
// through trigrams when its similarity to the query reaches a floor, and
// takes those rows from the first N of the trigram index in rank order.
// Ranking costs a rank computation per matching row. The similarity of a
// text to the query is at most m / |Q|, m being how many of the query's
// |Q| distinct trigrams the row holds, so counting each trigram's rows
// (unranked) bounds every row's similarity first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace velmo::db {

class Tx;

struct TrigramPass {
  std::string_view table;            // the trigram index
  std::vector<std::string> phrases;  // the query's distinct trigrams, each a quoted phrase
  double floor = 0;                  // the least similarity a row found only through trigrams is kept at
  std::size_t rankedRows = 0;        // how many rows the ranked pass takes
};

// The rows the ranked pass could add, when they are known without it: an
// empty list when no row it finds could be kept or rank ahead of the word
// hits' first `limit` (0: no limit), or every row that could be kept when
// all matching rows are within the ranked pass's count. Nothing when only
// the ranked pass can tell. `wordRows` are the rows the word pass found,
// `wordScores` the final scores of its hits.
Result<std::optional<std::vector<std::int64_t>>> UnrankedTrigramRows(const Tx& tx, const TrigramPass& pass,
                                                                    const std::unordered_set<std::int64_t>& wordRows,
                                                                    const std::vector<double>& wordScores, int limit);

}  // namespace velmo::db
