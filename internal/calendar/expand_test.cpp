/*
 * Feeds small hand-built events through the expansion code and compares the results as plain text.
 * Two builders make timed and all-day events; a runner wraps them as one feed, calls expand over a
 * span of days with both ends included, and returns the occurrences together with what is left of
 * the work budget. Occurrences are then printed as clock readings in a chosen zone, so one result
 * can be checked both locally and in UTC. The occurrences point into storage that the runner
 * reuses, so each result must be read before the next run. The tests of keys, rule limits, rule
 * settling and range bounds call their functions directly, some with a budget of zero to force the
 * undecided answer.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// The parse result is dereferenced unchecked, so a test must pass a well-formed instant; the same
// goes for the date in dayOf.
Time utc(std::string_view iso) { return *ParseISO(iso); }
Time dayOf(std::string_view ymd) { return Time(*parseDate(ymd)); }

// A timed event whose start is the instant `iso` (a floating event keeps its
// clock reading as if in UTC).
Event timed(std::string uid, std::string_view iso, std::string zone, int minutes = 60, std::string rule = "") {
  Event e;
  e.UID = std::move(uid);
  e.StartsAt = UnixMillis(utc(iso));
  e.Zone = std::move(zone);
  // The LL suffix makes the product 64 bits wide before it is stored: 60 minutes become 3,600,000
  // ms.
  e.DurationMS = minutes * 60000LL;
  e.RRule = std::move(rule);
  // Read from the member, because the parameter was moved from above. Having the UID as title lets
  // a test name an occurrence by its title.
  e.Title = e.UID;
  return e;
}

// The end is the last day the event covers, not the day after, so a one-day event passes the same
// date twice.
Event allDay(std::string uid, std::string start, std::string end, std::string rule = "") {
  Event e;
  e.UID = std::move(uid);
  e.AllDay = true;
  e.StartOn = std::move(start);
  e.EndOn = std::move(end);
  e.RRule = std::move(rule);
  e.Title = e.UID;
  return e;
}

// The result of one run: the occurrences and the budget that expand draws down from kReadWork.
// Each occurrence's Event pointer is good only until the next call of run.
struct Expanded {
  std::vector<Occurrence> occ;
  work w{kReadWork};
  std::vector<std::string> starts(const Zone& z = Zone::UTC()) const {
    std::vector<std::string> out;
    for (const auto& o : occ) {
      // All-day dates are printed as they stand, as "first/last", and the zone plays no part, so
      // the same dates come out for each reader.
      if (o.AllDay) {
        out.push_back(formatDate(sys_days(floor<days>(o.StartOn).time_since_epoch())) + "/" +
                      formatDate(sys_days(floor<days>(o.EndOn).time_since_epoch())));
      } else {
        auto l = z.Local(floor<seconds>(o.Start));
        // floor rounds towards the past, so an instant before 1970 still gets the right day and a
        // time of day that isn't negative.
        auto d = floor<days>(l);
        hh_mm_ss tod{l - d};
        out.push_back(fmt::format("{}T{:02}:{:02}", formatDate(sys_days(d.time_since_epoch())), tod.hours().count(),
                                  tod.minutes().count()));
      }
    }
    return out;
  }
};

// Both days belong to the window: passing the same date twice reads that one day in z.
Expanded run(std::vector<Event> events, std::string_view from, std::string_view to, const Zone& z = Zone::UTC()) {
  // Static so that the events outlive the return. Clearing it here ends the life of the events the
  // previous result points to, so a test must finish with one result before it asks for the next.
  static std::vector<FeedEvent> keep;  // the occurrences point into it
  keep.clear();
  for (auto& e : events) keep.push_back({"feed", std::move(e)});
  Expanded x;
  auto got = expand(Context(), keep, dayOf(from), z, dayOf(to), x.w);
  // A failed expansion marks the test as failed but lets it go on with an empty list.
  EXPECT_TRUE(got) << got.error().Text();
  if (got) x.occ = std::move(*got);
  return x;
}

TEST(Keys, StableDigests) {
  // The literal pins the exact output. A change to the hashed text or to the encoding fails here
  // even if the keys remain distinct from each other.
  EXPECT_EQ(occurrenceKey("abc", "u1", "20240301"), "X-DOY_wbq2OGjaIpzq2X");
  // The length stays at 20 whatever the input, an empty instance included.
  for (const auto& k : {occurrenceKey("f", "u", ""), seriesKey("f", "u"), linkKey("f", "u", "20240301")})
    EXPECT_EQ(k.size(), 20u);
  EXPECT_NE(seriesKey("f", "u"), occurrenceKey("series", "f", "u").substr(0, 0) + seriesKey("f", "v"));
  EXPECT_NE(linkKey("f", "u", ""), linkKey("f", "u", "20240301"));
}

// An instance key has three forms: UTC with a Z for a zoned event, a bare clock reading for a
// floating one and a date for an all-day one. fromKey must read each form back, with a reference
// start to fill in what the key leaves out.
TEST(Keys, InstanceKeysRoundTrip) {
  const Zone& berlin = **location("Europe/Berlin");
  Event zonedEv = timed("z", "2024-03-01T08:00:00Z", "Europe/Berlin");
  Event floating = timed("f", "2024-03-01T09:00:00Z", "");
  Event day = allDay("d", "2024-03-01", "2024-03-01");
  zoned zStart = firstStart(zonedEv, Zone::UTC());
  // The floating event stores 09:00 as if in UTC; read by an owner in Berlin in winter it becomes
  // 08:00 UTC, which is what fStart.t holds.
  zoned fStart = firstStart(floating, berlin);
  zoned dStart = firstStart(day, berlin);
  EXPECT_EQ(instanceKey(zonedEv, zStart), "20240301T080000Z");
  EXPECT_EQ(instanceKey(floating, fStart), "20240301T090000");  // the clock reading in the owner's zone
  EXPECT_EQ(fStart.t, utc("2024-03-01T08:00:00Z"));
  EXPECT_EQ(instanceKey(day, dStart), "20240301");

  struct Case {
    const Event* e;
    // Supplies the clock time and zone that a key may lack; an empty want means the key must be
    // refused.
    zoned ref;
    std::string key;
    std::optional<Time> want;
  };
  // A bare date takes the reference's 09:00 in Berlin, hence 08:00 UTC in March but 07:00 in July.
  // A reading without Z is local, so 12:00 becomes 11:00 UTC. An all-day event drops any time:
  // 23:00Z on the 5th is still the 5th, not the 6th as it would be in Berlin. The refused keys
  // have an impossible day, hour 25, missing seconds, a wrong last letter or no text.
  const std::vector<Case> cases = {
      {&zonedEv, zStart, "20240305T080000Z", utc("2024-03-05T08:00:00Z")},
      {&zonedEv, zStart, "20240305", utc("2024-03-05T08:00:00Z")},  // the reference's clock time that day
      {&zonedEv, zStart, "20240705", utc("2024-07-05T07:00:00Z")},  // in summer time
      {&zonedEv, zStart, "20240305T120000", utc("2024-03-05T11:00:00Z")},
      {&floating, fStart, "20240305T090000", utc("2024-03-05T08:00:00Z")},
      {&day, dStart, "20240305", utc("2024-03-05T00:00:00Z")},
      {&day, dStart, "20240305T230000Z", utc("2024-03-05T00:00:00Z")},
      {&day, dStart, "20240305T230000", utc("2024-03-05T00:00:00Z")},
      {&zonedEv, zStart, "20240230", std::nullopt},
      {&zonedEv, zStart, "20240301T250000Z", std::nullopt},
      {&zonedEv, zStart, "20240301T0800", std::nullopt},
      {&zonedEv, zStart, "20240301T080000X", std::nullopt},
      {&zonedEv, zStart, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fromKey(*c.e, c.key, c.ref);
    // ASSERT stops here on a mismatch, so want is dereferenced below only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.key;
    if (got) { EXPECT_EQ(got->t, *c.want) << c.key; }
  }
}

TEST(Expand, RuleOptionsLimits) {
  struct Case {
    std::string rule;
    bool accepted;
  };
  // Several cases come in pairs on either side of a limit: interval 1000 against 1001, 5 × 3 = 15
  // times a day against 5 × 5 = 25, and seven set positions against eight.
  const std::vector<Case> cases = {
      {"FREQ=DAILY", true},
      {"FREQ=HOURLY", false},
      {"FREQ=DAILY;INTERVAL=1000", true},
      {"FREQ=DAILY;INTERVAL=1001", false},
      {"FREQ=DAILY;BYHOUR=1,2,3,4,5;BYMINUTE=1,2,3,4,5", false},
      {"FREQ=DAILY;BYHOUR=1,2,3,4,5;BYMINUTE=1,2,3", true},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=1,2,3,4,5,6,7", true},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=1,2,3,4,5,6,7,-1", false},
      {"FREQ=YEARLY;BYEASTER=0", false},
      {"FREQ=YEARLY;BYMONTHDAY=" + fmt::format("{}", fmt::join(std::vector<int>(65, 1), ",")), false},
      {"FREQ=DAILY;BYMONTH=13", false},
      {"nonsense", false},
      {"", false},
  };
  Event e = timed("u", "2024-03-01T09:00:00Z", "UTC");
  for (const auto& c : cases) {
    // One event serves all cases; only its rule changes, so the start can't be what decides.
    e.RRule = c.rule;
    EXPECT_EQ(ruleOptions(e, firstStart(e, Zone::UTC())).has_value(), c.accepted) << c.rule;
  }
}

TEST(Expand, RulesAndFastForward) {
  const Zone& utcZone = Zone::UTC();
  // A weekly rule that started on a Wednesday, read years later.
  auto x = run({timed("w", "2020-01-01T09:00:00Z", "UTC", 60, "FREQ=WEEKLY")}, "2024-03-04", "2024-03-10");
  // The anchor weekday must survive the jump over four years: the only Wednesday in this window is
  // 6 March.
  EXPECT_EQ(x.starts(utcZone), (std::vector<std::string>{"2024-03-06T09:00"}));
  // A yearly rule on the 15th without a month repeats in the first month only.
  x = run({allDay("y", "2024-03-15", "2024-03-15", "FREQ=YEARLY;BYMONTHDAY=15")}, "2025-01-01", "2025-12-31");
  EXPECT_EQ(x.starts(), (std::vector<std::string>{"2025-03-15/2025-03-15"}));
  // A date UNTIL takes in its whole day, timed or all-day.
  x = run({timed("t", "2024-03-08T09:00:00Z", "UTC", 60, "FREQ=DAILY;UNTIL=20240310")}, "2024-03-01", "2024-03-31");
  // If the UNTIL date were read as midnight, the 09:00 start on the 10th would be lost.
  EXPECT_EQ(x.starts(), (std::vector<std::string>{"2024-03-08T09:00", "2024-03-09T09:00", "2024-03-10T09:00"}));
  x = run({allDay("a", "2024-03-08", "2024-03-08", "FREQ=DAILY;UNTIL=20240310")}, "2024-03-01", "2024-03-31");
  EXPECT_EQ(x.starts().size(), 3u);
  // Refused rules show the first start only.
  for (std::string rule : {"FREQ=HOURLY", "FREQ=DAILY;INTERVAL=1001", "FREQ=DAILY;BYHOUR=1,2,3,4,5;BYMINUTE=1,2,3,4,5"}) {
    // A rule over the limits is no error for the reader: the event falls back to its own start, as
    // if it had no rule.
    x = run({timed("r", "2024-03-08T09:00:00Z", "UTC", 60, rule)}, "2024-03-01", "2024-03-31");
    EXPECT_EQ(x.starts(), (std::vector<std::string>{"2024-03-08T09:00"})) << rule;
  }
  // A series decades old costs no more than a new one.
  x = run({timed("old", "1950-01-02T09:00:00Z", "UTC", 60, "FREQ=DAILY")}, "2024-03-01", "2024-03-02");
  EXPECT_EQ(x.starts().size(), 2u);
  // There are over 27,000 daily dates between 1950 and March 2024, so spending under 10,000 units
  // leaves no room to pay one unit for each of them. Expansion has to jump to the window.
  EXPECT_GT(x.w.units, kReadWork - 10000);
}

TEST(Expand, ExdatesRdatesAndOverrides) {
  // The rule gives 4 to 8 March. Excluded days still use up the COUNT, so taking out the 5th and
  // 6th doesn't add the 9th and 10th.
  Event m = timed("s", "2024-03-04T09:00:00Z", "UTC", 60, "FREQ=DAILY;COUNT=5");
  // The date form removes that day's instance whatever its clock time. The form with a time must
  // hit the instant exactly, so 10:00 on the 7th leaves the 09:00 instance in place.
  m.ExDates = {"20240305", "20240306T090000Z", "20240307T100000Z"};  // a date, the exact key, a miss
  // The bare date resolves to 09:00 like the series, so both early entries equal the first start
  // and are merged with it. Only 20 March is added.
  m.RDates = {"20240304T090000Z", "20240304", "20240320T120000Z"};   // two repeat the first start
  auto x = run({m}, "2024-03-01", "2024-03-31");
  EXPECT_EQ(x.starts(), (std::vector<std::string>{"2024-03-04T09:00", "2024-03-07T09:00", "2024-03-08T09:00",
                                                  "2024-03-20T12:00"}));
  // The added date counts as part of the series too: it carries the rule and a key built from its
  // own instance.
  for (const auto& o : x.occ) {
    EXPECT_TRUE(o.Repeats);
    EXPECT_EQ(o.RRule, "FREQ=DAILY;COUNT=5");
    EXPECT_EQ(o.Key, occurrenceKey("feed", "s", o.Instance));
  }

  // A cancelled override removes its instance; a moved one shows on its new
  // day under the key of the instance it replaces.
  Event cancelled = timed("s", "2024-03-07T09:00:00Z", "UTC");
  cancelled.RecurrenceID = "20240307T090000Z";
  cancelled.Cancelled = true;
  Event moved = timed("s", "2024-03-25T15:00:00Z", "UTC");
  moved.RecurrenceID = "20240308T090000Z";
  moved.Title = "moved";
  x = run({m, cancelled, moved}, "2024-03-01", "2024-03-31");
  // The 7th is cancelled. The 8th is gone from its old day and shows on the 25th, well after the
  // rule's last date.
  EXPECT_EQ(x.starts(), (std::vector<std::string>{"2024-03-04T09:00", "2024-03-20T12:00", "2024-03-25T15:00"}));
  EXPECT_EQ(x.occ[2].Key, occurrenceKey("feed", "s", "20240308T090000Z"));
  // The occurrence points to the override's own event, so its title wins over the master's.
  EXPECT_EQ(x.occ[2].Event->Title, "moved");

  // An override in the window shows without its master's series.
  x = run({m, moved}, "2024-03-25", "2024-03-25");
  ASSERT_EQ(x.occ.size(), 1u);
  x = run({moved}, "2024-03-25", "2024-03-25");
  ASSERT_EQ(x.occ.size(), 1u);
  // A RecurrenceID alone marks it as repeating; with no master in the list there is no rule to
  // report.
  EXPECT_TRUE(x.occ[0].Repeats);
  EXPECT_EQ(x.occ[0].RRule, "");

  // A series of RDATEs only.
  Event r = timed("rd", "2024-03-04T09:00:00Z", "UTC");
  // With no RRULE, the event's own start is the first instance and the added date the second,
  // which makes it a repeating event with an empty rule.
  r.RDates = {"20240306T090000Z"};
  x = run({r}, "2024-03-01", "2024-03-31");
  ASSERT_EQ(x.occ.size(), 2u);
  EXPECT_TRUE(x.occ[0].Repeats);
  EXPECT_EQ(x.occ[0].RRule, "");
  EXPECT_EQ(x.occ[0].Instance, "20240304T090000Z");
  EXPECT_NE(x.occ[0].LinkKey, x.occ[1].LinkKey);
  // A single event: no instance, and a link key that survives a move.
  Event single = timed("one", "2024-03-04T09:00:00Z", "UTC");
  x = run({single}, "2024-03-01", "2024-03-31");
  ASSERT_EQ(x.occ.size(), 1u);
  EXPECT_FALSE(x.occ[0].Repeats);
  EXPECT_EQ(x.occ[0].Instance, "");
  // The link key is made with an empty instance, so a new start leaves it unchanged, while the
  // occurrence key below holds the start and changes with it.
  EXPECT_EQ(x.occ[0].LinkKey, linkKey("feed", "one", ""));
  EXPECT_EQ(x.occ[0].Key, occurrenceKey("feed", "one", "20240304T090000Z"));
}

TEST(Expand, WindowEdges) {
  const Zone& berlin = **location("Europe/Berlin");
  struct Case {
    Event e;
    bool shown;
  };
  // The window is 10 March in Berlin: from 9 March 23:00 UTC.
  const std::vector<Case> cases = {
      {timed("ends-at-start", "2024-03-09T22:00:00Z", "UTC", 60), false},
      {timed("zero-at-start", "2024-03-09T23:00:00Z", "UTC", 0), true},
      {timed("overlaps-start", "2024-03-09T22:00:00Z", "UTC", 61), true},
      {timed("at-end", "2024-03-10T23:00:00Z", "UTC", 0), false},
      {timed("before-end", "2024-03-10T22:59:00Z", "UTC", 1), true},
      {allDay("ends-first-day", "2024-03-08", "2024-03-10"), true},
      {allDay("ends-before", "2024-03-08", "2024-03-09"), false},
      {allDay("starts-after", "2024-03-11", "2024-03-11"), false},
  };
  for (const auto& c : cases) {
    auto x = run({c.e}, "2024-03-10", "2024-03-10", berlin);
    EXPECT_EQ(x.occ.size(), c.shown ? 1u : 0u) << c.e.UID;
  }
}

TEST(Expand, FarSeriesFollowTheZonesRule) {
  const Zone& berlin = **location("Europe/Berlin");
  // Mondays at 09:00 in Berlin from 2030, read past the zone's listed
  // changes (2037): in summer 07:00 UTC, in winter 08:00.
  Event weekly = timed("far", "2030-01-07T08:00:00Z", "Europe/Berlin", 60, "FREQ=WEEKLY");
  struct Case {
    // The same occurrence printed twice, first as the clock in Berlin and then in UTC. The first
    // must stay at 09:00 while the second moves by an hour with the season.
    std::string from, to, local, utc;
  };
  const Case cases[] = {
      {"2039-07-04", "2039-07-10", "2039-07-04T09:00", "2039-07-04T07:00"},
      {"2040-01-02", "2040-01-08", "2040-01-02T09:00", "2040-01-02T08:00"},
  };
  for (const auto& c : cases) {
    auto x = run({weekly}, c.from, c.to, berlin);
    EXPECT_EQ(x.starts(berlin), (std::vector<std::string>{c.local})) << c.from;
    EXPECT_EQ(x.starts(), (std::vector<std::string>{c.utc})) << c.from;
  }
}

TEST(Expand, FloatingTimesFollowTheOwner) {
  Event f = timed("f", "2024-03-04T09:00:00Z", "", 30, "FREQ=DAILY;COUNT=2");
  for (std::string_view zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    const Zone& z = **location(zone);
    // The zone passed here is the owner's. Since the event has none, 09:00 is placed in that zone,
    // and printing in the same zone must give 09:00 back.
    auto x = run({f}, "2024-03-04", "2024-03-05", z);
    EXPECT_EQ(x.starts(z), (std::vector<std::string>{"2024-03-04T09:00", "2024-03-05T09:00"})) << zone;
    // Eight digits, a T and six digits make 15; a key in UTC would have 16 with its Z.
    for (const auto& o : x.occ) EXPECT_EQ(o.Instance.size(), 15u);
  }
}

TEST(Expand, OrderAndCaps) {
  auto x = run({timed("b", "2024-03-04T09:00:00Z", "UTC"), timed("a", "2024-03-04T09:00:00Z", "UTC"),
                allDay("z", "2024-03-04", "2024-03-04"), timed("c", "2024-03-04T08:00:00Z", "UTC")},
               "2024-03-04", "2024-03-04");
  std::vector<std::string> titles;
  for (const auto& o : x.occ) titles.push_back(o.Event->Title);
  // The all-day event comes first, then the earlier start. The two at 09:00 come out in name order
  // although b was given first. Title and UID are equal here, so this doesn't show which of them
  // breaks the tie.
  EXPECT_EQ(titles, (std::vector<std::string>{"z", "c", "a", "b"}));

  // More than 20,000 occurrences: exactly 20,000, and the budget reads 0.
  std::vector<Event> many;
  // 30 events × 12 hours × 91 days would make 32,760 occurrences, well over the cap.
  for (int i = 0; i < 30; ++i) many.push_back(timed(fmt::format("m{}", i), "2024-01-01T00:00:00Z", "UTC", 1, "FREQ=DAILY;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11"));
  x = run(many, "2024-01-01", "2024-03-31");
  EXPECT_EQ(x.occ.size(), std::size_t(kMaxOccurrences));
  EXPECT_EQ(x.w.units, 0);

  // A COUNT rule is walked from its start, at most 50,000 steps.
  // 1 January 1900 plus 49,999 days is 22 November 2036.
  x = run({timed("long", "1900-01-01T09:00:00Z", "UTC", 60, "FREQ=DAILY;COUNT=100000")}, "2036-11-23", "2036-11-30");
  EXPECT_EQ(x.starts(), (std::vector<std::string>{}));
  x = run({timed("long", "1900-01-01T09:00:00Z", "UTC", 60, "FREQ=DAILY;COUNT=100000")}, "2036-11-01", "2036-11-30");
  // back() on an empty vector is undefined, so the test must stop here if nothing came out.
  ASSERT_FALSE(x.occ.empty());
  EXPECT_EQ(x.starts().back(), "2036-11-22T09:00");
}

TEST(Expand, StopsWhenCancelled) {
  // Cancelled before the call, so expand has to notice it even for a single cheap event and report
  // an error instead of a short list. The shared runner won't do here: it passes a fresh context
  // and expects success.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  std::vector<FeedEvent> events = {{"feed", timed("a", "2024-03-04T09:00:00Z", "UTC")}};
  work w{kReadWork};
  auto got = expand(ctx, events, dayOf("2024-03-01"), Zone::UTC(), dayOf("2024-03-31"), w);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
}

TEST(Settle, ClearsRulesThatNeverMatter) {
  const Time cutoff = utc("2024-03-01T00:00:00Z");
  struct Case {
    Event e;
    bool kept;
  };
  // A rule goes when it has no date at all, ended before the cutoff or is refused. A rule with
  // COUNT stays even with an old UNTIL. In "rare", 29 February falls on a Monday in 2016 and next
  // in 2044, twenty years past the cutoff. In "late", the next date would be in 10001, but the
  // start itself lies after the cutoff.
  const std::vector<Case> cases = {
      {timed("ok", "2024-01-01T09:00:00Z", "UTC", 60, "FREQ=WEEKLY"), true},
      {timed("feb30", "2024-01-01T09:00:00Z", "UTC", 60, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30"), false},
      {timed("old", "2019-01-01T09:00:00Z", "UTC", 60, "FREQ=DAILY;UNTIL=20210101T000000Z"), false},
      {timed("old-count", "2019-01-01T09:00:00Z", "UTC", 60, "FREQ=DAILY;COUNT=3;UNTIL=20210101T000000Z"), true},
      {timed("hourly", "2024-01-01T09:00:00Z", "UTC", 60, "FREQ=HOURLY"), false},
      {timed("leap", "2024-02-29T09:00:00Z", "Europe/Berlin", 60, "FREQ=YEARLY"), true},
      {timed("rare", "1990-01-01T09:00:00Z", "UTC", 60, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO"), true},
      {timed("late", "9998-01-01T09:00:00Z", "UTC", 60, "FREQ=YEARLY;INTERVAL=3"), true},
  };
  // A copy, because settleRule clears the rule in the event it is given.
  for (auto c : cases) {
    work w{kFeedWork};
    EXPECT_TRUE(settleRule(c.e, cutoff, w)) << c.e.UID;
    EXPECT_EQ(!c.e.RRule.empty(), c.kept) << c.e.UID;
    EXPECT_LT(w.units, kFeedWork + 1);
  }
  Event e = timed("ok", "2024-01-01T09:00:00Z", "UTC", 60, "FREQ=WEEKLY");
  work none{0};
  // With no budget the answer is "undecided": false, and the rule stays untouched, so running out
  // is never mistaken for a dead rule.
  EXPECT_FALSE(settleRule(e, cutoff, none));
  EXPECT_EQ(e.RRule, "FREQ=WEEKLY");
}

TEST(Bounds, RangeColumns) {
  auto ms = [](std::string_view iso) { return UnixMillis(utc(iso)); };
  struct Case {
    Event e;
    std::int64_t from;
    // An empty value means the range has no end.
    std::optional<std::int64_t> to;
  };
  Event rd = timed("rd", "2024-03-04T09:00:00Z", "UTC");
  rd.RDates = {"20240301T090000Z", "20240310T090000Z"};
  // An event without a zone can be read up to 14 hours from UTC, so floating and all-day ranges
  // are widened by that much on both sides.
  const std::int64_t pad = 14 * 3600 * 1000LL;
  // The end is the last start plus the duration. COUNT=3 from the 4th ends on the 6th at 10:00.
  // The UNTIL date runs to 23:59:59 on the 10th, and one hour more gives 00:59:59. An added date
  // before the start pulls the range's beginning back to 1 March. The all-day event ends at
  // midnight after its last day, before widening.
  const std::vector<Case> cases = {
      {timed("one", "2024-03-04T09:00:00Z", "UTC"), ms("2024-03-04T09:00:00Z"), ms("2024-03-04T10:00:00Z")},
      {timed("floating", "2024-03-04T09:00:00Z", ""), ms("2024-03-04T09:00:00Z") - pad,
       ms("2024-03-04T10:00:00Z") + pad},
      {timed("forever", "2024-03-04T09:00:00Z", "UTC", 60, "FREQ=DAILY"), ms("2024-03-04T09:00:00Z"), std::nullopt},
      {timed("count", "2024-03-04T09:00:00Z", "UTC", 60, "FREQ=DAILY;COUNT=3"), ms("2024-03-04T09:00:00Z"),
       ms("2024-03-06T10:00:00Z")},
      {timed("until", "2024-03-04T09:00:00Z", "UTC", 60, "FREQ=DAILY;UNTIL=20240310"), ms("2024-03-04T09:00:00Z"),
       ms("2024-03-11T00:59:59Z")},
      {rd, ms("2024-03-01T09:00:00Z"), ms("2024-03-10T10:00:00Z")},
      {allDay("day", "2024-03-04", "2024-03-05"), ms("2024-03-04T00:00:00Z") - pad, ms("2024-03-06T00:00:00Z") + pad},
  };
  for (const auto& c : cases) {
    work w{kFeedWork};
    auto r = bounds(c.e, w);
    EXPECT_TRUE(r.ok) << c.e.UID;
    EXPECT_EQ(r.from, c.from) << c.e.UID;
    EXPECT_EQ(r.to, c.to) << c.e.UID;
  }
  work none{0};
  // The end of a COUNT rule has to be walked to, so without budget there is no usable range and ok
  // is false.
  EXPECT_FALSE(bounds(timed("count", "2024-03-04T09:00:00Z", "UTC", 60, "FREQ=DAILY;COUNT=3"), none).ok);
}

TEST(Events, ShortText) {
  Event e;
  e.UID = "u1";
  e.Title = "Team \"sync\"";
  // Quotes inside the title come out with a backslash, so the quoted title still has a clear end.
  EXPECT_EQ(e.String(), "u1/ \"Team \\\"sync\\\"\"");
}

}  // namespace
}  // namespace velmo::calendar
