// The owner's own entries through their operations: the checks of a create
// and a change, the undo window, deposits, the listing's filter, the range
// reads' days, and the built-in calendar's settings.
#include <boost/json.hpp>
#include <date/tz.h>
#include <fmt/format.h>

#include "calendar/entries.hpp"
#include "calendar/fixture_test.hpp"
#include "calendar/types.hpp"

namespace velmo::calendar::testing {
namespace {

using W = api::ServerInterfaceWrapper;
namespace json = boost::json;

// Sends requests through the generated wrapper to the handlers and checks the answers, and in
// places the stored rows behind them. The fixture's helpers build the request for each operation;
// made goes further and returns the data of an entry that must have been created. Time moves when
// a test calls advance, so expected instants are exact and count from 2027-03-10T12:00:00Z. The
// owner's zone is a member that a test can change between requests.
class Entries : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    // A fatal failure in the base SetUp doesn't stop this one by itself, and store_ may not be
    // usable after it.
    if (HasFatalFailure()) return;
    // The lambda reads ownerZone_ at each call, so a test that assigns it later needs no new
    // setup.
    store_.Zone = [this](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone(ownerZone_); };
  }

  Answer create(std::string_view entry) {
    return bound("POST", "/api/v1/calendar_entries", fmt::format(R"({{"calendar_entry":{}}})", entry),
                 &W::CreateCalendarEntry);
  }
  // The body goes out as given, without the wrapper that create adds, so tests can send both the
  // wrapped and the bare form.
  Answer patch(const std::string& id, std::string_view body) {
    return bound("PATCH", "/api/v1/calendar_entries/" + id, std::string(body), &W::UpdateCalendarEntry,
                 {{"id", id}});
  }
  Answer get(const std::string& id) {
    return bound("GET", "/api/v1/calendar_entries/" + id, "", &W::GetCalendarEntry, {{"id", id}});
  }
  Answer del(const std::string& id) {
    return bound("DELETE", "/api/v1/calendar_entries/" + id, "", &W::DeleteCalendarEntry, {{"id", id}});
  }
  Answer restore(const std::string& id) {
    return bound("POST", "/api/v1/calendar_entries/" + id + "/restore", "", &W::RestoreCalendarEntry, {{"id", id}});
  }
  // The created entry's data.
  json::object made(std::string_view entry) {
    // On a failure the caller gets an empty object, and its next at() throws and ends the test
    // there.
    auto a = create(entry);
    EXPECT_EQ(a.status, 201) << a.body;
    if (a.status != 201) return {};
    return json::parse(a.body).at("data").as_object();
  }
  static json::value data(const Answer& a) { return json::parse(a.body).at("data"); }
  static std::string message(const Answer& a) {
    return std::string(json::parse(a.body).at("error").at("message").as_string());
  }

  std::string ownerZone_ = "UTC";
};

