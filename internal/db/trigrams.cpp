#include "db/trigrams.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db/db.hpp"

namespace velmo::db {

Result<std::optional<std::vector<std::int64_t>>> UnrankedTrigramRows(const Tx& tx, const TrigramPass& pass,
                                                                    const std::unordered_set<std::int64_t>& wordRows,
                                                                    const std::vector<double>& wordScores, int limit) {
  if (pass.phrases.empty()) return std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
  // How many of the query's trigrams each matching row holds.
  std::unordered_map<std::int64_t, int> held;
  const std::string sql = fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?", pass.table);
  for (const auto& phrase : pass.phrases) {
    auto rows = TRY(tx.Query(sql, phrase));
    while (TRY(rows.Next())) {
      std::int64_t row = 0;
      TRY(rows.Scan(row));
      ++held[row];
    }
  }
  // The rows the word pass did not find that could reach the floor. A
  // division rounds monotonically, so a row whose bound is below the floor
  // has a similarity below it too.
  const double trigrams = double(pass.phrases.size());
  std::vector<std::int64_t> could;
  double best = 0;
  for (const auto& [row, m] : held) {
    const double bound = double(m) / trigrams;
    if (bound < pass.floor || wordRows.contains(row)) continue;
    could.push_back(row);
    best = std::max(best, bound);
  }
  using Rows = std::optional<std::vector<std::int64_t>>;
  if (could.empty()) return Rows(std::vector<std::int64_t>{});
  if (held.size() <= pass.rankedRows) {
    std::sort(could.begin(), could.end());
    return Rows(std::move(could));
  }
  // Enough word hits score above anything a trigram row can reach: they
  // fill the answer ahead of every such row.
  if (limit > 0 && std::count_if(wordScores.begin(), wordScores.end(), [&](double s) { return s > best; }) >= limit)
    return Rows(std::vector<std::int64_t>{});
  return Rows(std::nullopt);
}

}  // namespace velmo::db
