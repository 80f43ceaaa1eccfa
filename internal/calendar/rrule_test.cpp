/*
 * Checks recurrence rules from their text to the clock readings they produce. Most cases take one
 * path through the helpers: the text is parsed, start and zone are filled in, the rule is built,
 * and its instances are pulled one by one and printed in the same zone, so expected values are
 * plain local timestamps. Fixed tables cover standard examples, offset changes, limits and refused
 * input. The last test then generates random rules and compares the results with python-dateutil,
 * when that is installed.
 */
#include "calendar/rrule.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "testutil/testutil.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// "19970902T090000" read in the zone.
sys_seconds zonedAt(const Zone& z, std::string_view s) {
  // The text must have the fixed 15-character layout: date digits from positions 0, 4 and 6, a
  // separator at 8, time digits from 9, 11 and 13. The parse results are not checked, so only
  // literals and generated strings of that shape belong here.
  int y, mo, d, h, mi, se;
  ParseDigits(s, 0, 4, y), ParseDigits(s, 4, 2, mo), ParseDigits(s, 6, 2, d);
  ParseDigits(s, 9, 2, h), ParseDigits(s, 11, 2, mi), ParseDigits(s, 13, 2, se);
  // The reading is put together in local time and becomes an instant only in the last step, so the
  // offset of that very date applies: 09:00 on 2 September 1997 in New York is 13:00 UTC.
  auto l = local_days(year(y) / unsigned(mo) / unsigned(d)) + hours(h) + minutes(mi) + seconds(se);
  return z.Sys(l);
}

