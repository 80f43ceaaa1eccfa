/*
 * Splits a parameter at its commas and checks each trimmed piece against the allowed values,
 * failing at the first that is not among them.
 */
#include "api/params.hpp"

#include <algorithm>

#include "api/errors.hpp"
#include "text/text.hpp"

namespace velmo::api {

Result<std::vector<std::string>> ValueList(std::string_view name, std::string_view text,
                                           std::span<const std::string_view> allowed) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    auto j = text.find(',', i);
    std::string piece(text::TrimSpace(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    // An empty text or a trailing comma yields an empty piece, refused unless allowed holds an
    // empty value: "open," gives "open" and "".
    if (std::find(allowed.begin(), allowed.end(), piece) == allowed.end()) {
      std::string names;
      for (auto a : allowed) names += (names.empty() ? "" : ", ") + std::string(a);
      return velmo::Fail(ParamError(name, "must be a comma-separated list of " + names));
    }
    out.push_back(std::move(piece));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace velmo::api
