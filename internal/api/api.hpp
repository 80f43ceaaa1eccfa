// The API's machinery for domain packages: wire models, answers and errors,
// request decoding, pagination, downloads and the request context values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/api.gen.hpp"
#include "api/context.hpp"
#include "api/decode.hpp"
#include "api/download.hpp"
#include "api/errors.hpp"
#include "api/keyset.hpp"
#include "api/page.hpp"

namespace velmo::api {

// The record that says a record arrived through the send API: none when
// the time is absent; "source" null when it is.
std::optional<ReceivedViaAPI> Received(std::optional<std::int64_t> at_ms, std::optional<std::string> source);

}  // namespace velmo::api
