// Reading an operation's parameters from a request, for the generated
// binders of the route table (api/routes.gen.hpp). Path and header values
// are taken as they arrive (the router has decoded each path segment);
// query values as the form decoding of the query gives them.
//
// Text accepted by type:
//   text, enumeration  anything; an enumeration's values are not checked
//   integer            optional "+" or "-", then decimal digits, in 64 bits
//   boolean            1 t T TRUE true True / 0 f F FALSE false False
//   date               YYYY-MM-DD naming a real day; empty gives 0001-01-01
//   time               RFC 3339 (Time::Bind: trimmed, a blank for "+")
//   list               text: every value of the name, in order, joined by
//                      commas (a name given twice is one list)
//
// Each failure is one of the parameter errors of api/router.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/models.hpp"
#include "api/router.hpp"
#include "api/time.hpp"
#include "base/error.hpp"
#include "http/http.hpp"

namespace velmo::api::bind {

Status Convert(std::string_view text, std::string& out);
Status Convert(std::string_view text, std::int64_t& out);
Status Convert(std::string_view text, bool& out);
Status Convert(std::string_view text, Date& out);
Status Convert(std::string_view text, Time& out);
template <class E>
  requires std::is_base_of_v<EnumText<E>, E>
Status Convert(std::string_view text, E& out) {
  out = E(text);
  return {};
}

// A query value looked up by exact name: how often the name came, and its
// first value.
struct Found {
  int count = 0;
  std::string_view first;
};
Found Lookup(const http::Values& q, std::string_view name);
// The same for a header, by name in any case.
Found Lookup(const http::Header& h, std::string_view name);

// A path parameter: the router's decoded value of the wildcard; empty or
// unconvertible text is an InvalidParamFormatError.
template <class T>
Status Path(const http::Request& r, std::string_view name, T& out) {
  std::string v = r.PathValue(name);
  if (v.empty()) return velmo::Fail(InvalidParamFormat(name, velmo::Error::New("the path parameter is empty")));
  if constexpr (std::is_same_v<T, std::string>) {
    out = std::move(v);
    return {};
  } else {
    if (auto s = Convert(v, out); !s) return velmo::Fail(InvalidParamFormat(name, s.error()));
    return {};
  }
}

// A query parameter into its record member. Absent: the member stays
// empty, or a RequiredParamError when required. A date or time takes its
// first value; any other type given more than once fails.
template <class T>
Status Query(const http::Values& q, std::string_view name, bool required, std::optional<T>& out) {
  Found f = Lookup(q, name);
  if (f.count == 0) {
    if (required) return velmo::Fail(RequiredParam(name));
    return {};
  }
  constexpr bool kFirstOnly = std::is_same_v<T, Date> || std::is_same_v<T, Time>;
  if (!kFirstOnly && f.count > 1)
    return velmo::Fail(InvalidParamFormat(name, velmo::Error::New("multiple values for a single value parameter")));
  T v{};
  if (auto s = Convert(f.first, v); !s) return velmo::Fail(InvalidParamFormat(name, s.error()));
  out = std::move(v);
  return {};
}

// A list parameter: every value of the name, in order, joined by commas.
// Absent: the member stays empty, or a RequiredParamError when required.
Status List(const http::Values& q, std::string_view name, bool required, std::optional<std::string>& out);

// A header parameter (text): absent leaves the member empty; more than one
// value is a TooManyValuesForParamError.
Status Header(const http::Header& h, std::string_view name, std::optional<std::string>& out);

}  // namespace velmo::api::bind
