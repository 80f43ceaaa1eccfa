// The application-page route: static files, then the shell page with the
// answers of a few API reads embedded, so the first paint needs no round trip.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace velmo::app {

struct App;

// The catch-all route "/".
void serveWeb(App& a, http::ResponseWriter& w, http::Request& r);
// The preload text: the reads' JSON keyed by their address, escaped for HTML;
// empty when no read answered.
std::string preload(App& a, const http::Request& r);
// One read through the API chain: its body when it answered 200 with JSON.
std::optional<std::string> preloadOne(App& a, const http::Request& r, std::string_view path);
// "/api/v1/documents?count=true&limit=1&unsorted=true": the path with its
// query re-encoded, names sorted.
std::string preloadKey(std::string_view address);

}  // namespace velmo::app
