// The iCalendar content reader: turns a feed's raw bytes into a small tree
// of the components and properties the calendar uses, in one pass and
// under fixed limits, so that no body can cost more than bounded work and
// memory. Bad syntax is never an error: a line that cannot be read is
// skipped. Every function here is pure and safe to call on any bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::calendar {

// One kept content line.
struct Prop {
  std::string name;  // upper case
  // Upper-case parameter name to the first value of its first occurrence,
  // cleaned; in the order met.
  std::vector<std::pair<std::string, std::string>> params;
  // The text after the colon as it stood (invalid UTF-8 removed; no
  // unescaping, no trimming).
  std::string value;

  // The parameter's value, or null when the line has no such parameter.
  const std::string* Param(std::string_view name) const;
};

// One kept component.
struct Component {
  std::string name;  // upper case
  std::vector<Prop> props;
  std::vector<Component> children;
  int attendees = 0;  // ATTENDEE lines met, kept or not
  int held = 0;       // ATTENDEE lines kept in props
  // Something that could have named a participant was lost: an ORGANIZER
  // beyond the property cap, or any line of the feed dropped for length.
  bool identitiesIncomplete = false;

  // The first property of that name, or null.
  const Prop* First(std::string_view name) const;
};

struct ICS {
  std::vector<Component> roots;  // the top-level VCALENDARs, in order
  bool found = false;            // at least one top-level VCALENDAR
  bool tooLarge = false;         // reading stopped at a limit; roots are partial
};

// The limits of one read.
inline constexpr std::size_t kMaxLine = 65536;
inline constexpr int kMaxDepth = 4;
inline constexpr int kMaxComponents = 100000;
inline constexpr int kMaxProps = 500000;
inline constexpr int kMaxOtherProps = 50;
inline constexpr int kMaxAttendees = 200;
inline constexpr int kAttendeeBudget = 50000;

ICS parseICS(std::string_view body);

// Splits a body into unfolded logical lines and hands each to `line`, which
// returns false to stop. A logical line longer than kMaxLine bytes is
// dropped whole; the result says whether any was.
bool unfolded(std::string_view body, const std::function<bool(std::string_view)>& line);

struct Line {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
};
// One logical line as name, parameters and value; none when it does not
// follow the content-line grammar.
std::optional<Line> parseLine(std::string_view line);

// Text-value unescaping (\n, \N, \\, \; \, and any other \x to x), then clean.
std::string unescape(std::string_view s);
// Invalid UTF-8, C0 controls but tab and line feed, DEL, C1 controls and
// U+FFFD removed.
std::string clean(std::string_view s);

// Helpers shared by the calendar's text handling.
// Invalid UTF-8 sequences removed.
std::string validUTF8(std::string_view s);
// Leading and trailing Unicode white space removed.
std::string_view trimSpace(std::string_view s);
// Every character in its Unicode upper case.
std::string upper(std::string_view s);
// Decodes one UTF-8 character at s[i]; the code point, or -1 for an invalid
// byte. `width` is the bytes taken (1 for an invalid byte).
std::int32_t decodeRune(std::string_view s, std::size_t i, std::size_t& width);
bool isSpaceRune(std::int32_t c);

}  // namespace velmo::calendar
