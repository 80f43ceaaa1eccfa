// The /api/v1 router: checks every identifier query parameter, dispatches
// on method and path to the operation table, and answers parameter failures
// with the API's uniform errors. Unknown endpoints get a JSON 404.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.hpp"
#include "base/error.hpp"
#include "http/http.hpp"

namespace velmo::api {

// Parameter failures that the operation table reports (typed details of the
// velmo::Error it hands to the error handler).
struct InvalidParamFormatError {  // a value that does not convert
  std::string ParamName;
  velmo::Error Err;
};
struct RequiredParamError {  // a required query parameter is missing
  std::string ParamName;
};
struct TooManyValuesForParamError {  // several values where one is allowed
  std::string ParamName;
  int Count = 0;
};
velmo::Error InvalidParamFormat(std::string_view name, const velmo::Error& cause);
velmo::Error RequiredParam(std::string_view name);
velmo::Error TooManyValuesForParam(std::string_view name, int count);

using ParamErrorHandler = std::function<void(http::ResponseWriter&, http::Request&, const velmo::Error&)>;

// What the operation table registers its operations with.
struct RouterOptions {
  http::Mux* BaseRouter = nullptr;
  std::string BaseURL;  // "/api/v1"
  ParamErrorHandler ErrorHandlerFunc;

  // Registers `h` for the method and the path below BaseURL
  // ("GET", "/tasks/{id}"); the request then knows its matched pattern.
  void Handle(std::string_view method, std::string_view path, http::Handler h) const;
};

// The pattern that matched the request ("GET /api/v1/tasks/{id}"), or "".
std::string MatchedPattern(const http::Request& r);

// The API handler for the server facade. The operation table is found by
// argument-dependent lookup as HandlerWithOptions(facade, options).
template <class Facade>
http::Handler Routes(Facade& facade);

// The same with the registration of the operations given directly.
http::Handler RoutesWith(const std::function<void(const RouterOptions&)>& register_operations);

// The check of every query parameter whose name ends in "_id": each value
// must be a record identifier.
std::optional<Error> IDFilters(const http::Request& r);

// The error handler given to the operation table.
void ParamErrorAnswer(http::ResponseWriter& w, http::Request& r, const velmo::Error& err);

// An optional whole-number query parameter from 1 to `largest`: 0 when
// absent; otherwise the parameter error "<name> <text>.".
Result<std::int64_t> Whole(const http::Values& q, std::string_view name, std::int64_t largest, std::string_view text);

template <class Facade>
http::Handler Routes(Facade& facade) {
  return RoutesWith([&facade](const RouterOptions& o) { HandlerWithOptions(facade, o); });
}

}  // namespace velmo::api
