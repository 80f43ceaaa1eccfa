// Cursor pagination: the paging parameters of a query and the cursors that
// come back from clients. Beyond not crashing: a cursor is accepted only by
// the listing that issued it, and a cursor made from key values reads back
// to exactly those values.
//
// Input: a query string ("limit=5&cursor=..."); the whole input is also
// tried as a bare cursor and, split at "|", as key values for a new cursor
// (a value of digits alone as an integer).
#include <string>

#include "api/page.hpp"
#include "fuzz.hpp"

namespace velmo::fuzz {
namespace {

constexpr std::string_view kListing = "tasks:updated_at:desc";
constexpr std::string_view kOther = "tasks:created_at:desc";

void ReadKey(const api::Page& p) {
  std::int64_t at = 0;
  std::string id;
  (void)p.After(at, id);
  std::string a, b, c;
  (void)p.After(a, b, c);
  std::optional<std::int64_t> n;
  (void)p.After(n);
}

bool Digits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  std::string_view in = Input(data, size);

  http::Request r;
  r.raw_query = std::string(in);
  if (auto p = api::ParsePage(r, kListing)) {
    Check(p->Limit >= 1 && p->Limit <= 100, "a page's limit is from 1 to 100");
    ReadKey(*p);
    if (p->HasCursor()) Check(!api::ParsePage(r, kOther), "a cursor is refused by another listing");
  }

  if (auto p = api::NewPage(kListing, 0, in)) ReadKey(*p);

  // Key values through a cursor and back.
  api::Key key;
  for (auto part : Split(in, '|', 8)) {
    if (Digits(part))
      key.emplace_back(std::stoll(std::string(part)));
    else
      key.emplace_back(std::string(part));
  }
  auto issuer = api::NewPage(kListing, 10, "");
  Check(bool(issuer), "a page without a cursor");
  std::string cursor = issuer->Encode(key);
  auto back = api::NewPage(kListing, 10, cursor);
  Check(bool(back), "a cursor reads back in its own listing", cursor);
  Check(!api::NewPage(kOther, 10, cursor), "a cursor is refused by another listing", cursor);
  Check(back->key().size() == key.size(), "a cursor keeps every key value", cursor);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const std::string& raw = back->key()[i].text;
    if (const auto* n = std::get_if<std::int64_t>(&key[i])) {
      std::int64_t got = -1;
      Check(bool(api::json::Unmarshal(raw, got)) && got == *n, "an integer key value reads back", raw);
    } else {
      // Texts are written as valid UTF-8 (anything else as U+FFFD), so a
      // text that is valid UTF-8 reads back unchanged.
      std::string got;
      Check(bool(api::json::Unmarshal(raw, got)), "a text key value reads back", raw);
      std::string written;
      AppendJsonString(written, std::get<std::string>(key[i]));
      std::string expect;
      (void)api::json::Unmarshal(written, expect);
      Check(got == expect, "a text key value reads back as written", raw);
    }
  }
  return 0;
}