// Prints an instant in the layout zonedAt reads, so that expected and computed values can be
// compared as text.
std::string clock(const Zone& z, sys_seconds t) {
  auto l = z.Local(t);
  // floor goes to the earlier day where a cast would go towards zero, which keeps the time of day
  // from being negative for dates before 1970.
  auto d = floor<days>(l);
  year_month_day ymd{d};
  hh_mm_ss tod{l - d};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

// The first `limit` instances as clock readings, or the error text.
std::vector<std::string> expand(std::string_view rule, std::string_view start, const Zone& z, std::size_t limit = 200) {
  auto o = parseRule(rule, z);
  // An error comes back as a single element that equals no timestamp, so a table comparison fails
  // and shows the reason instead of stopping the program.
  if (!o) return {"error: " + o.error().Text()};
  // The parser leaves start and zone to its caller, so both are set before build. The options hold
  // a pointer to the zone, which therefore has to outlive the rule.
  o->start = zonedAt(z, start);
  o->zone = &z;
  auto r = Rule::build(*o);
  if (!r) return {"error: " + r.error().Text()};
  std::vector<std::string> out;
  // The limit ends rules that have neither COUNT nor UNTIL; without it a daily rule would run on
  // to the year 9999.
  while (out.size() < limit) {
    auto t = r->next();
    if (!t) break;
    out.push_back(clock(z, *t));
  }
  return out;
}

// Dates written by hand as "YYYYMMDD" for a common time of day.
std::vector<std::string> on(std::string_view time, std::initializer_list<std::string_view> dates) {
  // Keeps the dates in the order written, which matters because the vectors are compared element
  // by element: on("090000", {"19970902"}) gives "19970902T090000".
  std::vector<std::string> out;
  for (auto d : dates) out.push_back(std::string(d) + "T" + std::string(time));
  return out;
}

// The first star takes the value out of the lookup's result and the second follows what it holds.
// Neither is checked, so the zone data must be present where the tests run.
const Zone& newYork() { return **location("America/New_York"); }

TEST(Rule, RFC5545Examples) {
  struct Case {
    std::string rule, start;
    std::vector<std::string> want;
    // Rules without COUNT or UNTIL set this to the length of want. Bounded rules keep 200, well
    // above their expected length, so an instance too many shows up as a difference.
    std::size_t limit = 200;
  };
  // The last two rows differ only in WKST. From Tuesday 5 August 1997, weeks starting on Monday
  // put the 5th and Sunday the 10th together, and two weeks on come the 19th and 24th. With weeks
  // starting on Sunday, the first week's Sunday is the 3rd, before the start, so the next
  // instances are the 17th and 19th. The Friday-the-13th row shows that a start which does not
  // match the rule is not yielded, and the row with days 15 and 30 that February simply has no
  // 30th.
  const std::vector<Case> cases = {
      {"FREQ=DAILY;COUNT=10", "19970902T090000",
       on("090000", {"19970902", "19970903", "19970904", "19970905", "19970906", "19970907", "19970908", "19970909",
                     "19970910", "19970911"})},
      {"FREQ=DAILY;INTERVAL=10;COUNT=5", "19970902T090000",
       on("090000", {"19970902", "19970912", "19970922", "19971002", "19971012"})},
      {"FREQ=DAILY;INTERVAL=2", "19970902T090000", on("090000", {"19970902", "19970904", "19970906"}), 3},
      {"FREQ=WEEKLY;COUNT=10", "19970902T090000",
       on("090000", {"19970902", "19970909", "19970916", "19970923", "19970930", "19971007", "19971014", "19971021",
                     "19971028", "19971104"})},
      {"FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH", "19970902T090000",
       on("090000", {"19970902", "19970904", "19970909", "19970911", "19970916", "19970918", "19970923", "19970925",
                     "19970930", "19971002"})},
      {"FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR", "19970901T090000",
       on("090000", {"19970901", "19970903", "19970905", "19970915", "19970917", "19970919", "19970929", "19971001",
                     "19971003", "19971013", "19971015", "19971017", "19971027", "19971029", "19971031", "19971110",
                     "19971112", "19971114", "19971124", "19971126", "19971128", "19971208", "19971210", "19971212",
                     "19971222"})},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH", "19970902T090000",
       on("090000", {"19970902", "19970904", "19970916", "19970918", "19970930", "19971002", "19971014", "19971016"})},
      {"FREQ=MONTHLY;COUNT=10;BYDAY=1FR", "19970905T090000",
       on("090000", {"19970905", "19971003", "19971107", "19971205", "19980102", "19980206", "19980306", "19980403",
                     "19980501", "19980605"})},
      {"FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", "19970907T090000",
       on("090000", {"19970907", "19970928", "19971102", "19971130", "19980104", "19980125", "19980301", "19980329",
                     "19980503", "19980531"})},
      {"FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "19970922T090000",
       on("090000", {"19970922", "19971020", "19971117", "19971222", "19980119", "19980216"})},
      {"FREQ=MONTHLY;BYMONTHDAY=-3", "19970928T090000",
       on("090000", {"19970928", "19971029", "19971128", "19971229", "19980129", "19980226"}), 6},
      {"FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15", "19970902T090000",
       on("090000", {"19970902", "19970915", "19971002", "19971015", "19971102", "19971115", "19971202", "19971215",
                     "19980102", "19980115"})},
      {"FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1", "19970930T090000",
       on("090000", {"19970930", "19971001", "19971031", "19971101", "19971130", "19971201", "19971231", "19980101",
                     "19980131", "19980201"})},
      {"FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15", "19970910T090000",
       on("090000", {"19970910", "19970911", "19970912", "19970913", "19970914", "19970915", "19990310", "19990311",
                     "19990312", "19990313"})},
      {"FREQ=MONTHLY;INTERVAL=2;BYDAY=TU", "19970902T090000",
       on("090000", {"19970902", "19970909", "19970916", "19970923", "19970930", "19971104", "19971111", "19971118",
                     "19971125", "19980106", "19980113", "19980120", "19980127", "19980303"}),
       14},
      {"FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "19970610T090000",
       on("090000", {"19970610", "19970710", "19980610", "19980710", "19990610", "19990710", "20000610", "20000710",
                     "20010610", "20010710"})},
      {"FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3", "19970310T090000",
       on("090000", {"19970310", "19990110", "19990210", "19990310", "20010110", "20010210", "20010310", "20030110",
                     "20030210", "20030310"})},
      {"FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", "19970101T090000",
       on("090000", {"19970101", "19970410", "19970719", "20000101", "20000409", "20000718", "20030101", "20030410",
                     "20030719", "20060101"})},
      {"FREQ=YEARLY;BYDAY=20MO", "19970519T090000", on("090000", {"19970519", "19980518", "19990517"}), 3},
      {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "19970512T090000", on("090000", {"19970512", "19980511", "19990517"}), 3},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=TH", "19970313T090000",
       on("090000", {"19970313", "19970320", "19970327", "19980305", "19980312", "19980319", "19980326", "19990304",
                     "19990311", "19990318", "19990325"}),
       11},
      {"FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8", "19970605T090000",
       on("090000", {"19970605", "19970612", "19970619", "19970626", "19970703", "19970710", "19970717", "19970724",
                     "19970731", "19970807", "19970814", "19970821", "19970828", "19980604"}),
       14},
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "19970902T090000",
       on("090000", {"19980213", "19980313", "19981113", "19990813", "20001013"}), 5},
      {"FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13", "19970913T090000",
       on("090000", {"19970913", "19971011", "19971108", "19971213", "19980110", "19980207", "19980307", "19980411",
                     "19980509", "19980613"}),
       10},
      {"FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8", "19961105T090000",
       on("090000", {"19961105", "20001107", "20041102"}), 3},
      {"FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", "19970904T090000",
       on("090000", {"19970904", "19971007", "19971106"})},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", "19970929T090000",
       on("090000", {"19970929", "19971030", "19971127", "19971230", "19980129", "19980226", "19980330"}), 7},
      {"FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", "20070115T090000",
       on("090000", {"20070115", "20070130", "20070215", "20070315", "20070330"})},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "19970805T090000",
       on("090000", {"19970805", "19970810", "19970819", "19970824"})},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", "19970805T090000",
       on("090000", {"19970805", "19970817", "19970819", "19970831"})},
  };
  // UNTIL is compared as an instant, not as a day: 19971007T000000Z comes before 09:00 on that
  // Tuesday, so the TU,TH row ends on 2 October.
  for (const auto& c : cases) EXPECT_EQ(expand(c.rule, c.start, newYork(), c.limit), c.want) << c.rule;
}