TEST_F(Entries, CreateChecks) {
  struct tc {
    std::string zone, entry;
    int status;
    std::string message;  // the error's message when not 201
  };
  // The first case passes with "25:00" because the times of an all-day entry are not looked at. An
  // entry stays within one day, so 23:00 to 00:00 counts as ending before it starts. In London the
  // clocks jump from 01:00 to 02:00 on 2027-03-28, so 01:30 names no instant, as a start or as an
  // end. Titles of 200 and 201 characters stand on the two sides of the limit.
  const std::vector<tc> cases = {
      {"UTC", R"({"title":"Lunch","date":"2027-03-10","all_day":true,"start_time":"25:00"})", 201, ""},
      {"UTC", R"({"title":"Lunch","date":"2027-03-10"})", 422,
       "Start time can't be blank and End time can't be blank."},
      {"UTC", R"({"title":"Lunch","date":"2027-03-10","start_time":"9:30","end_time":"10:00"})", 422,
       "Start time must be a time, HH:MM."},
      {"UTC", R"({"title":"Lunch","date":"2027-03-10","start_time":"09:30","end_time":"24:00"})", 422,
       "End time must be a time, HH:MM."},
      {"UTC", R"({"title":"Lunch","date":"2027-03-10","start_time":"09:30","end_time":"09:30"})", 422,
       "End time must be after the start time."},
      {"UTC", R"({"title":"Late","date":"2027-03-10","start_time":"23:00","end_time":"00:00"})", 422,
       "End time must be after the start time."},
      {"UTC", R"({"title":"Run","date":"2027-03-28","start_time":"01:30","end_time":"03:00","time_zone":"Europe/London"})",
       422, "Start time doesn't exist on that day (the clocks go forward)."},
      {"UTC", R"({"title":"Run","date":"2027-03-28","start_time":"00:30","end_time":"01:30","time_zone":"Europe/London"})",
       422, "End time doesn't exist on that day (the clocks go forward)."},
      {"UTC", R"({"title":"A","date":"2027-03-10","start_time":"09:00","end_time":"10:00","time_zone":"Local"})", 422,
       "Time zone isn't a time zone."},
      {"UTC", R"({"title":"A","date":"2027-03-10","start_time":"09:00","end_time":"10:00","time_zone":"Mars/Olympus"})",
       422, "Time zone isn't a time zone."},
      {"UTC", R"({"title":"A","date":"2027-03-10","start_time":"09:00","end_time":"10:00","time_zone":"../../etc/passwd"})",
       422, "Time zone isn't a time zone."},
      {"UTC",
       fmt::format(R"({{"title":"A","date":"2027-03-10","start_time":"09:00","end_time":"10:00","time_zone":"{}"}})",
                   std::string(101, 'A')),
       422, "Time zone isn't a time zone."},
      {"UTC", R"({"title":"A","date":"2027-03-10","start_time":"09:00","end_time":"10:00","time_zone":"+0530"})", 422,
       "Time zone isn't a time zone."},
      {"UTC", R"({"title":"A","date":"2026-02-30","all_day":true})", 422, "Date isn't a date."},
      {"UTC", R"({"title":" \t ","date":"2027-03-10","all_day":true})", 422, "Title can't be blank."},
      {"UTC", fmt::format(R"({{"title":"{}","date":"2027-03-10","all_day":true}})", std::string(201, 'x')), 422,
       "Title is too long (maximum is 200 characters)."},
      {"UTC", fmt::format(R"({{"title":"{}","date":"2027-03-10","all_day":true}})", std::string(200, 'x')), 201, ""},
      {"UTC", R"({"title":"A","date":"2027-03-10","all_day":null,"start_time":"09:00","end_time":"10:00"})", 422,
       "All day must be true or false."},
      {"UTC", R"({"title":"A","date":"2027-03-10","all_day":true,"type_key":"lunch"})", 422,
       "Type key must be a valid type key or null."},
      {"UTC", R"({"title":"A","date":"2027-03-10","all_day":true,"location":"\u0000"})", 422,
       "Location can't contain a null character."},
      {"UTC", fmt::format(R"({{"title":"A","date":"2027-03-10","all_day":true,"notes":"{}"}})", std::string(4001, 'n')),
       422, "Notes is too long (maximum is 4000 characters)."},
  };
  for (const auto& c : cases) {
    ownerZone_ = c.zone;
    auto a = create(c.entry);
    EXPECT_EQ(a.status, c.status) << c.entry << "\n" << a.body;
    // The message is parsed once the status is the expected 422; a wrong status has already been
    // reported above with its body.
    if (c.status != 201 && a.status == c.status && c.status == 422) {
      EXPECT_EQ(message(a), c.message) << c.entry;
    }
  }
  // An empty object, wrapped or bare, names the member.
  for (std::string body : {R"({"calendar_entry":{}})", "{}"}) {
    // A body without any member is a malformed request, hence 400, where a bad value in a present
    // member gives 422.
    auto a = bound("POST", "/api/v1/calendar_entries", body, &W::CreateCalendarEntry);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.body.find("calendar_entry is missing or invalid."), std::string::npos) << a.body;
  }
}

TEST_F(Entries, StoredValues) {
  ownerZone_ = "Europe/Berlin";
  // The values are tidied before they are stored: runs of white space in the title shrink to one
  // space, a blank location becomes null, and the notes are trimmed and lose their carriage
  // returns.
  auto e = made(R"({"title":" \tTeam   lunch\t ","date":"2027-03-10","start_time":"12:00","end_time":"13:00",
                    "location":"   ","notes":"  one\r\ntwo\r\n  "})");
  EXPECT_EQ(e.at("title"), "Team lunch");
  EXPECT_EQ(e.at("time_zone"), "Europe/Berlin");  // the owner's zone
  // Berlin is one hour ahead of UTC in March, so 12:00 there is 11:00Z.
  EXPECT_EQ(e.at("starts_at"), "2027-03-10T11:00:00.000Z");
  EXPECT_EQ(e.at("start_time"), "12:00");
  EXPECT_TRUE(e.at("location").is_null());
  EXPECT_EQ(e.at("notes"), "one\ntwo");
  EXPECT_TRUE(e.at("received_via_api").is_null());
  // Whether the owner chose the type is kept in the row and isn't part of the API form.
  EXPECT_FALSE(e.contains("type_chosen"));

  // The spaces around the zone's name are trimmed before it is looked up.
  auto p = made(R"({"title":"Call","date":"2027-03-10","start_time":"09:00","end_time":"09:30","time_zone":" Europe/Paris "})");
  EXPECT_EQ(p.at("time_zone"), "Europe/Paris");

  // Past the zone's listed changes it follows its rule: summer time in July.
  auto far = made(R"({"title":"Call","date":"2040-07-10","start_time":"10:00","end_time":"11:00"})");
  EXPECT_EQ(far.at("starts_at"), "2040-07-10T08:00:00.000Z");
  EXPECT_EQ(far.at("ends_at"), "2040-07-10T09:00:00.000Z");
  EXPECT_EQ(far.at("start_time"), "10:00");
}

