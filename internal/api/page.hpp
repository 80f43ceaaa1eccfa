// Cursor pagination. A page reads "limit" (default 25, 1 to 100), "count"
// and "cursor" from the query. A cursor holds the sort key of the last row
// of a page and a digest of the listing that issued it (table, filters,
// order, direction), so any other listing refuses it.
//
//   auto page = TRY(api::ParsePage(r, "deletions:deleted_at:asc"));
//   std::int64_t at = 0, seq = 0;
//   bool after = TRY(page.After(at, seq));
//   ... fetch page.Limit + 1 rows after (at, seq) ...
//   auto [kept, meta] = api::Paginate(w, r, page, rows, [](const Row& x) {
//     return api::Key{x.at, x.seq};
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/errors.hpp"
#include "api/json.hpp"
#include "api/models.hpp"
#include "api/time.hpp"
#include "base/error.hpp"
#include "http/http.hpp"

namespace velmo::api {

// One value of a cursor's key: a text (identifiers, text sort values) or an
// integer.
using KeyValue = std::variant<std::int64_t, std::string>;
using Key = std::vector<KeyValue>;

class Page {
 public:
  int Limit = 25;
  bool Count = false;

  // Reads the cursor's key into the destinations, one per key value, in
  // order; false when there is no cursor. A key that does not fit the
  // destinations is refused as the cursor's parameter error.
  template <class... Ts>
  Result<bool> After(Ts&... dst) const;
  // The raw key values (JSON), empty when there is no cursor.
  const std::vector<RawJSON>& key() const { return key_; }
  bool HasCursor() const { return !key_.empty(); }

  // A cursor for this page's listing with the given key values.
  std::string Encode(const Key& values) const;
  // Reads a cursor into the page (the cursor's parameter error on failure).
  Status Decode(std::string_view cursor);
  const std::string& listing() const { return listing_; }

 private:
  friend Result<Page> ParsePage(const http::Request& r, std::string_view listing);
  friend Result<Page> NewPage(std::string_view listing, int limit, std::string_view cursor);
  std::string listing_;
  std::vector<RawJSON> key_;
};

// The paging parameters of the request's query, for the listing text.
Result<Page> ParsePage(const http::Request& r, std::string_view listing);
// The same from explicit values (0 means 25; no upper bound here).
Result<Page> NewPage(std::string_view listing, int limit, std::string_view cursor);

// The first 9 bytes of SHA-256 of the listing text, base64url: 12 characters.
std::string ListingDigest(std::string_view listing);

// The cursor's parameter error.
Error CursorError();

// Keeps the first Limit rows; when there were more, also the cursor that
// points after the last kept row.
template <class Row, class KeyFn>
std::pair<std::vector<Row>, std::optional<std::string>> Next(const Page& p, std::vector<Row> rows, KeyFn key) {
  if (rows.size() <= std::size_t(p.Limit)) return {std::move(rows), std::nullopt};
  rows.resize(std::size_t(p.Limit));
  std::string cursor = p.Encode(key(rows.back()));
  return {std::move(rows), std::move(cursor)};
}

// The meta of a page ("total_count" is for the caller to set), and the
// Link header of the next page when there is one.
PaginationMeta Meta(http::ResponseWriter& w, const http::Request& r, const Page& p,
                    const std::optional<std::string>& next);

// Next, then Meta.
template <class Row, class KeyFn>
std::pair<std::vector<Row>, PaginationMeta> Paginate(http::ResponseWriter& w, const http::Request& r, const Page& p,
                                                     std::vector<Row> rows, KeyFn key) {
  auto [kept, next] = Next(p, std::move(rows), key);
  auto meta = Meta(w, r, p, next);
  return {std::move(kept), std::move(meta)};
}

// The address of the next page: the origin, the path, and the request's
// query with "cursor" and "limit" replaced, names sorted.
std::string NextURL(const http::Request& r, std::string_view cursor, int limit);

// An optional time parameter of the query ("updated_since"), in UTC.
Result<std::optional<Time>> TimeParam(const http::Request& r, std::string_view name);

template <class... Ts>
Result<bool> Page::After(Ts&... dst) const {
  if (key_.empty()) return false;
  if (key_.size() != sizeof...(Ts)) return velmo::Fail(CursorError());
  std::size_t i = 0;
  bool ok = true;
  ((ok = ok && bool(json::Unmarshal(key_[i++].text, dst))), ...);
  if (!ok) return velmo::Fail(CursorError());
  return true;
}

}  // namespace velmo::api
