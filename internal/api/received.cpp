/*
 * Converts epoch milliseconds to the API's Time; a source given without a time is dropped.
 */
#include "api/received.hpp"

#include <utility>

#include "api/time.hpp"

namespace velmo::api {

std::optional<ReceivedViaAPI> Received(std::optional<std::int64_t> at_ms, std::optional<std::string> source) {
  if (!at_ms) return std::nullopt;
  return ReceivedViaAPI{Time(FromUnixMillis(*at_ms)), std::move(source)};
}

}  // namespace velmo::api
