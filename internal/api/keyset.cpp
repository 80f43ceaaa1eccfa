/*
 * Answers one page of a listing by running a listing::Query from the position in the request's
 * cursor and encoding the position it returns as the next cursor. The query is made first, because
 * the page is parsed against the query's listing text and a cursor issued for another listing is
 * refused. KeyOf then gives the cursor's raw values the types the query expects, and Run turns an
 * unfit key into the same cursor error.
 */
#include "api/keyset.hpp"

#include <algorithm>

#include "api/page.hpp"

namespace velmo::api {

namespace {

// The cursor's key read as the listing's key kinds.
Result<std::vector<listing::KeyValue>> KeyOf(const Page& page, const listing::Query& q) {
  // Without a cursor the key stays empty, which stands for the start of the listing.
  std::vector<listing::KeyValue> out;
  if (!page.HasCursor()) return out;
  auto kinds = q.KeyKinds();
  // Checked before the loop, which indexes page.key() by the positions of kinds.
  if (kinds.size() != page.key().size()) return velmo::Fail(CursorError());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == listing::KeyKind::Integer) {
      std::int64_t n = 0;
      if (!json::Unmarshal(page.key()[i].text, n)) return velmo::Fail(CursorError());
      out.emplace_back(n);
    } else {
      std::string s;
      if (!json::Unmarshal(page.key()[i].text, s)) return velmo::Fail(CursorError());
      out.emplace_back(std::move(s));
    }
  }
  return out;
}

Result<listing::Page> Run(const db::Tx& tx, const listing::Query& q, const Page& page) {
  auto after = TRY(KeyOf(page, q));
  auto lp = q.Run(tx, listing::Position{std::move(after), page.Limit, page.Count});
  // A key the query itself rejects came from the client's cursor, so it becomes the cursor error;
  // other failures pass through unchanged.
  if (!lp && lp.error().Is(listing::ErrBadKey())) return velmo::Fail(CursorError());
  return lp;
}

// A present but empty parameter gives an empty view, not nullopt, so "direction=" reaches the
// query and is refused there. With a repeated name the first field wins.
std::optional<std::string_view> Param(const http::Values& q, std::string_view name) {
  if (!q.Has(name)) return std::nullopt;
  const auto& fields = q.Fields();
  auto it = std::find_if(fields.begin(), fields.end(), [&](const http::Field& f) { return f.name == name; });
  return std::string_view(it->value);
}

}  // namespace

Result<std::pair<std::vector<std::string>, PaginationMeta>> ListPage(http::ResponseWriter& w, const http::Request& r,
                                                                     const db::Tx& tx, listing::Spec spec,
                                                                     const Sorting& sorting) {
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  auto q = TRY(listing::Query::Make(std::move(spec), view(sorting.order), view(sorting.direction),
                                    sorting.updated_since));
  auto page = TRY(ParsePage(r, q.Listing()));
  auto lp = TRY(Run(tx, q, page));
  std::optional<std::string> next;
  if (lp.Next) next = page.Encode(*lp.Next);
  auto meta = Meta(w, r, page, next);
  // A count that was asked for is reported as 0 when the query gave none, so the member is still
  // written.
  if (page.Count) meta.TotalCount = lp.Total.value_or(0);
  return std::pair{std::move(lp.IDs), std::move(meta)};
}

Result<std::pair<std::vector<std::string>, PaginationMeta>> ListPage(http::ResponseWriter& w, const http::Request& r,
                                                                     const db::Tx& tx, listing::Spec spec) {
  auto query = r.Query();
  Sorting sorting;
  if (auto o = Param(query, "order")) sorting.order = std::string(*o);
  if (auto d = Param(query, "direction")) sorting.direction = std::string(*d);
  // A malformed time fails here, before Query::Make checks order and direction.
  if (auto since = TRY(TimeParam(r, "updated_since"))) sorting.updated_since = since->Millis();
  return ListPage(w, r, tx, std::move(spec), sorting);
}

Result<std::pair<std::vector<std::string>, std::optional<std::string>>> ListIDs(const db::Tx& tx, std::string_view order,
                                                                                std::string_view direction, int limit,
                                                                                std::string_view cursor,
                                                                                listing::Spec spec) {
  // Empty text means "not given" here, unlike in Param, so the Spec's own order applies.
  auto o = order.empty() ? std::nullopt : std::optional<std::string_view>(order);
  auto d = direction.empty() ? std::nullopt : std::optional<std::string_view>(direction);
  auto q = TRY(listing::Query::Make(std::move(spec), o, d));
  // NewPage takes a limit of 0 as 25 and sets no upper bound, where ParsePage stops at 100.
  auto page = TRY(NewPage(q.Listing(), limit, cursor));
  auto lp = TRY(Run(tx, q, page));
  std::optional<std::string> next;
  if (lp.Next) next = page.Encode(*lp.Next);
  return std::pair{std::move(lp.IDs), std::move(next)};
}

}  // namespace velmo::api
