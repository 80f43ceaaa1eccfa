// Manual order: moving one record to a requested place and renumbering.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tasks/internal.hpp"

namespace velmo::tasks {

// Takes the moved record out of the order, puts it back at the requested place and numbers
// everything from 1. With a, b, c, d at 1 to 4, moving d to 2 gives a, d, b, c: a is left alone
// and three rows are written.
Status renumber(const db::Tx& tx, std::string_view table, std::string_view query, std::span<const db::Arg> args,
                std::int64_t requested, std::string_view moved) {
  std::map<std::string, std::int64_t, std::less<>> stored;
  std::vector<std::string> order;
  {
    auto rows = TRY(tx.QueryArgs(query, args));
    while (TRY(rows.Next())) {
      std::string id;
      std::int64_t pos = 0;
      TRY(rows.Scan(id, pos));
      if (id != moved) order.push_back(id);
      stored.emplace(std::move(id), pos);
    }
  }
  // The moved record is not in order at this point, so k is the last possible place. Larger
  // requests land there, while zero and negative ones go to the front.
  std::int64_t k = std::int64_t(order.size()) + 1;
  std::int64_t n = std::min(requested, k);
  std::size_t at = n >= 2 ? std::size_t(n - 1) : 0;
  order.insert(order.begin() + std::ptrdiff_t(at), std::string(moved));
  std::string sql = fmt::format("UPDATE {} SET position = ?, updated_at = ? WHERE id = ?", table);
  std::int64_t j = 0;
  for (const auto& id : order) {
    ++j;
    auto it = stored.find(id);
    // Rows already in place are skipped, which keeps their updated_at unchanged.
    if (it != stored.end() && it->second == j) continue;
    TRY(tx.Exec(sql, j, tx.Now(), id));
  }
  return {};
}

static std::string_view trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts a number or a string holding one. Blank text and null give neither a position nor a
// problem, meaning no move was asked for.
Requested position(const api::RawJSON& raw) {
  std::string text;
  std::string decoded;
  if (api::json::Unmarshal(raw.text, decoded))
    text = std::string(trimmed(decoded));
  else
    text = std::string(trimmed(raw.text));
  if (text.empty() || text == "null") return {};
  double d = 0;
  {
    const char* b = text.data();
    const char* e = b + text.size();
    const char* p = b;
    // from_chars doesn't accept a leading plus sign, so it is stepped over here.
    if (p != e && *p == '+') ++p;
    auto [end, ec] = std::from_chars(p, e, d);
    if (ec != std::errc() || end != e || !std::isfinite(d)) return {std::nullopt, "is not a number"};
  }
  // Text that parses as a number may still not be an integer: "2.0", "1e3" and "+-5" all stop at a
  // character that isn't a digit.
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return {std::nullopt, "must be an integer"};
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return {std::nullopt, "must be an integer"};
  double lo = double(std::numeric_limits<std::int32_t>::min()), hi = double(std::numeric_limits<std::int32_t>::max());
  // Clamping keeps the conversion in range: 99999999999 becomes 2147483647, which renumber then
  // reduces to the last place.
  d = std::clamp(d, lo, hi);
  return {std::int64_t(d), {}};
}

// The flag is false only for a value that is neither text nor number. Absent and null values count
// as valid empty text, and a bare number such as 2024 is taken as its digits.
std::pair<std::string, bool> str(const api::Opt<api::RawJSON>& m) {
  if (!m.Set || m.Null) return {"", true};
  std::string s;
  if (api::json::Unmarshal(m.Value.text, s)) return {s, true};
  api::json::Reader r(m.Value.text);
  if (r.Peek() == api::json::Kind::Number) {
    std::string_view num;
    if (r.NumberText(num)) return {std::string(num), true};
  }
  return {"", false};
}

}  // namespace velmo::tasks
