// Reading the maker's services' JSON: members matched without regard to case.
#pragma once

#include <strings.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::kivo {

// The member named `name` in any case; null when absent.
inline const boost::json::value* Member(const boost::json::object& o, std::string_view name) {
  if (auto* v = o.if_contains(name)) return v;
  for (const auto& kv : o)
    if (kv.key().size() == name.size() && strncasecmp(kv.key().data(), name.data(), name.size()) == 0) return &kv.value();
  return nullptr;
}
// A string member; absent or null is empty, another type an error.
inline Result<std::string> Str(const boost::json::object& o, std::string_view name) {
  auto* v = Member(o, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Errorf("{} isn't a string", name));
  return std::string(v->as_string());
}
// The code and message of an error body {"error": {"code", "message"}}.
inline void ReadErrorBody(std::string_view body, std::string& code, std::string& message) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return;
  auto* e = Member(v.as_object(), "error");
  if (!e || !e->is_object()) return;
  auto c = Str(e->as_object(), "code");
  auto m = Str(e->as_object(), "message");
  if (c && m) code = *c, message = *m;
}

}  // namespace velmo::kivo
