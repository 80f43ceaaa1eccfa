// Sample feeds for development and end-to-end runs: the fetcher answers one
// reserved host from generated iCalendar bodies built around the current
// London day, with per-feed overrides a test can set.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "calendar/fetch.hpp"

namespace velmo::calendar {

// The host the sample feeds live on (in the top-level domain reserved for
// testing); every sample event's UID ends in "@" and this host.
inline constexpr std::string_view kFixturesHost = "feeds.velmo.test";

class Fixtures {
 public:
  explicit Fixtures(std::function<Time()> now) : now_(std::move(now)) {}

  // Makes the named feed answer with the status and body; status 0 with an
  // empty body removes the override.
  void Set(const std::string& name, int status, std::string body);
  // Removes every override.
  void Reset();

  // The answer for an address on the reserved host, given the entity tag of
  // the last fetch (empty when none).
  FetchResult fetch(const Address& address, std::string_view etag) const;

 private:
  struct fixtureOverride {
    int status = 0;
    std::string body;
  };
  std::function<Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, fixtureOverride, std::less<>> overrides_;
};

// The feed name of an address's path: without one leading "/" and one
// trailing ".ics".
std::string fixtureName(std::string_view path);

// The body of the named sample feed for the London day of `now`, or none for
// an unknown name.
std::optional<std::string> fixtureFeed(std::string_view name, Time now);

struct holiday {
  std::chrono::sys_days date;
  std::string name;
};
// The eight bank holidays of England and Wales in a year.
std::vector<holiday> bankHolidays(int year);
// Easter Sunday of the Gregorian calendar.
std::chrono::sys_days easterSunday(int year);

}  // namespace velmo::calendar
