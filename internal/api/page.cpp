/*
 * Reads the paging parameters of a list request and makes and checks the cursors that lead from
 * page to page. A cursor is base64url text of a small JSON object with a digest of the listing and
 * the key values to go on from. ParsePage and NewPage set the digest before they decode a cursor,
 * because Decode compares the two. Encode uses the same digest, so the next cursor fits the
 * listing it was issued for.
 */
#include "api/page.hpp"

#include <algorithm>

#include <openssl/sha.h>

#include "api/context.hpp"
#include "base/encoding.hpp"

namespace velmo::api {

namespace {

// The cursor's content: {"l": listing digest, "k": [key values]}.
struct CursorJSON {
  // Encode writes these member names by hand, so they must be changed together.
  std::string l;
  std::vector<RawJSON> k;
};
BOOST_DESCRIBE_STRUCT(CursorJSON, (), (l, k))

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ListingDigest(std::string_view listing) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(listing.data()), listing.size(), sum);
  // Nine of the digest's bytes give twelve base64url characters with no padding, which keeps
  // cursors short.
  return Base64URL(std::string_view(reinterpret_cast<const char*>(sum), 9));
}

Error CursorError() { return ParamError("cursor", "is invalid or belongs to a different listing"); }

std::string Page::Encode(const Key& values) const {
  std::string out = R"({"l":)";
  AppendJsonString(out, listing_);
  out += R"(,"k":[)";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // Integers are written bare and texts quoted, for example "k":["apple","d"], so a reader can
    // tell the kinds apart.
    if (const auto* n = std::get_if<std::int64_t>(&values[i]))
      out += std::to_string(*n);
    else
      AppendJsonString(out, std::get<std::string>(values[i]));
  }
  out += "]}";
  return Base64URL(out);
}

Status Page::Decode(std::string_view cursor) {
  // Padding is refused before decoding.
  if (cursor.find('=') != std::string_view::npos) return velmo::Fail(CursorError());
  auto bytes = DecodeBase64URL(cursor);
  if (!bytes) return velmo::Fail(CursorError());
  CursorJSON c;
  // A cursor without key values holds no position, so it is refused like one from another listing.
  if (!json::Unmarshal(*bytes, c) || c.l != listing_ || c.k.empty()) return velmo::Fail(CursorError());
  key_ = std::move(c.k);
  return {};
}

Result<Page> ParsePage(const http::Request& r, std::string_view listing) {
  Page p;
  p.listing_ = ListingDigest(listing);
  auto q = r.Query();
  if (q.Has("limit")) {
    std::string v = q.Get("limit");
    if (!AllDigits(v)) return velmo::Fail(ParamError("limit", "must be a whole number from 1 to 100"));
    auto nz = v.find_first_not_of('0');
    if (nz == std::string::npos) return velmo::Fail(ParamError("limit", "must be a whole number from 1 to 100"));
    std::string_view digits = std::string_view(v).substr(nz);
    // Leading zeros are skipped, so "007" is 7. More than three digits left means over 100 and
    // skips stoi, which would throw on a very long number; "250" becomes 100.
    p.Limit = digits.size() > 3 ? 100 : std::min(100, std::stoi(std::string(digits)));
  }
  if (q.Has("count")) {
    std::string v = q.Get("count");
    if (v == "true")
      p.Count = true;
    else if (v != "false")
      return velmo::Fail(ParamError("count", "must be true or false"));
  }
  if (q.Has("cursor")) TRY(p.Decode(q.Get("cursor")));
  return p;
}

Result<Page> NewPage(std::string_view listing, int limit, std::string_view cursor) {
  if (limit < 0) return velmo::Fail(ParamError("limit", "must be 1 or more"));
  Page p;
  p.listing_ = ListingDigest(listing);
  // Zero means the caller gave no limit.
  p.Limit = limit == 0 ? 25 : limit;
  if (!cursor.empty()) TRY(p.Decode(cursor));
  return p;
}

std::string NextURL(const http::Request& r, std::string_view cursor, int limit) {
  auto q = r.Query();
  // Set replaces the old cursor and limit and leaves the other parameters, so a request for 500
  // links on with limit=100.
  q.Set("cursor", cursor);
  q.Set("limit", std::to_string(limit));
  return Origin(r.ctx) + r.path + "?" + q.Encode();
}

PaginationMeta Meta(http::ResponseWriter& w, const http::Request& r, const Page& p,
                    const std::optional<std::string>& next) {
  PaginationMeta m;
  m.Limit = p.Limit;
  m.NextCursor = next;
  if (next) w.header().Set("Link", "<" + NextURL(r, *next, p.Limit) + ">; rel=\"next\"");
  return m;
}

Result<std::optional<Time>> TimeParam(const http::Request& r, std::string_view name) {
  auto q = r.Query();
  // An absent parameter is no error and gives an empty optional; a present but empty one goes to
  // Bind.
  if (!q.Has(name)) return std::optional<Time>();
  Time t;
  if (!t.Bind(q.Get(name)))
    return velmo::Fail(ParamError(name, "must be an ISO 8601 time with a UTC offset, e.g. 2026-10-01T09:30:00Z"));
  return std::optional<Time>(t.UTC());
}

}  // namespace velmo::api