TEST(Rule, RFC5545LongerExamples) {
  // Daily until 24 December 1997: 113 days, the last on the 23rd.
  auto daily = expand("FREQ=DAILY;UNTIL=19971224T000000Z", "19970902T090000", newYork());
  // 29 days of September, 31 of October, 30 of November and 23 of December make 113. The size is
  // asserted rather than expected because back() needs a non-empty list.
  ASSERT_EQ(daily.size(), 113u);
  EXPECT_EQ(daily.back(), "19971223T090000");
  // Every day in January for three years, written two ways.
  for (std::string_view rule : {"FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
                                "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1"}) {
    auto jan = expand(rule, "19980101T090000", newYork());
    // Three Januaries of 31 days make 93, so index 31 is the first day of the second one. UNTIL,
    // 14:00 UTC, is exactly 09:00 in New York in winter, so the last instance falls on the limit
    // itself and must still be yielded.
    ASSERT_EQ(jan.size(), 93u) << rule;
    EXPECT_EQ(jan[31], "19990101T090000") << rule;
    EXPECT_EQ(jan.back(), "20000131T090000") << rule;
  }
}

TEST(Rule, KeepsTheClockAcrossOffsetChanges) {
  const Zone& ny = newYork();
  auto o = *parseRule("FREQ=WEEKLY;COUNT=10", ny);
  o.start = zonedAt(ny, "19970902T090000");
  o.zone = &ny;
  auto r = *Rule::build(o);
  // Hours are taken in UTC so that the change of offset is visible. The eight instances from 2
  // September to 21 October are at 13 and those of 28 October and 4 November at 14; a rule that
  // added 168 hours each time would stay at 13.
  std::vector<std::int64_t> utcHours;
  while (auto t = r.next()) utcHours.push_back(floor<hours>(*t - floor<days>(*t)).count());
  // 09:00 is 13:00 UTC in summer time and 14:00 after 26 October.
  EXPECT_EQ(utcHours, (std::vector<std::int64_t>{13, 13, 13, 13, 13, 13, 13, 13, 14, 14}));

  // A reading in the spring gap is read with the offset before it.
  auto gap = expand("FREQ=DAILY;COUNT=3", "20070310T023000", ny);
  // On 11 March 2007 the clock jumps from 02:00 to 03:00. 02:30 at the earlier offset of five
  // hours is 07:30 UTC, which the clock shows as 03:30. The next day is back at 02:30, so a
  // shifted instance must not become the base of the following ones.
  EXPECT_EQ(gap, (std::vector<std::string>{"20070310T023000", "20070311T033000", "20070312T023000"}));
}

