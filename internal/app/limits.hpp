// Body read deadlines, upload size limits and response compression: three
// wrappers of the root chain, and the upload deadline step of the API chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace velmo::app {

struct App;

// Gives a request body the ordinary read deadline (30 seconds).
http::Handler limitReads(App& a, http::Handler next);
// Refuses uploads without a declared length or above their limit.
http::Handler limitUploads(http::Handler next);
// Compresses JSON and HTML answers of 1024 bytes or more for gzip clients.
http::Handler compress(http::Handler next);
// Gives upload routes the longer body deadline (10 minutes from now).
void extendUpload(App& a, http::Request& r);
// How gathering the request's body ended early, known before it is read.
std::optional<Error> bodyFailure(const http::Request& r);
// The path with every run of "/" reduced to one.
std::string squeeze(std::string_view path);

}  // namespace velmo::app
