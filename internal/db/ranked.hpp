// Whether a row of an FTS5 table comes among the first n that a match of
// any of some phrases answers in rank order (bm25, the default rank),
// proven without ranking every row the phrases match.
//
// A phrase adds less than idf * (k1 + 1) to a row's bm25 score, so a row
// holding only phrases whose bounds add up to less than the row's own score
// ranks after it: the rows that can come before it all hold one of the
// other phrases, and when at most n rows do, it is among the first n.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db.hpp"

namespace velmo::db {

class RankedFirst {
 public:
  // `phrases` are match expressions of one phrase each; the match is all
  // of them joined with OR.
  RankedFirst(std::string table, std::vector<std::string> phrases, int n)
      : table_(std::move(table)), phrases_(std::move(phrases)), n_(n) {}

  // True when the row is among the first n; false when that could not be
  // shown (it may or may not be).
  Result<bool> Holds(const Tx& tx, std::int64_t rowid) {
    if (!loaded_) TRY(load(tx));
    double rank = 0;
    {
      auto rows = TRY(tx.Query(fmt::format("SELECT rank FROM \"{}\" WHERE \"{}\" MATCH ? AND rowid = ?", table_, table_),
                               any(all()), rowid));
      if (!TRY(rows.Next())) return false;
      TRY(rows.Scan(rank));
    }
    const auto needed = neededToScore(-rank);
    if (needed.empty()) return false;
    std::int64_t holding = 0;
    TRY(tx.QueryRow(fmt::format("SELECT count(*) FROM (SELECT rowid FROM \"{}\" WHERE \"{}\" MATCH ? LIMIT ?)", table_,
                                table_),
                    any(needed), std::int64_t(n_) + 1)
            .Scan(holding));
    return holding <= n_;
  }

 private:
  // The row count bm25 takes (the table's averages record: rows inserted,
  // less those deleted where the table keeps their content) and each
  // phrase's bound from the rows that hold it.
  Status load(const Tx& tx) {
    double rows = 0;
    {
      auto r = TRY(tx.Query(fmt::format("SELECT block FROM \"{}_data\" WHERE id = 1", table_)));
      if (TRY(r.Next())) {
        Bytes block;
        TRY(r.Scan(block));
        rows = double(varint(block));
      }
    }
    for (const auto& p : phrases_) {
      std::int64_t hits = 0;
      TRY(tx.QueryRow(fmt::format("SELECT count(*) FROM \"{}\" WHERE \"{}\" MATCH ?", table_, table_), p).Scan(hits));
      double idf = std::log((rows - double(hits) + 0.5) / (double(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      // f (k1 + 1) / (f + k1 (1 - b + b D / avgdl)) stays below k1 + 1 = 2.2,
      // k1 (1 - b) being above 0.
      bounds_.push_back(idf * 2.2);
    }
    loaded_ = true;
    return {};
  }

  // SQLite's variable-length integer, as FTS5 writes it.
  static std::uint64_t varint(const Bytes& b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size() && i < 9; ++i) {
      if (i == 8) return (v << 8) | b[i];
      v = (v << 7) | (b[i] & 0x7F);
      if (!(b[i] & 0x80)) break;
    }
    return v;
  }

  std::vector<std::size_t> all() const {
    std::vector<std::size_t> out(phrases_.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
  }

  // The phrases left when those of the smallest bounds are dropped while
  // their bounds add up to less than `score`: a row holding none of the
  // rest scores less.
  std::vector<std::size_t> neededToScore(double score) const {
    std::vector<std::size_t> order = all();
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bounds_[a] < bounds_[b]; });
    double sum = 0;
    std::size_t dropped = 0;
    while (dropped < order.size() && sum + bounds_[order[dropped]] < score) sum += bounds_[order[dropped++]];
    return {order.begin() + long(dropped), order.end()};
  }

  std::string any(const std::vector<std::size_t>& which) const {
    std::string out;
    for (std::size_t i : which) {
      if (!out.empty()) out += " OR ";
      out += phrases_[i];
    }
    return out;
  }

  std::string table_;
  std::vector<std::string> phrases_;
  int n_;
  bool loaded_ = false;
  std::vector<double> bounds_;
};

}  // namespace velmo::db
