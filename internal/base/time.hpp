// Times are whole milliseconds since the Unix epoch in UTC, the unit of the
// database. A 64-bit count of milliseconds reaches far past year 9999, so
// dates after 2262 (where nanosecond counts end) work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;
using Duration = std::chrono::nanoseconds;

inline std::int64_t UnixMillis(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixMillis(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
// The machine's wall clock, cut to whole milliseconds.
Time SystemNow();

// "2026-12-15T03:21:07.123Z": UTC with exactly three fractional digits.
std::string FormatISO(Time t);
// RFC 3339 with an optional fraction (finer than milliseconds is dropped)
// and "Z" or a numeric offset.
Result<Time> ParseISO(std::string_view s);

// Reads the n decimal digits of s at pos into out; false when s is too
// short or holds another character there.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out);

// Durations the way the messages write them: "15m0s", "1h0m0s", "1.5s",
// "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace velmo
