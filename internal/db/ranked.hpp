// The rows of a one-column FTS5 table that hold each of a few phrases, read
// without ranking them, and what that tells of the order in which a match of any
// of the phrases answers them by rank (bm25, the default rank).
//
// A phrase adds idf * f * (k1 + 1) / (f + k1 * (1 - b + b * D / avgdl)) to
// a row's score (k1 1.2, b 0.75; f its occurrences in the row, D the row's
// tokens): less than idf * (k1 + 1) whatever f and D, and at least
// idf * (k1 + 1) / (1 + k1 * (1 - b + b * D / avgdl)) in a row that holds
// it. So a row whose phrases' upper shares add up to no more than another
// row's lower shares ranks after that row.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/db.hpp"

namespace velmo::db {

class TrigramRows {
 public:
  // At most this many phrases are read.
  static constexpr std::size_t kMaxPhrases = 64;

  // Reads which of `phrases` (match expressions of one phrase each) every
  // row of `table` holds; with more than kMaxPhrases phrases, or an empty
  // table, nothing is read and Read() is false.
  static Result<TrigramRows> Load(const Tx& tx, const std::string& table, const std::vector<std::string>& phrases) {
    TrigramRows t;
    t.table_ = table;
    if (phrases.empty() || phrases.size() > kMaxPhrases) return t;
    double rows = 0, tokens = 0;
    {
      // The averages record: the rows and tokens bm25 counts.
      auto r = TRY(tx.Query(fmt::format("SELECT block FROM \"{}_data\" WHERE id = 1", table)));
      if (TRY(r.Next())) {
        Bytes block;
        TRY(r.Scan(block));
        std::size_t at = 0;
        rows = double(varint(block, at));
        tokens = double(varint(block, at));
      }
    }
    if (rows <= 0) return t;
    t.avgdl_ = tokens / rows;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      auto r = TRY(tx.Query(fmt::format("SELECT rowid FROM \"{}\" WHERE \"{}\" MATCH ?", table, table), phrases[i]));
      double hits = 0;
      while (TRY(r.Next())) {
        std::int64_t rowid = 0;
        TRY(r.Scan(rowid));
        t.held_[rowid] |= std::uint64_t(1) << i;
        ++hits;
      }
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      t.idf_.push_back(idf);
    }
    t.read_ = true;
    return t;
  }

  bool Read() const { return read_; }

  // The rows holding at least k of the phrases, each with how many it holds.
  std::vector<std::pair<std::int64_t, std::size_t>> Holding(std::size_t k) const {
    std::vector<std::pair<std::int64_t, std::size_t>> out;
    for (const auto& [rowid, mask] : held_)
      if (std::size_t n = std::size_t(std::popcount(mask)); n >= k) out.emplace_back(rowid, n);
    return out;
  }

  // True when the row is shown to be among the first n that the match of
  // any of the phrases answers in rank order (whatever order rows of equal
  // rank take); false when it is not shown.
  Result<bool> AmongFirst(const Tx& tx, std::int64_t rowid, int n) const {
    if (!read_) return false;
    auto it = held_.find(rowid);
    if (it == held_.end()) return false;
    std::int64_t size = 0;
    {
      auto r = TRY(tx.Query(fmt::format("SELECT sz FROM \"{}_docsize\" WHERE id = ?", table_), rowid));
      if (!TRY(r.Next())) return false;
      Bytes sz;
      TRY(r.Scan(sz));
      std::size_t at = 0;
      size = std::int64_t(varint(sz, at));
    }
    const double share = 2.2 / (1 + 1.2 * (0.25 + 0.75 * double(size) / avgdl_));
    double least = 0;
    for (std::size_t i = 0; i < idf_.size(); ++i)
      if (it->second >> i & 1) least += idf_[i] * share;
    least *= 1 - 1e-9;  // rounding
    int before = 0;
    for (const auto& [other, mask] : held_) {
      if (other == rowid) continue;
      double most = 0;
      for (std::size_t i = 0; i < idf_.size(); ++i)
        if (mask >> i & 1) most += idf_[i] * 2.2;
      if (most > least && ++before >= n) return false;
    }
    return true;
  }

 private:
  // SQLite's variable-length integer at `at`, as FTS5 writes them.
  static std::uint64_t varint(const Bytes& b, std::size_t& at) {
    std::uint64_t v = 0;
    for (int k = 0; at < b.size() && k < 9; ++k) {
      const std::uint8_t c = b[at++];
      if (k == 8) return (v << 8) | c;
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    return v;
  }

  std::string table_;
  bool read_ = false;
  double avgdl_ = 0;
  std::vector<double> idf_;
  std::unordered_map<std::int64_t, std::uint64_t> held_;  // rowid -> the phrases it holds
};

}  // namespace velmo::db
