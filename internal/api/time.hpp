// The API's time and calendar-date types.
//
// Time is an instant with nanoseconds and the offset it was read with; its
// JSON form is UTC with exactly three fractional digits (cut, not rounded)
// and "Z": "2025-03-04T09:05:07.120Z". Date is a calendar day, "2025-03-04".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace velmo::api {

class Time {
 public:
  Time() = default;
  // From the database's millisecond time (UTC).
  Time(velmo::Time t);  // NOLINT: implicit on purpose
  // An instant given as seconds and nanoseconds since the Unix epoch, with
  // the zone offset (in minutes east of UTC) it is shown in.
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos, int offset_minutes = 0);

  // Reads an RFC 3339 date-time into this value (the text of a JSON member
  // or of a query parameter, where a "+" may have arrived as a blank).
  Status Bind(std::string_view text);

  // The same instant in UTC (offset 0).
  Time UTC() const;
  // The instant cut to whole milliseconds.
  velmo::Time Millis() const;
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  int OffsetMinutes() const { return offset_; }

  // The JSON form without quotes.
  std::string Format() const;

  void WriteJSON(json::Writer& w) const;
  json::ReadResult ReadJSON(json::Reader& r);

  // Instants compare regardless of offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  std::int64_t seconds_ = 0;  // since the Unix epoch, UTC
  std::int32_t nanos_ = 0;    // 0 to 999,999,999
  std::int16_t offset_ = 0;   // minutes east of UTC
};

// Parses an RFC 3339 date-time (no blank-for-plus repair).
Result<Time> ParseTime(std::string_view text);

class Date {
 public:
  Date() = default;  // 0001-01-01
  Date(std::chrono::year_month_day d) : d_(d) {}  // NOLINT: implicit on purpose
  static Result<Date> Parse(std::string_view text);

  std::chrono::year_month_day ymd() const { return d_; }
  std::chrono::sys_days days() const { return std::chrono::sys_days(d_); }
  std::string Format() const;

  void WriteJSON(json::Writer& w) const;
  json::ReadResult ReadJSON(json::Reader& r);

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date& a, const Date& b) { return a.d_ <=> b.d_; }

 private:
  std::chrono::year_month_day d_{std::chrono::year(1), std::chrono::January, std::chrono::day(1)};
};

}  // namespace velmo::api
