// Keyset listing: a list operation declares its table, filters and the
// columns a client may order by (a Spec), and this package builds and runs
// one keyset query for it. A page is the next rows after a cursor's sort
// key, ordered by the chosen column and then by identifier, so pages stay
// stable while records come and go.
//
// Cursors themselves (their encoding, the page size parameters, the next
// page's link) belong to the paging layer above. It hands this package the
// key values it read out of a cursor and gets back the key values of the
// next cursor; the listing text of a Query is what cursors are bound to.
//
//   listing::Spec spec{.Name = "projects", .From = "projects",
//                      .Where = {"deleted_at IS NULL"},
//                      .Columns = {{"name", {"name_key", true}}, {"updated_at", {"updated_at"}}},
//                      .Order = "name"};
//   auto q = TRY(listing::Query::Make(std::move(spec), order, direction, since));
//   auto page = TRY(q.Run(tx, {.After = keysFromCursor, .Limit = 25}));
//   // page.IDs in order; page.Next holds the next cursor's key values, if any
//
// MoveTo keeps the hand-made order of small positioned tables as dense
// positions 1, 2, 3 and so on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velmo::db {
class Tx;
}

namespace velmo::listing {

// A value for a placeholder of Spec::Where.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A column a listing may be ordered by.
struct Column {
  std::string SQL;    // a column name, or an expression over the listing's tables
  bool Text = false;  // its values are text; otherwise 64-bit integers
};

// What a list operation declares: a constant part per operation, with the
// filters of the request added.
struct Spec {
  std::string Name;                       // usually the table: "projects"
  std::string From;                       // "facts f JOIN fact_labels l ON l.id = f.label_id"
  std::vector<std::string> Where;         // conditions that must all hold
  std::vector<Value> Args;                // for the placeholders of Where, in order
  std::string Filter;                     // names the filters in effect ("status:open,done"), so a
                                          // cursor only fits the same filters; empty when none
  std::map<std::string, Column> Columns;  // the orders a client may ask for
  std::vector<std::string> Orders;        // the order names as the error offers them; empty: sorted
  std::string Order;                      // when the request names none
  std::string Direction;                  // when the request names none; empty means "asc"
  std::string ID;                         // the identifier column's SQL; empty means "id"
};

// A parameter of the request that the listing refuses: "order" or
// "direction", and what it must be ("must be asc or desc"). Errors of
// Query::Make carry it as their detail; their text is the name, a blank,
// the text and a full stop.
struct ParamError {
  std::string Name;
  std::string Text;
};

// A value of a cursor's key: a text (an identifier or a text sort value) or
// an integer sort value.
using KeyValue = std::variant<std::int64_t, std::string>;
enum class KeyKind { Text, Integer };

// One fetched row: its identifier and its sort value, in text or in n as
// the order column's Text flag says.
struct Key {
  std::string id;
  std::string text;
  std::int64_t n = 0;
};

// Where a page starts and how long it is.
struct Position {
  std::vector<KeyValue> After;  // the cursor's key values; empty for the first page
  int Limit = 25;
  bool Count = false;  // also count the whole filtered listing
};

struct Page {
  std::vector<std::string> IDs;                // the page's identifiers, in order
  std::optional<std::vector<KeyValue>> Next;   // the next cursor's key values, when more rows follow
  std::optional<std::int64_t> Total;           // with Position::Count
};

// A listing resolved against the order, direction and "updated_since" time
// of one request.
class Query {
 public:
  // order and direction: nullopt means the Spec's; a given direction must
  // be "asc" or "desc" (an empty one too is refused), while the Spec's may be
  // empty for "asc". With `since`, the listing keeps rows updated at or after
  // it, in ascending order of "updated_at", whatever was asked.
  static Result<Query> Make(Spec spec, std::optional<std::string_view> order = std::nullopt,
                            std::optional<std::string_view> direction = std::nullopt,
                            std::optional<Time> since = std::nullopt);

  // The text a cursor is bound to: name, filter, since, order and direction.
  const std::string& Listing() const { return listing_; }
  const std::string& Order() const { return order_; }
  const std::string& Direction() const { return direction_; }

  // What a cursor's key holds: the identifier alone when the listing is
  // ordered by it, else the sort value and the identifier.
  std::vector<KeyKind> KeyKinds() const;
  // The key a cursor placed after this row holds.
  std::vector<KeyValue> KeyOf(const Key& row) const;

  // The number of rows of the whole filtered listing.
  Result<std::int64_t> Count(const db::Tx& tx) const;
  // Up to `limit` rows after the key `after` (empty: from the start). A key
  // that does not match KeyKinds() is refused with ErrBadKey().
  Result<std::vector<Key>> Fetch(const db::Tx& tx, std::span<const KeyValue> after, int limit) const;
  // One page: the count when asked, Limit + 1 rows fetched, the first Limit
  // kept, and the next key when the extra row came back.
  Result<Page> Run(const db::Tx& tx, const Position& pos) const;

 private:
  Query() = default;
  Spec spec_;
  std::string order_, direction_, listing_;
  std::string sortSQL_, idSQL_;
  bool text_ = false;    // the sort values are text
  bool byID_ = false;    // keyed by identifier alone
  std::vector<std::string> where_;
  std::vector<Value> args_;
};

// The cursor key given to Fetch does not fit the listing (the paging layer
// answers it as a cursor that belongs to another listing).
const Error& ErrBadKey();

// The listing of a positioned table: in its hand-made order unless the
// request asks for "id", "name" (the text column `name_key`) or
// "updated_at".
Spec Positioned(std::string table, std::string name_key = "name_key");

// Moves one row of a positioned table (columns id, position, updated_at) to
// `position` (from 1; below 1 is first, beyond the end is last) and numbers
// the rows 1, 2, 3 and so on in order of position and id. Only rows whose
// position changes are written, with the transaction's time as updated_at.
// A row that is not in the table gives db::ErrNoRows() and writes nothing.
Status MoveTo(const db::Tx& tx, std::string_view table, std::string_view id, int position);

}  // namespace velmo::listing
