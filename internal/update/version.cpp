/*
 * Parses, orders and prints release versions, with a Beta of 0 standing for a stable release
 * throughout: ParseVersion takes the text apart from the front with two small helpers, and Compare
 * and String then work on the numbers alone.
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace velmo::update {

namespace {

// "0" or one to nine digits without a leading zero, at the front of s.
bool number(std::string_view& s, int& out) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // Nine digits are at most 999999999, which fits a 32-bit int, so the sum below can't overflow.
  if (n == 0 || n > 9 || (n > 1 && s[0] == '0')) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) out = out * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (Beta > 0) s += fmt::format("-beta.{}", Beta);
  return s;
}

int Compare(const Version& a, const Version& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  if (a.Beta == b.Beta) return 0;
  // The numbers match and just one side is a beta; the stable one, with 0, is newer.
  if (a.Beta == 0) return 1;
  if (b.Beta == 0) return -1;
  return a.Beta < b.Beta ? -1 : 1;
}

Result<Version> ParseVersion(std::string_view text) {
  Version v;
  std::string_view s = text;
  bool ok = number(s, v.Major) && take(s, ".") && number(s, v.Minor) && take(s, ".") && number(s, v.Patch);
  // Beta 0 is refused because it would read back as the stable release.
  if (ok && !s.empty()) ok = take(s, "-beta.") && number(s, v.Beta) && v.Beta > 0;
  if (!ok || !s.empty()) return Fail(fmt::format("{} isn't a version like 1.2.3 or 1.2.3-beta.1", QuoteText(text)));
  return v;
}

}  // namespace velmo::update
