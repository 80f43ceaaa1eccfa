// The recurrence-rule expander: RFC 5545 RRULE text read into options, a
// rule built from options, and its instances yielded one by one in
// ascending order. Periods (a year, a month, a week, a day) are expanded
// one at a time: the period's days are filtered by the BY* parts, crossed
// with the times of day, cut by BYSETPOS, and read in the rule's zone.
// Dates are whole days and instants whole seconds, so every year up to
// 9999 works; iteration ends after 9999.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "calendar/zones.hpp"

namespace velmo::calendar {

enum class Freq { Yearly, Monthly, Weekly, Daily, Hourly, Minutely, Secondly };

// A BYDAY entry: weekday 0 (Monday) to 6 (Sunday) and an ordinal (0: every).
struct ByDay {
  int weekday = 0;
  int n = 0;
  bool operator==(const ByDay&) const = default;
};

struct RuleOptions {
  Freq freq = Freq::Yearly;
  std::chrono::sys_seconds start{};
  const Zone* zone = &Zone::UTC();  // the zone instances are read in
  int interval = 1;
  int wkst = 0;   // Monday
  int count = 0;  // 0: no COUNT
  std::optional<std::chrono::sys_seconds> until;
  std::vector<int> bysetpos, bymonth, bymonthday, byyearday, byweekno;
  std::vector<ByDay> byday;
  std::vector<int> byhour, byminute, bysecond, byeaster;
};

// Reads rule text such as "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20241231T000000Z"
// (parts in any order, names and values in upper case). An UNTIL without
// the UTC marker is a clock reading (or a date's midnight) in `zone`. The
// start and zone of the result are left for the caller. Fails on any text
// it does not understand.
Result<RuleOptions> parseRule(std::string_view text, const Zone& zone);

class Rule {
 public:
  // Fails on options out of range, on BYEASTER and on frequencies finer
  // than DAILY, which are never expanded.
  static Result<Rule> build(const RuleOptions& o);

  // The next instance, or none after COUNT instances, past UNTIL or after
  // the year 9999.
  std::optional<std::chrono::sys_seconds> next();

 private:
  struct YearInfo {
    int year = 0;
    int yearlen = 0, nextyearlen = 0;
    std::chrono::sys_days first{};  // 1 January
    int weekday = 0;                // of 1 January, Monday 0
    int mrange[13] = {};            // day index of each month's first day, then yearlen
    std::vector<signed char> mmask, mdaymask, nmdaymask, wnomask, nwdaymask;
    int nwdayMonth = 0;  // the month nwdaymask was built for
  };
  Rule() = default;
  void rebuild(int year, int month);
  void fill();
  void advance();
  bool keepDay(int i) const;

  Freq freq_ = Freq::Yearly;
  const Zone* zone_ = nullptr;
  std::chrono::sys_seconds start_{};
  int interval_ = 1, wkst_ = 0, count_ = 0;
  std::optional<std::chrono::sys_seconds> until_;
  std::vector<int> bysetpos_, bymonth_, bymonthday_, bynmonthday_, byyearday_, byweekno_;
  unsigned byweekday_ = 0;  // bit per weekday
  std::vector<ByDay> bynweekday_;
  std::vector<std::chrono::seconds> timeset_;  // sorted times of day

  int year_ = 0, month_ = 0, day_ = 0, weekday_ = 0;
  YearInfo ii_;
  std::vector<std::chrono::sys_seconds> pending_;
  std::size_t next_ = 0;
  int yielded_ = 0;
  bool done_ = false;
};

}  // namespace velmo::calendar
