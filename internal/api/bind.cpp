/*
 * Turns the text of query parameters and headers into typed values. The Convert overloads each
 * parse one text into one type, while Lookup, List and Header find the fields by name and settle
 * what a missing or repeated one means. Problems come back as a failed Status.
 */
#include "api/bind.hpp"

#include <fmt/format.h>

namespace velmo::api::bind {

Status Convert(std::string_view text, std::string& out) {
  out.assign(text);
  return {};
}

Status Convert(std::string_view text, std::int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches both empty text and a lone sign.
  if (s.empty()) return velmo::Fail(fmt::format("parsing \"{}\": not a whole number", text));
  // Accumulate towards the negative end, which holds one more value.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return velmo::Fail(fmt::format("parsing \"{}\": not a whole number", text));
    int d = c - '0';
    // Tests before multiplying, so n can't overflow. With n at -922337203685477580, a digit 8
    // passes and lands on kMin; for 9 the bound is -922337203685477579, so it is refused.
    if (n < (kMin + d) / 10) return velmo::Fail(fmt::format("parsing \"{}\": out of range", text));
    n = n * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus gets this far, but has no positive counterpart in 64
    // bits.
    if (n == kMin) return velmo::Fail(fmt::format("parsing \"{}\": out of range", text));
    n = -n;
  }
  out = n;
  return {};
}

Status Convert(std::string_view text, bool& out) {
  // Exact spellings alone count, so "tRUE" or "yes" is refused.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return out = true, Status{};
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return out = false, Status{};
  return velmo::Fail(fmt::format("parsing \"{}\": not a truth value", text));
}

Status Convert(std::string_view text, Date& out) {
  // Empty text gives a default Date instead of a parse failure.
  if (text.empty()) {
    out = Date();
    return {};
  }
  out = TRY(Date::Parse(text));
  return {};
}

Status Convert(std::string_view text, Time& out) { return out.Bind(text); }

Found Lookup(const http::Values& q, std::string_view name) {
  Found f;
  for (const auto& field : q.Fields()) {
    if (field.name != name) continue;
    // Keeps the first value but counts on, so a caller can refuse repeats.
    if (f.count++ == 0) f.first = field.value;
  }
  return f;
}

Found Lookup(const http::Header& h, std::string_view name) {
  Found f;
  for (const auto& field : h.Fields()) {
    // Header names match in either case, query names exactly.
    if (!http::EqualFold(field.name, name)) continue;
    if (f.count++ == 0) f.first = field.value;
  }
  return f;
}

// Repeats are joined in order: tag=a&tag=b,c gives "a,b,c". A present but empty parameter gives an
// empty string and satisfies required.
Status List(const http::Values& q, std::string_view name, bool required, std::optional<std::string>& out) {
  std::optional<std::string> joined;
  for (const auto& field : q.Fields()) {
    if (field.name != name) continue;
    if (joined) *joined += ',';
    else joined.emplace();
    *joined += field.value;
  }
  if (!joined && required) return velmo::Fail(RequiredParam(name));
  out = std::move(joined);
  return {};
}

Status Header(const http::Header& h, std::string_view name, std::optional<std::string>& out) {
  Found f = Lookup(h, name);
  // A missing header leaves out as it was, whereas List resets it.
  if (f.count == 0) return {};
  if (f.count > 1) return velmo::Fail(TooManyValuesForParam(name, f.count));
  out.emplace(f.first);
  return {};
}

}  // namespace velmo::api::bind
