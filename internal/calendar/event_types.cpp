// The event_types filter of the calendar's listings.
#include <algorithm>

#include "calendar/internal.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"

namespace velmo::calendar {

Result<std::vector<std::string>> parseEventTypes(std::string_view text) {
  static const std::vector<std::string> keys = vocab::Keys("event_types");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = text.find(',', at);
    std::string item(trimSpace(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    if (item != "none" && std::find(keys.begin(), keys.end(), item) == keys.end())
      return Fail(api::ParamError("event_types", "must contain event type keys or none"));
    out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool typeKept(const std::vector<std::string>& filter, const std::optional<std::string>& typeKey) {
  return std::binary_search(filter.begin(), filter.end(), typeKey.value_or("none"));
}

}  // namespace velmo::calendar
