// The deletion feed. Every delete of a synced record writes a tombstone
// naming the record's type in lower snake case ("task", "person_link") in
// the deleting write transaction; a restore withdraws it. API clients read
// the feed to learn which of their copies are gone.
//
//   TRY(sync::Record(tx, "task", {id}));     // soft or hard delete
//   TRY(sync::Revoke(tx, "task", {id}));     // restore within the undo window
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

namespace velmo::sync {

// Writes a tombstone for each identifier, in order, at the transaction's
// time. A record that already has one keeps it, with its first time.
Status Record(const db::Tx& tx, std::string_view recordType, std::span<const std::string> ids);
Status Record(const db::Tx& tx, std::string_view recordType, std::initializer_list<std::string_view> ids);

// Withdraws the tombstones of these identifiers; a missing one is no error.
Status Revoke(const db::Tx& tx, std::string_view recordType, std::span<const std::string> ids);
Status Revoke(const db::Tx& tx, std::string_view recordType, std::initializer_list<std::string_view> ids);

// A table name fixed in the calling store's code (it is written into the
// SQL): only a constant made of letters, digits and underscores compiles.
class Table {
 public:
  consteval Table(const char* name) : name_(name) {  // NOLINT: implicit on purpose
    if (name_.empty()) throw "empty table name";
    for (char c : name_)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) throw "not a table name";
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// Whether `id` was ever used here: a row with this id exists in `table`, or
// a tombstone of this record type does (it outlives the purged record).
Result<bool> Seen(const db::Tx& tx, Table table, std::string_view recordType, std::string_view id);

// One tombstone as the feed reads it.
struct deletion {
  std::int64_t id = 0;      // the tombstone's own number, the second key of the order
  std::string typ;          // record_type
  std::string recordID;     // the deleted record's identifier
  std::int64_t deletedAt = 0;  // Unix milliseconds
};

// A position in the feed: the last (deleted_at, id) a page held.
struct FeedKey {
  std::int64_t deletedAt = 0;
  std::int64_t id = 0;
};

// One page request of GET /deletions, its parameters already checked.
struct FeedQuery {
  std::optional<Time> since;     // only tombstones deleted at or after it
  int limit = 25;                // 1 to 100
  bool count = false;            // also count the filtered set
  std::optional<FeedKey> after;  // the cursor's key
};

struct FeedPage {
  std::vector<deletion> rows;       // at most limit, oldest deletion first, equal times by id
  std::optional<FeedKey> next;      // the key of the next cursor, when there are more rows
  std::optional<std::int64_t> total;  // with count: the size of the filtered set
};

// The listing scope that binds a cursor to its since value:
// "deletions:deleted_at:asc", with since followed by ":" and the time in UTC
// ("2026-01-01 10:00:00.2 +0000 UTC").
std::string FeedScope(std::optional<Time> since);

// Reads one page of the feed (and its count) in one read transaction.
Result<FeedPage> ReadFeed(db::DB& db, const Context& ctx, const FeedQuery& q);

}  // namespace velmo::sync
