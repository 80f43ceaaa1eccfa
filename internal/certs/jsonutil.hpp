// Reading the JSON answers of the ACME server and of Cloudflare.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

#include <boost/json/object.hpp>

namespace velmo::certs {

// The member of `o` whose name is `name` in any ASCII case; null when none is.
inline const boost::json::value* Member(const boost::json::object& o, std::string_view name) {
  for (auto& kv : o) {
    std::string_view k = kv.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; i++)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &kv.value();
  }
  return nullptr;
}

}  // namespace velmo::certs
