// The pieces of keeping a database in step with the migrations that made it
// (private to the package; upgrade.cpp says how they fit).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

#include <map>

namespace velmo::db {

// What the migrations the database applied need before it may be served.
struct DB::Upgrade {
  bool unrecorded = false;                 // the database predates the records
  std::vector<const Migration*> changed;   // the copies that differ from the records
  std::map<int, std::vector<std::string>> gained;  // by version: the statements to apply
  // The base schema, when the database applied a copy of it that kept the
  // task search out of the full-text tables, to be converted.
  const Migration* taskSearch = nullptr;
  bool changesSchema() const {
    if (taskSearch) return true;
    for (const auto& [v, g] : gained)
      if (!g.empty()) return true;
    return false;
  }
  bool empty() const { return !unrecorded && changed.empty() && !taskSearch; }
};

}  // namespace velmo::db

namespace velmo::db::upgrade {

// The SHA-256 of a text in lower-case hexadecimal.
std::string Sha256(std::string_view text);

// The statements of an SQL text, each from its first token to its last as
// written (the text SQLite keeps of a schema object): comments and blanks
// between statements and closing semicolons left out.
std::vector<std::string> Statements(std::string_view sql);

// The statements `now` holds beyond `applied`, when `applied` is still
// there in order; none when a statement of `applied` is missing.
std::optional<std::vector<std::string>> Gained(std::span<const std::string> applied, std::span<const std::string> now);

// Whether a statement only builds schema objects from what is there (an
// index, trigger, view, full-text table or added column), reading data only
// to build or check them.
bool OnlySchema(std::string_view stmt);

// Why a gained statement may not be applied to a database that holds data:
// anything but CREATE, INSERT (whose targets the authorizer checks) and
// ALTER TABLE … ADD.
std::optional<std::string> Unsafe(std::string_view stmt);

// Whether a recorded SHA-256 of the base schema names a copy an earlier
// build applied that searched tasks without the two full-text tables of
// tasks (it logged their changes, or counted them, for a copy in memory).
bool InMemoryTaskSearch(std::string_view sha256);

// Brings a database that applied such a copy to this build's base schema
// `base`: the log, counter and triggers dropped, the two full-text tables
// made (again) as `base` makes them and filled from every task.
Status ConvertTaskSearch(const Tx& tx, const Migration& base);

// Records a migration as applied, making the table of records when missing.
Status RecordApplied(const Tx& tx, const Migration& m);

}  // namespace velmo::db::upgrade