// Covers where expansion stops and what falls near a year's edge. A weekly rule from 20 December
// 9999 gives two instances, since the third would be on 3 January 10000. Week numbers can reach
// into the neighbouring year: Monday of week 1 of 2019 is 31 December 2018, and it has to appear
// although its date lies in 2018.
TEST(Rule, CountUntilSetposAndHorizons) {
  const Zone& utc = Zone::UTC();
  struct Case {
    std::string rule, start;
    std::vector<std::string> want;
  };
  // BYSETPOS counts over the whole period, days crossed with times. The Mondays of January 2024
  // are the 1st, 8th, 15th, 22nd and 29th; with hours 9 and 10 they make ten candidates, so
  // positions 2 and -1 are the 1st and the 29th, both at 10:00. Positions 1,1,-2 over two
  // candidates all name the first one, which is yielded once. Position 5 of a single candidate
  // selects nothing.
  const std::vector<Case> cases = {
      // COUNT and UNTIL together: whichever ends first.
      {"FREQ=DAILY;COUNT=5;UNTIL=19970904T090000Z", "19970902T090000",
       on("090000", {"19970902", "19970903", "19970904"})},
      {"FREQ=DAILY;COUNT=2;UNTIL=19971231T000000Z", "19970902T090000", on("090000", {"19970902", "19970903"})},
      // UNTIL as a date is its midnight; a floating UNTIL is read in the zone.
      {"FREQ=DAILY;UNTIL=19970904", "19970902T000000", on("000000", {"19970902", "19970903", "19970904"})},
      {"FREQ=DAILY;UNTIL=19970903T085959", "19970902T090000", on("090000", {"19970902"})},
      // BYSETPOS at every frequency.
      {"FREQ=YEARLY;COUNT=3;BYMONTH=3;BYDAY=SU;BYSETPOS=-1", "20240101T010000",
       on("010000", {"20240331", "20250330", "20260329"})},
      {"FREQ=WEEKLY;COUNT=3;BYDAY=MO,WE,FR;BYSETPOS=2", "20240101T090000",
       on("090000", {"20240103", "20240110", "20240117"})},
      {"FREQ=DAILY;COUNT=3;BYHOUR=9,17;BYSETPOS=-1", "20240101T090000",
       on("170000", {"20240101", "20240102", "20240103"})},
      {"FREQ=MONTHLY;COUNT=2;BYDAY=MO;BYHOUR=9,10;BYSETPOS=2,-1", "20240101T090000",
       {"20240101T100000", "20240129T100000"}},
      {"FREQ=MONTHLY;COUNT=2;BYMONTHDAY=1,2;BYSETPOS=1,1,-2", "20240101T090000",
       on("090000", {"20240101", "20240201"})},
      {"FREQ=MONTHLY;COUNT=2;BYMONTHDAY=1;BYSETPOS=5", "20240101T090000", {}},
      // Leap days, and the end of the year 9999.
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "20230101T120000",
       on("120000", {"20240229", "20280229", "20320229"})},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "99900101T120000", on("120000", {"99920229", "99960229"})},
      {"FREQ=DAILY", "99991230T120000", on("120000", {"99991230", "99991231"})},
      {"FREQ=MONTHLY;INTERVAL=7", "99990101T000000", on("000000", {"99990101", "99990801"})},
      {"FREQ=WEEKLY", "99991220T000000", on("000000", {"99991220", "99991227"})},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "20240101T000000", {}},
      {"FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO", "20150101T000000", on("000000", {"20151228", "20201228", "20261228"})},
      {"FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO", "20180601T000000", on("000000", {"20181231", "20191230", "20210104"})},
      {"FREQ=YEARLY;BYYEARDAY=-1;COUNT=2", "20230601T000000", on("000000", {"20231231", "20241231"})},
      {"FREQ=YEARLY;BYYEARDAY=366;COUNT=2", "20210601T000000", on("000000", {"20241231", "20281231"})},
  };
  for (const auto& c : cases) {
    // Short lists still ask for three instances, so a rule that runs past its COUNT, its UNTIL or
    // the year 9999 shows an extra entry. Longer lists stop at their own length, which cuts an
    // open rule such as the leap days from 2023 after 2032.
    std::size_t limit = c.want.size() < 3 ? 3 : c.want.size();
    EXPECT_EQ(expand(c.rule, c.start, utc, limit), c.want) << c.rule << " from " << c.start;
  }
}

