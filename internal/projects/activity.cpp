/*
 * Decides which entries come after a cursor, both in memory and as SQL, and collects the rows of
 * such queries. Mark::After and the free After must express the same order, or a page of the feed
 * would repeat or skip entries. The scan functions run inside the caller's transaction and stop at
 * the first error.
 */
#include "projects/activity.hpp"

#include <fmt/format.h>

namespace velmo::projects {

bool Mark::After(const Mark& c) const {
  if (At != c.At) return At < c.At;
  if (Rank != c.Rank) return Rank > c.Rank;
  return ID < c.ID;
}

Condition After(const std::optional<Mark>& cursor, int rank, std::string_view timeColumn, std::string_view idColumn) {
  if (!cursor) return {"1", {}};
  // Lower ranks come first at one instant. A cursor of rank 3 at time 5 has already passed the
  // rank 2 rows of time 5, so they are left out; a cursor of rank 1 has not reached them, hence
  // the <= below.
  if (cursor->Rank > rank) return {fmt::format("{} < ?", timeColumn), {cursor->At}};
  if (cursor->Rank < rank) return {fmt::format("{} <= ?", timeColumn), {cursor->At}};
  return {fmt::format("({}, {}) < (?, ?)", timeColumn, idColumn), {cursor->At, cursor->ID}};
}

Result<std::vector<Mark>> ScanMarks(const db::Tx& tx, int rank, std::string_view query, std::span<const db::Arg> args) {
  std::vector<Mark> out;
  auto rows = TRY(tx.QueryArgs(query, args));
  while (TRY(rows.Next())) {
    Mark m{.Rank = rank};
    TRY(rows.Scan(m.ID, m.At));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> ScanLatest(const db::Tx& tx, std::string_view query,
                                                        std::span<const db::Arg> args) {
  std::map<std::string, std::int64_t> out;
  auto rows = TRY(tx.QueryArgs(query, args));
  while (TRY(rows.Next())) {
    std::string id;
    std::int64_t at = 0;
    TRY(rows.Scan(id, at));
    // If a project id comes up twice, the later row wins.
    out[std::move(id)] = at;
  }
  return out;
}

}  // namespace velmo::projects
