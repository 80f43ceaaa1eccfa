// The checks of an own entry as sent: its title, type, day, clock times and
// zone, all collected into one validation error.
#include <chrono>

#include "base/encoding.hpp"
#include "calendar/entries.hpp"
#include "calendar/types.hpp"
#include "text/text.hpp"
#include "zones/zones.hpp"

namespace velmo::calendar {

using namespace std::chrono;

// Returns minutes after midnight, so "09:30" gives 9 * 60 + 30 = 570. The length test comes first
// because the later tests index into the text. Both fields need two digits: "9:30" and "24:00"
// give nullopt.
std::optional<int> clock(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  const int h = (text[0] - '0') * 10 + (text[1] - '0'), m = (text[3] - '0') * 10 + (text[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// Empty text becomes nullopt, which clears the field. A text that breaks a rule is still returned,
// so the caller must check errs before using the result. The maximum counts runes, not bytes.
std::optional<std::string> plain(valid::Errors& errs, std::string_view field, std::string_view text, std::size_t max) {
  if (text.empty()) return std::nullopt;
  if (text.find('\0') != std::string_view::npos)
    errs.Add(field, "can't contain a null character");
  else if (RuneCount(text) > max)
    errs.Add(field, fmt::format("is too long (maximum is {} characters)", max));
  return std::string(text);
}

// Err() is certain to hold an error here because a message was just added, so error() can be read
// without a check.
velmo::Error fieldError(std::string_view field, std::string_view message) {
  valid::Errors errs;
  errs.Add(field, message);
  return errs.Err().error();
}

// Null means the name can't be used. The empty test must stay first, as name[0] is read later in
// the same condition.
const Zone* entryZone(std::string_view name) {
  // Only names of the zone database: no "Local", no offsets, no paths.
  if (name.empty() || name.size() > 100 || name == "Local" || name[0] == '+' || name[0] == '-') return nullptr;
  if (!zones::Location(name)) return nullptr;
  auto z = location(name);
  return z ? *z : nullptr;
}

namespace {

// Flooring rounds down before 1970 too, so the time of day is never negative. Seconds are dropped:
// 09:30:59 reads as "09:30".
std::string localHHMM(std::int64_t ms, const Zone& z) {
  const auto local = z.Local(floor<seconds>(FromUnixMillis(ms)));
  const auto tod = local - floor<days>(local);
  const auto mins = duration_cast<minutes>(tod).count();
  return fmt::format("{:02}:{:02}", mins / 60, mins % 60);
}

// The text of a member: null reads as empty.
std::string textOf(const api::Opt<std::string>& o) { return o.Null ? std::string() : o.Value; }

}  // namespace

// A stored entry supplies the starting values and each member that was sent replaces its own;
// without one, title and date are required. Errors gather in errs, and the values are returned
// only when there are none.
Result<entryValues> checkEntry(const EntryInput& in, const entry* stored, const Zone& defaultZone) {
  valid::Errors errs;
  entryValues v;
  std::string startTime, endTime, zoneText;
  if (stored) {
    v.typeKey = stored->typeKey;
    v.title = stored->title;
    v.startOn = stored->startOn;
    v.allDay = stored->allDay;
    v.location = stored->location;
    v.notes = stored->notes;
    // The saved instants are turned back into clock readings, so an edit that sends only a new
    // date keeps 09:00 as 09:00 even if the zone's offset differs on that day.
    if (!stored->allDay && stored->startsAt && stored->endsAt) {
      const Zone* z = entryZone(stored->zone.value_or(""));
      const Zone& shown = z ? *z : Zone::UTC();
      startTime = localHHMM(*stored->startsAt, shown);
      endTime = localHHMM(*stored->endsAt, shown);
      zoneText = stored->zone.value_or("");
    }
  }

  // On a new entry a title that wasn't sent reads as empty and fails as blank; on an edit it keeps
  // the stored title.
  if (in.title.Set || !stored) {
    v.title = text::Squish(textOf(in.title));
    if (v.title.empty())
      errs.Add("title", "can't be blank");
    else if (v.title.find('\0') != std::string::npos)
      errs.Add("title", "can't contain a null character");
    else if (RuneCount(v.title) > 200)
      errs.Add("title", "is too long (maximum is 200 characters)");
  }
  if (in.type_key.Set) {
    if (in.type_key.Null)
      v.typeKey.reset();
    else if (!isEventType(in.type_key.Value))
      errs.Add("type_key", "must be a valid type key or null");
    else
      v.typeKey = in.type_key.Value;
  }
  // The stored day is parsed first because an edit of the times alone still needs a day to build
  // the instants from.
  std::optional<sys_days> day = parseDate(v.startOn);
  if (in.date.Set || !stored) {
    v.startOn = textOf(in.date);
    day = parseDate(v.startOn);
    if (!day) errs.Add("date", "isn't a date");
  }
  // Null is an error but counts as false, so the clock times are checked in the same pass.
  if (in.all_day.Set) {
    if (in.all_day.Null) errs.Add("all_day", "must be true or false");
    v.allDay = !in.all_day.Null && in.all_day.Value;
  }

  if (v.allDay) {
    v.startsAt.reset();
    v.endsAt.reset();
    v.zone.reset();
  } else {
    if (in.start_time.Set) startTime = textOf(in.start_time);
    if (in.end_time.Set) endTime = textOf(in.end_time);
    if (in.time_zone.Set) zoneText = std::string(text::TrimSpace(textOf(in.time_zone)));
    // A null z marks an unknown zone name and keeps the instants from being built below.
    const Zone* z = &defaultZone;
    if (!zoneText.empty()) {
      z = entryZone(zoneText);
      if (!z) errs.Add("time_zone", "isn't a time zone");
    }
    std::optional<int> start, end;
    if (startTime.empty())
      errs.Add("start_time", "can't be blank");
    else if (!(start = clock(startTime)))
      errs.Add("start_time", "must be a time, HH:MM");
    if (endTime.empty())
      errs.Add("end_time", "can't be blank");
    else if (!(end = clock(endTime)))
      errs.Add("end_time", "must be a time, HH:MM");
    else if (start && *end <= *start)
      errs.Add("end_time", "must be after the start time");
    // Runs only when every part is valid, so a mistake already reported isn't reported twice. Both
    // times fall on the same day, so 22:00 to 01:00 has been refused above.
    if (z && start && end && *start < *end && day) {
      auto instant = [&](int minute, std::string_view field) -> std::optional<std::int64_t> {
        const local_seconds asked{day->time_since_epoch() + minutes(minute)};
        const sys_seconds t = z->Sys(asked);
        // A reading the clocks skip doesn't survive the round trip: if they jump from 02:00 to
        // 03:00, 02:30 comes back as some other time.
        if (z->Local(t) != asked) {
          errs.Add(field, "doesn't exist on that day (the clocks go forward)");
          return std::nullopt;
        }
        return UnixMillis(Time(t));
      };
      auto s = instant(*start, "start_time");
      auto e = instant(*end, "end_time");
      if (s && e && *e <= *s) errs.Add("end_time", "must be after the start time");
      v.startsAt = s;
      v.endsAt = e;
      // The name of the zone used is saved, also when it was the default.
      v.zone = z->Name();
    }
  }

  if (in.location.Set) v.location = plain(errs, "location", text::Squish(textOf(in.location)), 200);
  if (in.notes.Set) {
    std::string notes = textOf(in.notes);
    std::string lf;
    lf.reserve(notes.size());
    // Drops a CR only when an LF follows; a lone CR stays. This and the trimming come before the
    // length check, so neither counts towards the 4000.
    for (std::size_t i = 0; i < notes.size(); ++i)
      if (!(notes[i] == '\r' && i + 1 < notes.size() && notes[i + 1] == '\n')) lf.push_back(notes[i]);
    v.notes = plain(errs, "notes", text::TrimSpace(lf), 4000);
  }
  TRY(errs.Err());
  return v;
}

}  // namespace velmo::calendar