TEST(Rule, RefusesWhatItCannotRead) {
  const Zone& utc = Zone::UTC();
  // These must fail while the text is being read: a missing FREQ, unknown names, empty parts such
  // as the one after a trailing semicolon, days that do not exist such as 30 February, and zero
  // for INTERVAL, COUNT or a BYDAY ordinal.
  for (std::string_view bad :
       {"", "FREQ=FORTNIGHTLY", "INTERVAL=2", "FREQ=DAILY;INTERVAL=0", "FREQ=DAILY;INTERVAL=x", "FREQ=DAILY;COUNT=0",
        "FREQ=DAILY;UNTIL=2024", "FREQ=DAILY;UNTIL=20240230", "FREQ=DAILY;UNTIL=20240101T250000Z",
        "FREQ=DAILY;BYDAY=XX", "FREQ=DAILY;BYDAY=0MO", "FREQ=DAILY;WKST=MON", "FREQ=DAILY;BYMONTH=", "FREQ=DAILY;X=1",
        "FREQ=DAILY;", "FREQ=DAILY;;COUNT=1", "FREQ=DAILY;COUNT"})
    EXPECT_FALSE(parseRule(bad, utc)) << bad;
  // These are well formed and must parse; their values are refused only by build. Several sit one
  // past the end of their range, such as month 13, day 32, hour 24 and minute 60.
  for (std::string_view refused :
       {"FREQ=HOURLY", "FREQ=DAILY;BYMONTH=13", "FREQ=DAILY;BYMONTHDAY=0", "FREQ=DAILY;BYMONTHDAY=32",
        "FREQ=YEARLY;BYYEARDAY=367", "FREQ=YEARLY;BYWEEKNO=54", "FREQ=DAILY;BYHOUR=24", "FREQ=DAILY;BYMINUTE=60",
        "FREQ=DAILY;BYSETPOS=0", "FREQ=DAILY;BYSETPOS=367", "FREQ=YEARLY;BYDAY=54MO", "FREQ=YEARLY;BYEASTER=0"}) {
    auto o = parseRule(refused, utc);
    // Asserted because the next line dereferences the options, and because it pins down which of
    // the two steps does the refusing.
    ASSERT_TRUE(o) << refused;
    EXPECT_FALSE(Rule::build(*o)) << refused;
  }
}

