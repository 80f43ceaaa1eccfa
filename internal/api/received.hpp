// The record that says a record arrived through the send API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/models/shared.gen.hpp"

namespace velmo::api {

// None when the time is absent; "source" null when it is.
std::optional<ReceivedViaAPI> Received(std::optional<std::int64_t> at_ms, std::optional<std::string> source);

}  // namespace velmo::api
