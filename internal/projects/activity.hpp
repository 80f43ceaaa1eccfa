// The shape of a project's activity feed. The feed merges entries that other
// packages supply (completed tasks, task moves, documents, notes) with the
// project's own events; each supplier is a source of entries after a cursor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/models/projects.gen.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::projects {

// The sort key of an entry and the content of the feed's cursor. The feed
// runs by At descending, then Rank ascending, then ID descending.
struct Mark {
  std::int64_t At = 0;  // Unix ms
  int Rank = 0;
  std::string ID;

  // Whether this mark sorts after `cursor` in the feed's order.
  bool After(const Mark& cursor) const;
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct Entry {
  projects::Mark Mark;
  api::ProjectActivity Item;
};

// (tx, project id, cursor, limit): at most limit entries after the cursor, newest first.
using ActivitySource =
    std::function<Result<std::vector<Entry>>(const db::Tx&, const std::string&, const std::optional<Mark>&, int)>;
// (tx): project id -> Unix ms of the project's latest activity of the source's kind.
using LatestSource = std::function<Result<std::map<std::string, std::int64_t>>(const db::Tx&)>;

// The SQL condition that keeps the rows of a source of `rank` that come after
// the cursor, over its time and id columns, and the condition's arguments.
struct Condition {
  std::string SQL;
  std::vector<db::Arg> Args;
};
Condition After(const std::optional<Mark>& cursor, int rank, std::string_view timeColumn, std::string_view idColumn);

// Runs a query whose rows are (id, time in ms): one mark of `rank` per row, in row order.
Result<std::vector<Mark>> ScanMarks(const db::Tx& tx, int rank, std::string_view query, std::span<const db::Arg> args);
// Runs a query whose rows are (project id, time in ms).
Result<std::map<std::string, std::int64_t>> ScanLatest(const db::Tx& tx, std::string_view query,
                                                        std::span<const db::Arg> args = {});

}  // namespace velmo::projects