TEST_F(Entries, Changes) {
  // London is on UTC in March and one hour ahead in July, which lets the later steps tell a kept
  // clock time from a kept instant.
  auto e = made(R"({"title":"Call","date":"2027-03-10","start_time":"09:00","end_time":"10:00","time_zone":"Europe/London"})");
  const std::string id(e.at("id").as_string());
  const json::value updated = e.at("updated_at");
  // Without this step a rewritten updated_at would equal the old one and the next check would
  // prove nothing.
  advance(1000);

  // The same values change nothing; the stored type makes the type chosen
  // without a new updated_at.
  auto same = patch(id, R"({"calendar_entry":{"title":"Call","type_key":null}})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(data(same).at("updated_at"), updated);
  EXPECT_EQ(one<std::int64_t>("SELECT type_chosen FROM calendar_entries WHERE id = ?", id), 1);

  // A new day keeps the clock times and zone.
  auto moved = patch(id, R"({"date":"2027-07-01"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // 09:00 in London is 08:00Z once summer time applies.
  EXPECT_EQ(data(moved).at("starts_at"), "2027-07-01T08:00:00.000Z");
  EXPECT_NE(data(moved).at("updated_at"), updated);

  // A new zone keeps the clock times and moves the instants.
  auto rezoned = patch(id, R"({"time_zone":"America/New_York"})");
  ASSERT_EQ(rezoned.status, 200) << rezoned.body;
  // New York is four hours behind UTC in July, so the same 09:00 becomes 13:00Z.
  EXPECT_EQ(data(rezoned).at("starts_at"), "2027-07-01T13:00:00.000Z");
  EXPECT_EQ(data(rezoned).at("start_time"), "09:00");

  // Turning all day off needs times.
  auto day = made(R"({"title":"Off","date":"2027-03-10","all_day":true})");
  // An all-day entry has no stored times to fall back on, so both must come with the change.
  auto timed = patch(std::string(day.at("id").as_string()), R"({"all_day":false})");
  EXPECT_EQ(timed.status, 422);
  EXPECT_EQ(message(timed), "Start time can't be blank and End time can't be blank.");

  EXPECT_EQ(patch(id, R"({"calendar_entry":{}})").status, 400);
  // The body is a good one, so the 404 comes from the missing entry.
  EXPECT_EQ(patch("01hzzzzzzzzzzzzzzzzzzzzzzz", R"({"title":"x"})").status, 404);
}

TEST_F(Entries, AZoneThatNoLongerLoads) {
  auto e = made(R"({"title":"Call","date":"2027-03-10","start_time":"09:00","end_time":"10:00","time_zone":"Europe/Paris"})");
  const std::string id(e.at("id").as_string());
  // Written straight to the table, because the checks of a create would refuse this name. It
  // stands for a zone that has since left the time zone database.
  ASSERT_TRUE(exec("UPDATE calendar_entries SET zone = 'Gone/Away'"));
  auto read = get(id);
  ASSERT_EQ(read.status, 200);
  // The entry was made for 09:00 in Paris, which is 08:00Z in March. The instants are unharmed;
  // just the clock times lose their zone.
  EXPECT_EQ(data(read).at("start_time"), "08:00");  // UTC clock times
  EXPECT_EQ(data(read).at("time_zone"), "Gone/Away");
  // A change checks the merged entry and not just the members sent, so even a new title fails on
  // the stored zone until the zone is replaced.
  auto kept = patch(id, R"({"title":"Still"})");
  EXPECT_EQ(kept.status, 422);
  EXPECT_EQ(message(kept), "Time zone isn't a time zone.");
  EXPECT_EQ(patch(id, R"({"time_zone":"Europe/Rome"})").status, 200);
  EXPECT_EQ(patch(id, R"({"all_day":true})").status, 200);
}

TEST_F(Entries, UndoWindow) {
  const std::string id(made(R"({"title":"A","date":"2027-03-10","all_day":true})").at("id").as_string());
  EXPECT_EQ(restore(id).status, 200);  // a live entry: nothing changes
  EXPECT_EQ(del(id).status, 204);
  EXPECT_EQ(get(id).status, 404);
  // The second delete finds no live row and must not add a second tombstone, which the count below
  // confirms.
  EXPECT_EQ(del(id).status, 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'calendar_entry'"), 1);
  advance(10'000);
  auto back = restore(id);
  ASSERT_EQ(back.status, 200) << back.body;
  // The restore time, ten seconds after the start, becomes the new updated_at, so clients that
  // sync by it notice the entry's return.
  EXPECT_EQ(data(back).at("updated_at"), "2027-03-10T12:00:10.000Z");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'calendar_entry'"), 0);

  EXPECT_EQ(del(id).status, 204);
  advance(26'000);
  // Nothing has been purged yet and the row is still there: the age of the deletion decides, not
  // whether the purge has run.
  EXPECT_EQ(restore(id).status, 404);
  auto purged = PurgeDue(store_, ctx_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1);
  // The tombstone outlives the row, so a client that syncs later still learns of the deletion.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'calendar_entry'"), 1);
  advance(1000);  // a write transaction now would keep the new time
  const db::DataVersion before = db_->Version();
  purged = PurgeDue(store_, ctx_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 0);
  EXPECT_TRUE(before == db_->Version());  // nothing due: nothing committed
}

TEST_F(Entries, Deposits) {
  Deposited d{.ID = "01j0000000000000000000dep1", .Title = "Dentist", .Date = "2027-03-12", .StartTime = "10:00",
              .EndTime = "10:30", .Source = "mail", .At = db::Time(kStart)};
  // The second pass delivers the same id again, as a repeated hand-over would, and must leave the
  // single row alone.
  for (int i = 0; i < 2; ++i) hook([&](db::Tx& tx) { return AddDeposited(store_, tx, d); });
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_entries"), 1);
  auto read = get(d.ID);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(data(read).at("received_via_api").at("source"), "mail");
  // A deposit carries no type, so one is derived from the title "Dentist", and type_chosen stays
  // 0.
  EXPECT_EQ(data(read).at("type_key"), "appointment");  // typed by its title words, not chosen
  EXPECT_EQ(one<std::int64_t>("SELECT type_chosen FROM calendar_entries"), 0);

  // Deleted and purged, it does not come back.
  EXPECT_EQ(del(d.ID).status, 204);
  advance(30'000);
  ASSERT_TRUE(PurgeDue(store_, ctx_));
  // The row is gone by now, so the tombstone is what makes the id known.
  hook([&](db::Tx& tx) { return AddDeposited(store_, tx, d); });
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_entries"), 0);

  // A refused item comes back as the validation error.
  Deposited bad{.ID = "01j0000000000000000000dep2", .Title = "", .Date = "2027-03-12", .AllDay = true};
  auto st = write([&](db::Tx& tx) { return AddDeposited(store_, tx, bad); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<valid::Error>(), nullptr);
}

TEST_F(Entries, ListingFilters) {
  // Made out of date order, so that the first expectation proves the default sort by date. The
  // titles give the three entries the type appointment, no type, and meeting.
  made(R"({"title":"Dentist","date":"2027-03-11","all_day":true})");
  made(R"({"title":"Walk","date":"2027-03-10","all_day":true})");
  made(R"({"title":"Team meeting","date":"2027-03-12","all_day":true})");
  auto list = [&](std::string q) { return bound("GET", "/api/v1/calendar_entries" + q, "", &W::ListCalendarEntries); };
  auto titles = [&](const Answer& a) {
    std::vector<std::string> out;
    const json::value v = json::parse(a.body);
    // An error answer has no data member; reporting its body here says more than the exception
    // at() would throw.
    if (!v.as_object().contains("data")) {
      ADD_FAILURE() << a.status << " " << a.body;
      return out;
    }
    for (const auto& e : v.at("data").as_array()) out.emplace_back(e.at("title").as_string());
    return out;
  };
  EXPECT_EQ(titles(list("")), (std::vector<std::string>{"Walk", "Dentist", "Team meeting"}));
  // Repeated parameters add up, and "none" stands for entries without a type. The next check shows
  // the comma form, where a repeated type is harmless.
  EXPECT_EQ(titles(list("?event_types=none&event_types=meeting")), (std::vector<std::string>{"Walk", "Team meeting"}));
  EXPECT_EQ(titles(list("?event_types=appointment,appointment")), (std::vector<std::string>{"Dentist"}));
  auto both = list("?event_types=none&updated_since=2027-01-01T00:00:00Z");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(message(both), "event_types cannot be combined with updated_since; sync the unfiltered collection.");
  EXPECT_EQ(list("?event_types=lunch").status, 400);
  // An empty item is an error and isn't skipped, whether it sits between commas or is a whole
  // parameter.
  EXPECT_EQ(list("?event_types=meeting,,none").status, 400);
  EXPECT_EQ(list("?event_types=&event_types=meeting").status, 400);
  EXPECT_EQ(list("?order=title").status, 400);

  // A cursor of the filtered listing does not continue the unfiltered one.
  auto page = list("?event_types=meeting,none&limit=1");
  const std::string cursor(json::parse(page.body).at("meta").at("next_cursor").as_string());
  EXPECT_EQ(list("?limit=1&cursor=" + cursor).status, 400);
  // The same types in another order are the same filter, so the cursor still holds.
  EXPECT_EQ(list("?event_types=none,meeting&limit=1&cursor=" + cursor).status, 200);
}

TEST_F(Entries, RangeReadsUseTheWindowOfTheReader) {
  // 08:00 in Auckland (UTC+13) on 2027-01-15 is 19:00 UTC on the 14th.
  made(R"({"title":"Early","date":"2027-01-15","start_time":"08:00","end_time":"09:00","time_zone":"Pacific/Auckland"})");
  made(R"({"title":"Day","date":"2027-01-14","all_day":true})");
  auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    auto d = *parseDate("2027-01-14");
    // The range is the single day 14 January as UTC sees it, while the timed entry is stored under
    // the 15th.
    auto evs = TRY(store_.events(tx, d, d, Zone::UTC()));
    std::vector<std::string> titles;
    for (const auto& e : evs.first) titles.push_back(e.title);
    // The all-day entry comes first although it was created last.
    EXPECT_EQ(titles, (std::vector<std::string>{"Day", "Early"}));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();
}

TEST_F(Entries, BuiltInCalendarSettings) {
  // Hides the fixture's get, which reads an entry by its id.
  auto get = [&] { return bound("GET", "/api/v1/calendar/velmo", "", &W::GetVelmoCalendar); };
  auto patchV = [&](std::string body) { return bound("PATCH", "/api/v1/calendar/velmo", body, &W::UpdateVelmoCalendar); };
  auto fresh = get();
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // No row exists yet, so these are the built-in defaults.
  EXPECT_EQ(data(fresh).at("color"), "fuchsia");
  EXPECT_EQ(data(fresh).at("hidden_from_today"), false);

  advance(5000);
  auto rose = patchV(R"({"velmo_calendar":{"color":"rose"}})");
  ASSERT_EQ(rose.status, 200) << rose.body;
  EXPECT_EQ(data(rose).at("updated_at"), "2027-03-10T12:00:05.000Z");
  advance(5000);
  // Sending the stored colour again writes nothing, so the time stays at five seconds although ten
  // have passed.
  EXPECT_EQ(data(patchV(R"({"color":"rose"})")).at("updated_at"), "2027-03-10T12:00:05.000Z");
  auto hidden = patchV(R"({"hidden_from_today":true})");
  // A change of one setting leaves the other as it was.
  EXPECT_EQ(data(hidden).at("color"), "rose");
  EXPECT_EQ(data(hidden).at("hidden_from_today"), true);

  for (std::string body : {R"({"color":"pink"})", R"({"color":null})"}) {
    auto a = patchV(body);
    EXPECT_EQ(a.status, 422) << body;
    EXPECT_EQ(message(a), "Colour isn't one of the palette colours.");
  }
  // Both members are checked before the answer, so one message names the two problems.
  auto two = patchV(R"({"color":"pink","hidden_from_today":null})");
  EXPECT_EQ(message(two), "Colour isn't one of the palette colours and Hidden from today must be true or false.");
  auto empty = patchV("{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(message(empty), "velmo_calendar is missing or invalid.");
}

}  // namespace
}  // namespace velmo::calendar::testing
