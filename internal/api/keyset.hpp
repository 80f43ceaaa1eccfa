// Keyset listings answered as paged lists: the request's "order",
// "direction", "updated_since", "limit", "count" and "cursor" applied to a
// listing::Spec, with cursors bound to the listing that issued them.
//
//   auto [ids, meta] = TRY(api::ListPage(w, r, tx, spec));
//   ... load the records of ids, in order ...
//   api::JSON(w, 200, api::List<api::Project>{std::move(items), meta});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/models.hpp"
#include "base/error.hpp"
#include "http/http.hpp"
#include "listing/listing.hpp"

namespace velmo::api {

// The order of a list operation as its bound parameter record carries it.
// The page itself ("limit", "count", "cursor") is read by ParsePage, whose
// rules for those are stricter than the binder's.
struct Sorting {
  std::optional<std::string> order, direction;
  std::optional<velmo::Time> updated_since;
};

// The sorting members of a list operation's parameter record (those it has).
template <class Params>
Sorting SortingOf(const Params& p) {
  Sorting s;
  if constexpr (requires { p.order; })
    if (p.order) s.order = p.order->str();
  if constexpr (requires { p.direction; })
    if (p.direction) s.direction = p.direction->str();
  if constexpr (requires { p.updated_since; })
    if (p.updated_since) s.updated_since = p.updated_since->Millis();
  return s;
}

// One page of a list operation: its identifiers in order and the meta
// (the Link header is set when a next page exists).
Result<std::pair<std::vector<std::string>, PaginationMeta>> ListPage(http::ResponseWriter& w, const http::Request& r,
                                                                     const db::Tx& tx, listing::Spec spec,
                                                                     const Sorting& sorting);
// The same reading the sorting from the query, for operations whose
// parameters are not bound from the route table.
Result<std::pair<std::vector<std::string>, PaginationMeta>> ListPage(http::ResponseWriter& w, const http::Request& r,
                                                                     const db::Tx& tx, listing::Spec spec);

// The same with the paging values given by the caller (MCP list tools,
// named views): empty order or direction mean the Spec's; no count.
Result<std::pair<std::vector<std::string>, std::optional<std::string>>> ListIDs(const db::Tx& tx, std::string_view order,
                                                                                std::string_view direction, int limit,
                                                                                std::string_view cursor,
                                                                                listing::Spec spec);

}  // namespace velmo::api