// Differential test against python-dateutil's rrule over a generated table
// of rules (every frequency, BY* combinations, COUNT/UNTIL, intervals,
// week starts, BYSETPOS of either sign), in floating time.
TEST(Rule, AgreesWithDateutil) {
  // When Python or the module is missing, the output is not "1" and a newline, and the test is
  // skipped rather than failed.
  if (testutil::Shell("python3 -c 'import dateutil.rrule; print(1)' 2>/dev/null") != "1\n")
    GTEST_SKIP() << "python3-dateutil is not installed";
  // The fixed seed makes a failure repeatable. The distributions and std::shuffle may differ
  // between standard libraries, so another library can produce another table.
  std::mt19937 rng(20240301);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Joins n random values into a BY* list. Where zero is not a legal value it becomes 1, so draws
  // of -3, 0 and 15 give "-3,1,15". Repeats are left in, so duplicate entries are tested as well.
  auto some = [&](int n, int lo, int hi, bool nonzero) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
      int x = pick(lo, hi);
      if (nonzero && x == 0) x = 1;
      v.push_back(x);
    }
    return fmt::format("{}", fmt::join(v, ","));
  };
  static constexpr const char* freqs[] = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY"};
  static constexpr const char* days[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  struct Row {
    std::string rule, start;
  };
  std::vector<Row> rows;
  for (int n = 0; n < 1500; ++n) {
    int f = pick(0, 3);
    std::vector<std::string> parts = {fmt::format("FREQ={}", freqs[f])};
    if (pick(0, 2) == 0) parts.push_back(fmt::format("INTERVAL={}", pick(1, 4)));
    if (pick(0, 3) == 0) parts.push_back(fmt::format("WKST={}", days[pick(0, 6)]));
    if (pick(0, 2) == 0) parts.push_back("BYMONTH=" + some(pick(1, 3), 1, 12, true));
    if (pick(0, 2) == 0) parts.push_back("BYMONTHDAY=" + some(pick(1, 3), -31, 31, true));
    // Day-of-year and week-number parts are generated for yearly rules only (f is 0), the one
    // frequency of these four for which the standard allows them.
    if (f == 0 && pick(0, 4) == 0) parts.push_back("BYYEARDAY=" + some(pick(1, 3), -366, 366, true));
    if (f == 0 && pick(0, 4) == 0) parts.push_back("BYWEEKNO=" + some(pick(1, 2), -53, 53, true));
    if (pick(0, 1) == 0) {
      std::vector<std::string> bd;
      for (int i = pick(1, 3); i > 0; --i) {
        // Only yearly and monthly rules get an ordinal, in about one entry of three; a drawn 0
        // also means the plain weekday.
        int ord = f <= 1 && pick(0, 2) == 0 ? pick(-5, 5) : 0;
        if (f == 0 && parts.size() > 1 && parts[1].starts_with("BYWEEKNO")) ord = 0;
        bd.push_back((ord ? std::to_string(ord) : "") + days[pick(0, 6)]);
      }
      parts.push_back("BYDAY=" + fmt::format("{}", fmt::join(bd, ",")));
    }
    if (pick(0, 3) == 0) parts.push_back("BYHOUR=" + some(pick(1, 2), 0, 23, false));
    if (pick(0, 4) == 0) parts.push_back("BYMINUTE=" + some(pick(1, 2), 0, 59, false));
    if (pick(0, 3) == 0) parts.push_back("BYSETPOS=" + some(pick(1, 3), -6, 6, true));
    int sy = pick(1995, 2030);
    if (pick(0, 1) == 0) parts.push_back(fmt::format("COUNT={}", pick(1, 40)));
    // Every rule has an UNTIL so that a rule without instances ends soon.
    parts.push_back(fmt::format("UNTIL={:04}{:02}{:02}T{:02}0000", sy + pick(1, 30), pick(1, 12), pick(1, 28), pick(0, 23)));
    // FREQ stays in front and the other parts are shuffled, so the result must not depend on their
    // order.
    std::shuffle(parts.begin() + 1, parts.end(), rng);
    // Days stop at 28, so each generated date exists in whatever month is drawn. Start and UNTIL
    // both carry no UTC marker, because dateutil wants the two to agree on having a zone.
    std::string start = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", sy, pick(1, 12), pick(1, 28), pick(0, 23),
                                    pick(0, 59), pick(0, 1) * 30);
    rows.push_back({fmt::format("{}", fmt::join(parts, ";")), start});
  }
  testutil::TempDir dir;
  {
    // The inner block closes both files before Python is started, so that everything is written
    // out by then. A rule contains no spaces, which lets the script split each line into exactly
    // two fields.
    std::ofstream in(dir / "rules.txt");
    for (const auto& r : rows) in << r.start << " " << r.rule << "\n";
    // The script answers each input line with exactly one output line: the instances, an empty
    // line when there are none, or "error". The lines below are matched with rows by position
    // alone, so this must stay true when the script is changed.
    std::ofstream py(dir / "expand.py");
    // dateutil looks for instances of a rule that has none up to the year
    // 9999, whatever its UNTIL: such rules are cut off after a while.
    py << R"(import sys, itertools, signal, warnings
warnings.simplefilter("ignore")
from datetime import datetime
from dateutil.rrule import rrulestr
class Slow(Exception): pass
def slow(*_): raise Slow()
signal.signal(signal.SIGALRM, slow)
for line in open(sys.argv[1]):
    start, rule = line.split()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        r = rrulestr(rule, dtstart=datetime.strptime(start, "%Y%m%dT%H%M%S"))
        out = ",".join(d.strftime("%Y%m%dT%H%M%S") for d in itertools.islice(r, 60))
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(out)
    except Slow:
        print("error")
    except Exception:
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("error")
)";
  }
  std::istringstream ref(testutil::Shell(fmt::format("python3 {} {}", (dir / "expand.py").string(),
                                                     (dir / "rules.txt").string())));
  int compared = 0, failures = 0;
  for (const auto& r : rows) {
    std::string line;
    // A missing line means that the script ended early; going on would leave the remaining rows
    // unchecked.
    ASSERT_TRUE(std::getline(ref, line)) << "dateutil stopped at " << r.rule;
    if (line == "error") continue;  // dateutil refuses what it cannot expand
    // The limit must equal the 60 in the script's islice, or long rules would differ in length
    // only. A refusal on this side turns into an error text and counts as a mismatch, as dateutil
    // did expand the rule.
    auto got = expand(r.rule, r.start, Zone::UTC(), 60);
    std::string mine = fmt::format("{}", fmt::join(got, ","));
    ++compared;
    // The counter goes up only on a mismatch, because && stops before it otherwise. Every mismatch
    // is counted, but just the first ten are printed.
    if (mine != line && ++failures <= 10)
      ADD_FAILURE() << r.rule << " from " << r.start << "\n dateutil: " << line << "\n     ours: " << mine;
  }
  EXPECT_EQ(failures, 0);
  // Rows that dateutil refuses or is too slow for are passed over. This floor, out of 1500 rows,
  // keeps the test from passing when hardly anything was compared.
  EXPECT_GT(compared, 1100);
}

}  // namespace
}  // namespace velmo::calendar
