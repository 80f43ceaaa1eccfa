/*
 * Looks after the database between normal use: MergeSearch merges the full-text indexes in small
 * steps, and Maintain frees unused pages and optimizes the planner's statistics and those indexes.
 * Both first collect the fts5 table names in a read that ends before the writes begin. Each index
 * step is its own transaction, so earlier work stays when a later step fails.
 */
#include "db/db.hpp"

namespace velmo::db {

namespace {

// A name written into SQL as a quoted identifier.
std::string QuoteIdentifier(std::string_view name) {
  // An inner quote is doubled: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::vector<std::string>> DB::ftsTables(const velmo::Context& ctx) {
  std::vector<std::string> names;
  TRY(Read(ctx, [&](Tx& tx) -> Status {
    auto rows = TRY(tx.Query(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE % USING fts5%' ORDER BY name"));
    std::string name;
    while (TRY(rows.Next())) {
      TRY(rows.Scan(name));
      names.push_back(name);
    }
    return {};
  }));
  return names;
}

// A pass that merged nothing rolls back, so that a round with nothing to
// merge commits nothing; and when nothing at all was committed since such
// a round, there is nothing to merge and no transaction is opened.
Result<int> DB::MergeSearch(const velmo::Context& ctx) {
  // Marks a rollback that is no failure; it is never destroyed, so it stays valid during program
  // exit.
  static const Error& nothing = *new Error(Error::New("nothing to merge"));
  const DataVersion start = Version();
  {
    std::lock_guard lock(mergeMu_);
    if (merged_ == start) return 0;
  }
  auto tables = TRY(ftsTables(ctx));
  int worked = 0;
  for (const auto& table : tables) {
    const std::string q = QuoteIdentifier(table);
    const std::string merge = fmt::format("INSERT INTO {} ({}, rank) VALUES ('merge', {})", q, q, 128);
    for (bool did = true; did;) {
      Status s = Write(ctx, [&](Tx& tx) -> Status {
        std::int64_t before = 0, after = 0;
        TRY(tx.QueryRow("SELECT total_changes()").Scan(before));
        TRY(tx.Exec(merge));
        TRY(tx.QueryRow("SELECT total_changes()").Scan(after));
        // FTS5's merge counts as at least two changes when it did work; a difference of 1 is only
        // the command's own insert.
        did = after - before > 1;
        if (!did) return Fail(nothing);
        return {};
      });
      if (!s && !s.error().Is(nothing)) return Fail(Errorf("merging {}: {}", table, s.error()));
      if (did) ++worked;
    }
  }
  // Remembers the round only if nobody committed meanwhile; otherwise new rows could be skipped
  // next time.
  if (worked == 0 && Version() == start) {
    std::lock_guard lock(mergeMu_);
    merged_ = start;
  }
  return worked;
}

Status DB::Maintain(const velmo::Context& ctx) {
  if (auto s = Write(ctx, [](Tx& tx) -> Status {
        TRY(tx.Exec("PRAGMA incremental_vacuum"));
        return {};
      });
      !s)
    return Fail(Errorf("incremental_vacuum: {}", s.error()));
  if (auto s = direct(ctx, [](Tx& tx) -> Status {
        TRY(tx.Exec("PRAGMA optimize"));
        return {};
      });
      !s)
    return Fail(Errorf("optimize: {}", s.error()));
  auto tables = TRY(ftsTables(ctx));
  for (const auto& table : tables) {
    const std::string q = QuoteIdentifier(table);
    if (auto s = Write(ctx, [&](Tx& tx) -> Status {
          TRY(tx.Exec(fmt::format("INSERT INTO {} ({}) VALUES ('optimize')", q, q)));
          return {};
        });
        !s)
      return Fail(Errorf("optimizing {}: {}", table, s.error()));
  }
  return {};
}

}  // namespace velmo::db
