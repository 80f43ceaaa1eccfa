// Event types: the title words, the owner's rules (their checks, order and
// removal), their matching over a few hundred generated feed events and
// entries, the saved types of a sync, and the owner's choice per series.
#include <boost/json.hpp>
#include <date/tz.h>
#include <fmt/format.h>

#include <random>

#include "calendar/entries.hpp"
#include "calendar/fixture_test.hpp"
#include "calendar/types.hpp"
#include "vocab/vocab.hpp"

namespace velmo::calendar::testing {
namespace {

using W = api::ServerInterfaceWrapper;
namespace json = boost::json;

// Each title gives a pair, and both halves count: an empty key with decided true means the words
// named several types, while an empty key with decided false means no word occurred. A caller that
// looked at the key alone could not tell a conflict from silence.
TEST(TitleWords, Types) {
  struct tc {
    std::string title, key;
    bool decided;
  };
  // The rows come in contrasts. "Team 1:1" is found, but "11:15", "1:15" and "a1:1" are not, since
  // the 1:1 must stand alone. "Parents' evening" appears with a straight and with a curly
  // apostrophe and must give the same type. "Café party" is social and "Birthday party" still
  // decides on one type, yet "Holiday party" ends in a conflict.
  const std::vector<tc> cases = {
      {"Team 1:1", "one_to_one", true},
      {"1 : 1 with Sam", "one_to_one", true},
      {"1-to-1 with Sam", "one_to_one", true},
      {"11:15 sync", "", false},
      {"1:15", "", false},
      {"a1:1", "", false},
      {"Parents' evening", "meeting", true},
      {"Parents\xE2\x80\x99 evening", "meeting", true},
      {"Birthday party", "birthday_anniversary", true},
      {"Holiday party", "", true},
      {"Doctor's appointment", "", false},
      {"OOO", "out_of_office", true},
      {"Dentist", "appointment", true},
      {"Put the bins out", "reminder", true},
      {"Flight to Oslo", "travel", true},
      {"Café party", "social", true},
      {"Weekly planning", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [key, decided] = titleType(c.title);
    EXPECT_EQ(key, c.key) << c.title;
    EXPECT_EQ(decided, c.decided) << c.title;
  }
  // Folding drops case and accents, and the dash, comma and question mark only separate words, so
  // no empty word is left between or after them.
  EXPECT_EQ(typeWords("Ünïcode—words, ok?"), (std::vector<std::string>{"unicode", "words", "ok"}));
}

// The filter value "none" stands for events without a type. It has to become IS NULL, because in
// SQL a comparison with NULL by = is never true and such rows would drop out.
TEST(TypeFilter, Condition) {
  auto where = eventTypeWhere("type_key", {"meeting", "none"});
  ASSERT_TRUE(where);
  EXPECT_EQ(where->first, "(type_key = ? OR type_key IS NULL)");
  // Two filter values give one argument, as IS NULL has no placeholder. Placeholders and arguments
  // must stay equal in number, or the values of later conditions in the same query would shift.
  EXPECT_EQ(where->second.size(), 1u);
  EXPECT_FALSE(eventTypeWhere("type_key", {}));
  // A repeated value is dropped and the first occurrence keeps its place, so three items become
  // two.
  auto parsed = parseEventTypes("meeting,none,meeting");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<std::string>{"meeting", "none"}));
  // An empty item between commas fails the whole filter instead of being skipped, and so does a
  // key outside the vocabulary.
  EXPECT_FALSE(parseEventTypes("meeting,,none"));
  EXPECT_FALSE(parseEventTypes("lunch"));
}

// A window includes its start and excludes its end, in minutes of the day. When from is greater
// than to it wraps past midnight: 22:00 to 02:00 is 1320 to 120, so 23:30 (1410) and 01:59 (119)
// are inside, while 02:00 (120) and 21:59 (1319) are outside.
TEST(RuleConditions, Windows) {
  auto at = [](int h, int m) {
    ruleEvent e;
    e.start = h * 60 + m;
    return e;
  };
  ruleCondition night{.kind = "starts_between", .from = 22 * 60, .to = 2 * 60};
  EXPECT_TRUE(night.matches(at(23, 30)));
  EXPECT_TRUE(night.matches(at(1, 59)));
  EXPECT_TRUE(night.matches(at(22, 0)));
  EXPECT_FALSE(night.matches(at(2, 0)));
  EXPECT_FALSE(night.matches(at(21, 59)));
  ruleCondition morning{.kind = "starts_between", .from = 9 * 60, .to = 10 * 60};
  EXPECT_TRUE(morning.matches(at(9, 0)));
  EXPECT_FALSE(morning.matches(at(10, 0)));
  // A default ruleEvent has start -1, the mark of an all-day event, which has no time to compare.
  EXPECT_FALSE(morning.matches(ruleEvent{}));  // all day
  // A text that folds to nothing is found everywhere.
  ruleCondition accents{.kind = "name_contains", .text = "\xCC\x81", .folded = ""};
  EXPECT_TRUE(accents.matches(ruleEvent{.name = "anything"}));
  // "Every condition holds" is trivially true for an empty list, so a rule without conditions
  // needs its own refusal. Without it such a rule would match all events and, standing early in
  // the order, take them from the rules behind it.
  EXPECT_FALSE(typeRule{}.matches(ruleEvent{}));
}

// Fixture for tests that go through the API handlers as a client would: JSON bodies in, and the
// status and body of the answer out. The small readers below pick single values from an answer,
// and positions() and types() read the stored result back from the database.
class Rules : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code would go on with a store that may not have been set up.
    if (HasFatalFailure()) return;
    // The lambda reads ownerZone_ at each call, not once here, so a test can change the owner's
    // zone after SetUp has run. The name must be one the time zone database knows, since
    // locate_zone throws otherwise.
    store_.Zone = [this](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone(ownerZone_); };
  }
  Answer createRule(std::string_view body) {
    return bound("POST", "/api/v1/calendar_type_rules", std::string(body), &W::CreateCalendarTypeRule);
  }
  // The id goes in twice, in the path and as the bound path parameter, and the two must agree.
  Answer patchRule(const std::string& id, std::string_view body) {
    return bound("PATCH", "/api/v1/calendar_type_rules/" + id, std::string(body), &W::UpdateCalendarTypeRule,
                 {{"id", id}});
  }
  Answer previewRule(std::string_view body) {
    return bound("POST", "/api/v1/calendar_type_rules/preview", std::string(body), &W::PreviewCalendarTypeRule);
  }
  Answer deleteRule(const std::string& id) {
    return bound("DELETE", "/api/v1/calendar_type_rules/" + id, "", &W::DeleteCalendarTypeRule, {{"id", id}});
  }
  Answer createEntry(std::string_view entry) {
    return bound("POST", "/api/v1/calendar_entries", std::string(entry), &W::CreateCalendarEntry);
  }
  // Accepts 201 from a create and 200 from an update. It uses EXPECT because ASSERT can't be used
  // in a function that returns a value; after a failed status, at("data") throws if the answer has
  // no such member, which still fails the test.
  std::string ruleID(const Answer& a) {
    EXPECT_TRUE(a.status == 201 || a.status == 200) << a.body;
    return std::string(json::parse(a.body).at("data").at("id").as_string());
  }
  // The number of events that a create or an update gave a type, as the answer's meta reports it.
  // The status isn't looked at, so an answer without meta makes at() throw.
  static std::int64_t assigned(const Answer& a) { return json::parse(a.body).at("meta").at("assigned").as_int64(); }
  // Returns -1 when the preview failed. No count can equal that, so the caller's comparison fails
  // too, and a body without data is never read.
  static std::int64_t matching(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? json::parse(a.body).at("data").at("matching").as_int64() : -1;
  }
  static std::string message(const Answer& a) {
    return std::string(json::parse(a.body).at("error").at("message").as_string());
  }
  // Ordered by position and then id, so rules sharing a position would still come out in a fixed
  // order, and a gap or a duplicate shows in the compared list.
  std::vector<std::int64_t> positions() {
    std::vector<std::int64_t> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT position FROM calendar_type_rules ORDER BY position, id"));
      while (TRY(rows.Next())) {
        std::int64_t p = 0;
        TRY(rows.Scan(p));
        out.push_back(p);
      }
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  }
  // Description (feed events) or notes (entries) to type key of every event
  // of the days.
  std::map<std::string, std::string> types(std::string_view from, std::string_view to) {
    std::map<std::string, std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      const Zone* z = TRY(store_.zone(tx));
      auto evs = TRY(store_.events(tx, *parseDate(from), *parseDate(to), *z));
      // The description is the map's key, so each event in a test needs its own. Instances of a
      // repeating series share one, and the last one read overwrites the others. An event without
      // a type gives "", which is different from an event that is absent from the days.
      for (const auto& e : evs.first) out[e.description.value_or("?")] = e.type_key.value_or("");
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }

  std::string ownerZone_ = "UTC";
};

// Each body is posted in turn against the same database, so the accepted ones stay as rules while
// later bodies are checked. The two kinds of refusal differ: 400 for a body with nothing to use,
// 422 for one whose values fail a check, with all messages joined into one sentence.
TEST_F(Rules, Checks) {
  const std::string feed = addFeed("Work");
  struct tc {
    std::string body;
    int status;
    std::string message;
  };
  // A body holding only an id counts as empty, in line with RuleInput::any(), which looks at
  // type_key, conditions and position. An empty conditions list is a given value, so it reaches
  // the checks and gets 422. Limits are tried on both sides where it matters: a text of 200
  // characters passes and 201 fails, and the counts 0 and 1000 lie just outside 1 to 999.
  const std::vector<tc> cases = {
      {"{}", 400, "calendar_type_rule is missing or invalid."},
      {R"({"calendar_type_rule":{"id":"x"}})", 400, "calendar_type_rule is missing or invalid."},
      {R"({"conditions":[]})", 422, "Conditions can't be empty."},
      {fmt::format(R"({{"conditions":[{}]}})", [] {
         // Builds 21 conditions of an unknown kind. The answer names only the excess, so the
         // length check comes first and the single conditions are not reported when the list is
         // too long.
         std::string s;
         for (int i = 0; i < 21; ++i) s += std::string(i ? "," : "") + R"({"kind":"bogus"})";
         return s;
       }()),
       422, "Conditions can't have more than 20."},
      {R"({"type_key":"lunch","conditions":[{"kind":"name_contains","text":"x"}]})", 422,
       "Type key must be a valid type key or null."},
      {R"({"conditions":[{"kind":"name_contains","text":"  "}]})", 422, "Condition 1 text can't be blank."},
      {fmt::format(R"({{"conditions":[{{"kind":"name_contains","text":"{}"}}]}})", std::string(201, 'x')), 422,
       "Condition 1 text is too long (maximum is 200 characters)."},
      {R"({"conditions":[{"kind":"name_contains","text":"a"},{"kind":"attendee_count","comparison":"exactly","count":0}]})",
       422, "Condition 2 number must be from 1 to 999."},
      {R"({"conditions":[{"kind":"attendee_count","comparison":"more","count":1000}]})", 422,
       "Condition 1 comparison is not included in the list and Condition 1 number must be from 1 to 999."},
      {R"({"conditions":[{"kind":"attendee_count","comparison":"at_least"}]})", 422, "Condition 1 number can't be blank."},
      {R"({"conditions":[{"kind":"starts_between","from":"09:00","to":"09:00"}]})", 422,
       "Condition 1 end can't be the same as the start."},
      {R"({"conditions":[{"kind":"starts_between","from":"9:30","to":"10:00"}]})", 422,
       "Condition 1 start must be a time, HH:MM."},
      {R"({"conditions":[{"kind":"starts_between","from":"","to":"24:00"}]})", 422,
       "Condition 1 start can't be blank and Condition 1 end must be a time, HH:MM."},
      {R"({"conditions":[{"kind":"calendar","feed_id":null},{"kind":"calendar","feed_id":null}]})", 422,
       "Condition 2 kind can only be used once."},
      {R"({"conditions":[{"kind":"calendar"}]})", 422,
       "Condition 1 calendar must be a calendar feed's id, or null for My Velmo Calendar."},
      {R"({"conditions":[{"kind":"calendar","feed_id":"01hzzzzzzzzzzzzzzzzzzzzzzz"}]})", 422,
       "Condition 1 calendar isn't one of your calendars (it may have been removed)."},
      {R"({"conditions":[{"kind":"Name_contains","text":"a"}]})", 422, "Condition 1 kind is not included in the list."},
      // Pattern characters are plain text: nothing is compiled.
      {R"({"conditions":[{"kind":"name_contains","text":"(a[b*"}]})", 201, ""},
      {R"({"conditions":[{"kind":"starts_between","from":" 22:00 ","to":"02:00"}]})", 201, ""},
      {fmt::format(R"({{"conditions":[{{"kind":"calendar","feed_id":"{}"}}]}})", feed), 201, ""},
      {fmt::format(R"({{"conditions":[{{"kind":"name_contains","text":"{}"}}]}})", std::string(200, 'x')), 201, ""},
  };
  for (const auto& c : cases) {
    auto a = createRule(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << "\n" << a.body;
    // A created rule's answer has no error member, and reading it would throw, so the message is
    // compared only for the refusals that came with the expected status.
    if (a.status == c.status && c.status != 201) {
      EXPECT_EQ(message(a), c.message) << c.body;
    }
  }
  // Texts are stored trimmed and with inner runs of spaces reduced to one, so "  team   sync "
  // reads back as "team sync". The times must survive the trip through minutes: 0 comes back as
  // "00:00" and 1439 as "23:59", both padded to two digits.
  auto spaced = createRule(R"({"conditions":[{"kind":"name_equals","text":"  team   sync "},
                                             {"kind":"starts_between","from":"00:00","to":"23:59"}]})");
  auto cond = json::parse(spaced.body).at("data").at("conditions").as_array();
  EXPECT_EQ(cond[0].at("text"), "team sync");
  EXPECT_EQ(cond[1].at("from"), "00:00");
  EXPECT_EQ(cond[1].at("to"), "23:59");
}

TEST_F(Rules, LimitOrderAndRemoval) {
  // Fills the table directly with 99 rules at positions 1 to 99, so the first create below makes
  // the hundredth and the second is one too many. The ids are zero padded to one width, which
  // keeps their text order equal to their number order.
  for (int i = 0; i < 99; ++i)
    ASSERT_TRUE(exec(fmt::format("INSERT INTO calendar_type_rules (id, position, created_at, updated_at) "
                                 "VALUES ('01j{:023}', {}, 0, 0)",
                                 i, i + 1)));
  const std::string body = R"({"conditions":[{"kind":"name_contains","text":"x"}]})";
  EXPECT_EQ(createRule(body).status, 201);
  auto over = createRule(body);
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(message(over), "You can have up to 100 rules.");
  // Starts again from an empty table, so the five rules made next take positions 1 to 5.
  ASSERT_TRUE(exec("DELETE FROM calendar_type_rules"));

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(ruleID(createRule(body)));
  // Moving the third rule to the front gives the order 3, 1, 2, 4, 5. The rules it passes must
  // move down by one, which the positions 1 to 5 without gap or duplicate confirm.
  auto moved = patchRule(ids[2], R"({"position":1})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(assigned(moved), 0);
  EXPECT_EQ(json::parse(moved.body).at("data").at("position"), 1);
  EXPECT_EQ(positions(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // A position past the end is taken as the last one: 99 becomes 5 with five rules.
  EXPECT_EQ(json::parse(patchRule(ids[2], R"({"position":99})").body).at("data").at("position"), 5);

  // The same conditions and type: nothing changes.
  const std::int64_t before = one<std::int64_t>("SELECT updated_at FROM calendar_type_rules WHERE id = ?", ids[0]);
  // Moves the clock on, so that an update which did write the row would leave another updated_at.
  // Without this step equal stamps would prove nothing.
  advance(1000);
  auto same = patchRule(ids[0], R"({"type_key":null,"conditions":[{"kind":"name_contains","text":"x"}]})");
  EXPECT_EQ(assigned(same), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM calendar_type_rules WHERE id = ?", ids[0]), before);

  // The second removal finds nothing and answers 404, and it must not record another deletion,
  // hence the count of 1.
  EXPECT_EQ(deleteRule(ids[1]).status, 204);
  EXPECT_EQ(deleteRule(ids[1]).status, 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'calendar_type_rule'"), 1);
  EXPECT_EQ(patchRule(ids[1], body).status, 404);
  EXPECT_EQ(previewRule(R"({"id":"01hzzzzzzzzzzzzzzzzzzzzzzz","conditions":[{"kind":"name_contains","text":"x"}]})").status,
            404);
  // Naming an existing rule doesn't lend its stored conditions to the preview; they have to be in
  // the body, or the list counts as empty.
  auto bare = previewRule(fmt::format(R"({{"id":"{}"}})", ids[0]));
  EXPECT_EQ(bare.status, 422);
  EXPECT_EQ(message(bare), "Conditions can't be empty.");

  // A feed's removal takes the rules that name it, and only those.
  const std::string a = addFeed("A", "https://cal.example/a.ics"), b = addFeed("B", "https://cal.example/b.ics");
  const std::string onA = ruleID(createRule(fmt::format(R"({{"conditions":[{{"kind":"calendar","feed_id":"{}"}}]}})", a)));
  const std::string onB = ruleID(createRule(fmt::format(R"({{"conditions":[{{"kind":"calendar","feed_id":"{}"}}]}})", b)));
  // A null feed_id means the owner's own calendar, not a feed that has gone. If removing a feed
  // only cleared the reference, its rule would turn into this kind and begin to match the owner's
  // entries, so the whole rule has to go.
  const std::string own = ruleID(createRule(R"({"conditions":[{"kind":"calendar","feed_id":null}]})"));
  EXPECT_EQ(bound("DELETE", "/api/v1/calendar_feeds/" + a, "", &W::DeleteCalendarFeed, {{"id", a}}).status, 204);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_type_rules WHERE id = ?", onA), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_type_rules WHERE id = ?", onB), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_type_rules WHERE id = ?", own), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_id = ?", onA), 1);

  // The list refuses an order parameter instead of ignoring it, as the rules' order is their
  // position and decides which one matches first.
  auto list = bound("GET", "/api/v1/calendar_type_rules?order=title", "", &W::ListCalendarTypeRules);
  EXPECT_EQ(list.status, 400);
}

// The generated table: feed events in two feeds and own entries, each with
// a title, location, attendees and a start drawn from small pools, whose
// folded forms and owner's minutes the table states itself; every rule
// kind and condition is previewed against an oracle over them, then all
// rules are created in order and each event's type must be its first
// matching rule's.
TEST_F(Rules, MatchingOverGeneratedEvents) {
  // Set before any feed, entry or rule exists, because start windows are judged in the owner's
  // zone.
  ownerZone_ = "Europe/Berlin";
  struct titled {
    std::string text, folded;
  };
  // Every title here has to be one that the title words leave undecided. Previews and assignments
  // count only untyped events, so a title such as "Dentist" would get its type on arrival and the
  // counts below would fall short of the oracle's.
  const std::vector<titled> titles = {{"Team sync", "team sync"},   {"TEAM  SYNC", "team sync"},
                                      {"Téam sync", "team sync"},   {"Café visit", "cafe visit"},
                                      {"cafe run", "cafe run"},     {"Project review", "project review"},
                                      {"Weekly planning", "weekly planning"}, {"Budget", "budget"},
                                      {"Lunch with Ana", "lunch with ana"}};
  const std::vector<titled> locations = {{"", ""}, {"Room 4", "room 4"}, {"Café Central", "cafe central"}, {"HQ", "hq"}};
  const std::vector<std::string> emails = {"ann@acme.example", "bob@other.example", "carol@acme.example"};
  const std::vector<std::string> zones = {"UTC", "America/New_York", "Asia/Kolkata", "Europe/Berlin"};
  const date::time_zone* owner = date::locate_zone(ownerZone_);

  struct generated {
    std::string id, feed;  // feed empty for an entry
    std::string name, location;
    std::vector<std::string> emails;
    int attendees = 1;
    int start = -1;
  };
  std::vector<generated> all;
  // The fixed seed gives the same table on every run. The remainder is used in place of a standard
  // distribution because the engine's numbers are set by the C++ standard while a distribution's
  // may differ between libraries. One more or one fewer draw shifts everything generated after it.
  std::mt19937 rng(20270310);
  auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
  std::map<std::string, std::vector<std::string>> bodies;
  std::vector<std::pair<std::string, std::string>> entries;  // id, body
  const std::vector<std::string> feedNames = {"A", "B"};
  for (int i = 0; i < 300; ++i) {
    generated g;
    g.id = fmt::format("ev-{}", i);
    const auto& t = titles[pick(titles.size())];
    const auto& l = locations[pick(locations.size())];
    g.name = t.folded;
    g.location = l.folded;
    const int day = 8 + int(pick(6));  // before the clocks change in New York
    const bool allDay = pick(5) == 0;
    const std::string zone = zones[pick(zones.size())];
    const int h = int(pick(24)), m = int(pick(4)) * 15;
    if (!allDay) {
      // Turns the local time in the event's zone into an instant, then into the owner's local
      // time, and keeps the minutes since midnight there. For example 20:15 in New York is 01:15
      // UTC and 02:15 in Berlin on the next day, so start is 135. For an all-day event this is
      // skipped and start stays -1.
      auto sys = date::make_zoned(zone, date::local_days{date::year(2027) / 3 / day} + std::chrono::hours(h) +
                                            std::chrono::minutes(m))
                     .get_sys_time();
      auto local = date::make_zoned(owner, sys).get_local_time();
      auto tod = local - date::floor<date::days>(local);
      g.start = int(std::chrono::duration_cast<std::chrono::minutes>(tod).count());
    }
    // The first 240 events go to the feeds, even numbers to A and odd ones to B, and the last 60
    // become entries.
    if (i < 240) {
      g.feed = feedNames[std::size_t(i % 2)];
      std::string ev = fmt::format("UID:{}\r\nSUMMARY:{}\r\nDESCRIPTION:{}\r\n", g.id, t.text, g.id);
      if (!l.text.empty()) ev += "LOCATION:" + l.text + "\r\n";
      if (allDay)
        ev += fmt::format("DTSTART;VALUE=DATE:202703{:02}\r\n", day);
      else
        ev += fmt::format("DTSTART;TZID={}:202703{:02}T{:02}{:02}00\r\nDURATION:PT30M\r\n", zone, day, h, m);
      // Counts people only. A room's address joins g.emails, so an email condition can find it,
      // but it doesn't raise the count.
      int people = 0;
      for (const auto& e : emails)
        if (pick(2) == 0) {
          ev += fmt::format("ATTENDEE;CN={}:mailto:{}\r\n", e.substr(0, e.find('@')), e);
          g.emails.push_back(e);
          ++people;
        }
      if (pick(3) == 0) {
        ev += "ATTENDEE;CUTYPE=ROOM;CN=Room:mailto:room-1@resource.acme.example\r\n";
        g.emails.push_back("room-1@resource.acme.example");
      }
      // An event with no attendees, or with only a room, counts as one person, the same as the
      // default in ruleEvent.
      g.attendees = std::max(people, 1);
      bodies[g.feed].push_back(ev);
    } else {
      // Entries carry no attendees, so they keep the defaults of no emails and a count of 1. A
      // timed one lasts 15 minutes, which takes 09:45 to 10:00 by way of the next hour.
      std::string e = fmt::format(R"({{"title":"{}","date":"2027-03-{:02}","notes":"{}")", t.text, day, g.id);
      if (!l.text.empty()) e += fmt::format(R"(,"location":"{}")", l.text);
      if (allDay)
        e += R"(,"all_day":true})";
      else
        e += fmt::format(R"(,"start_time":"{:02}:{:02}","end_time":"{:02}:{:02}","time_zone":"{}"}})", h, m,
                         m == 45 ? (h + 1) % 24 : h, m == 45 ? 0 : m + 15, zone);
      // This also skips the push into all, so the oracle never expects an entry that was not
      // created.
      if (!allDay && m == 45 && h == 23) continue;  // an entry never crosses midnight
      entries.emplace_back(g.id, e);
    }
    all.push_back(std::move(g));
  }
  std::map<std::string, std::string> feedIDs;
  for (const auto& name : feedNames)
    feedIDs[name] = addFeed(name, "https://cal.example/" + name + ".ics", body(calendarBody(bodies[name])));
  for (const auto& [id, e] : entries) ASSERT_EQ(createEntry(e).status, 201) << e;
  for (auto& g : all)
    if (!g.feed.empty()) g.feed = feedIDs[g.feed];

  struct condition {
    std::string json;
    std::function<bool(const generated&)> holds;
  };
  auto has = [](const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; };
  // Each request condition stands beside a hand-written predicate over the folded values. The
  // window past midnight asks for start >= 0 first, since the -1 of an all-day event is below 120
  // and would pass as early morning. The name_equals "cafe" row expects no event, as equality must
  // not act like contains. The order of rows matters, because neighbours are paired below.
  const std::vector<condition> kinds = {
      {R"({"kind":"name_contains","text":"SYNC"})", [&](const generated& g) { return has(g.name, "sync"); }},
      {R"({"kind":"name_contains","text":"Café"})", [&](const generated& g) { return has(g.name, "cafe"); }},
      {R"({"kind":"name_contains","text":"review"})", [&](const generated& g) { return has(g.name, "review"); }},
      {R"({"kind":"name_equals","text":"Team  Sync"})", [](const generated& g) { return g.name == "team sync"; }},
      {R"({"kind":"name_equals","text":"cafe"})", [](const generated& g) { return g.name == "cafe"; }},
      {R"({"kind":"location_contains","text":"room"})", [&](const generated& g) { return has(g.location, "room"); }},
      {R"({"kind":"location_contains","text":"CAFE"})", [&](const generated& g) { return has(g.location, "cafe"); }},
      {R"({"kind":"attendee_email_contains","text":"acme.example"})",
       [&](const generated& g) { return std::any_of(g.emails.begin(), g.emails.end(), [&](auto& e) { return has(e, "acme.example"); }); }},
      {R"({"kind":"attendee_email_contains","text":"resource"})",
       [&](const generated& g) { return std::any_of(g.emails.begin(), g.emails.end(), [&](auto& e) { return has(e, "resource"); }); }},
      {R"({"kind":"attendee_count","comparison":"at_least","count":2})", [](const generated& g) { return g.attendees >= 2; }},
      {R"({"kind":"attendee_count","comparison":"at_most","count":1})", [](const generated& g) { return g.attendees <= 1; }},
      {R"({"kind":"attendee_count","comparison":"exactly","count":3})", [](const generated& g) { return g.attendees == 3; }},
      {R"({"kind":"starts_between","from":"09:00","to":"12:00"})",
       [](const generated& g) { return g.start >= 540 && g.start < 720; }},
      {R"({"kind":"starts_between","from":"22:00","to":"02:00"})",
       [](const generated& g) { return g.start >= 0 && (g.start >= 1320 || g.start < 120); }},
      {R"({"kind":"calendar","feed_id":null})", [](const generated& g) { return g.feed.empty(); }},
      {fmt::format(R"({{"kind":"calendar","feed_id":"{}"}})", feedIDs["A"]),
       [&](const generated& g) { return g.feed == feedIDs["A"]; }},
  };
  // Each kind alone, and pairs of neighbours in the table.
  std::vector<std::vector<std::size_t>> rules;
  for (std::size_t i = 0; i < kinds.size(); ++i) rules.push_back({i});
  // Stops before the last pair, since a rule may hold only one calendar condition. With 16 kinds
  // this gives 14 pairs and 30 rules in all, well within the limit of 100.
  for (std::size_t i = 0; i + 2 < kinds.size(); ++i) rules.push_back({i, i + 1});  // not the two calendars
  // The type is inserted as raw JSON, so the caller passes null bare and a key with its quotes.
  auto ruleBody = [&](const std::vector<std::size_t>& r, std::string_view type) {
    std::string list;
    for (auto k : r) list += (list.empty() ? "" : ",") + kinds[k].json;
    return fmt::format(R"({{"type_key":{},"conditions":[{}]}})", type, list);
  };
  auto holds = [&](const std::vector<std::size_t>& r, const generated& g) {
    return std::all_of(r.begin(), r.end(), [&](auto k) { return kinds[k].holds(g); });
  };
  // No rule is stored yet, so nothing comes before the previewed one and its count must equal all
  // the events it matches.
  for (const auto& r : rules) {
    const auto expected = std::count_if(all.begin(), all.end(), [&](const generated& g) { return holds(r, g); });
    EXPECT_EQ(matching(previewRule(ruleBody(r, "null"))), expected) << ruleBody(r, "null");
  }

  // All rules in order, each with a type: every event gets its first match's.
  const std::vector<std::string> keys = vocab::Keys("event_types");
  std::map<std::string, std::string> expected;
  std::vector<bool> typed(all.size());
  // Plays first match wins by hand: a rule counts only events that no earlier one took. A pair
  // always follows its single conditions, so it must report 0. By the eleventh rule the conditions
  // "at least 2" and "at most 1" have covered every head count, so all later rules report 0 as
  // well.
  for (std::size_t n = 0; n < rules.size(); ++n) {
    const std::string key = keys[n % keys.size()];
    std::int64_t count = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (!typed[i] && holds(rules[n], all[i])) {
        typed[i] = true;
        expected[all[i].id] = key;
        ++count;
      }
    const std::string b = ruleBody(rules[n], "\"" + key + "\"");
    // Taken before the create, while the events are still untyped. A preview without an id has to
    // place the rule behind the stored ones, or it would also count events that an earlier rule
    // matches.
    const auto before = matching(previewRule(b));
    auto made = createRule(b);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(assigned(made), count) << b;
    EXPECT_EQ(before, count) << b;
  }
  for (const auto& g : all)
    if (!expected.contains(g.id)) expected[g.id] = "";
  // The range is wider than the generated days 8 to 13 because the zone shift can move an event to
  // a neighbouring day: midnight in Kolkata on the 8th is 19:30 on the 7th in Berlin.
  EXPECT_EQ(types("2027-03-06", "2027-03-16"), expected);
}

// To finish: after the second sync the dropped UID's saved row is still there.
TEST_F(Rules, SavedTypesAndChoices) {
  // A repeating master with a moved instance; a titled event; a rule typed
  // one without a type.
  const std::string standup =
      "UID:standup\r\nDTSTART:20270308T090000Z\r\nDURATION:PT15M\r\nRRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Standup\r\n"
      "DESCRIPTION:standup\r\n";
  const std::string moved =
      "UID:standup\r\nRECURRENCE-ID:20270309T090000Z\r\nDTSTART:20270309T100000Z\r\nDURATION:PT15M\r\n"
      "SUMMARY:Standup\r\nDESCRIPTION:moved\r\n";
  const std::string dentist = "UID:dentist\r\nDTSTART:20270311T140000Z\r\nSUMMARY:Dentist\r\nDESCRIPTION:dentist\r\n";
  const std::string plain = "UID:plain\r\nDTSTART:20270311T150000Z\r\nSUMMARY:Meeting\r\nDESCRIPTION:plain\r\n";
  // Created before the feed, so the rule is in place when the first sync saves the types.
  ASSERT_EQ(createRule(R"({"type_key":null,"conditions":[{"kind":"name_equals","text":"meeting"}]})").status, 201);
  const std::string feed = addFeed("Work", "https://cal.example/w.ics", body(calendarBody({standup, moved, dentist, plain})));
  auto t = types("2027-03-08", "2027-03-12");
  EXPECT_EQ(t["dentist"], "appointment");
  EXPECT_EQ(t["plain"], "");  // the rule without a type stops the title words
  EXPECT_EQ(t["standup"], "");
  // One row for each component: the master, its moved instance, the dentist and the plain event.
  // Those without a type have a row too, so a missing row means not yet typed and an empty type
  // means typed as none.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_event_types"), 4);

  // A rule over the untyped series types the master and its moved instance, counted once.
  auto made = createRule(R"({"type_key":"meeting","conditions":[{"kind":"name_contains","text":"stand"}]})");
  EXPECT_EQ(assigned(made), 1);
  t = types("2027-03-08", "2027-03-12");
  EXPECT_EQ(t["standup"], "meeting");
  EXPECT_EQ(t["moved"], "meeting");

  // The owner's choice of no type covers the series and survives a sync.
  std::string key;
  // The owner picks one visible instance, so its key is read from a listing of a single day. The
  // choice then applies to the whole series, the moved instance included.
  auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    auto evs = TRY(store_.events(tx, *parseDate("2027-03-10"), *parseDate("2027-03-10"), Zone::UTC()));
    for (const auto& e : evs.first)
      if (e.description == "standup") key = e.key;
    return {};
  });
  ASSERT_TRUE(st);
  auto set = [&](std::string body) { return bound("PUT", "/api/v1/calendar/event_type", body, &W::SetCalendarEventType); };
  // This body has no type_key and is refused. Leaving it out must not pass for null, which is a
  // real choice of no type.
  EXPECT_EQ(set(fmt::format(R"({{"event_type":{{"key":"{}","feed_id":"{}","date":"2027-03-10"}}}})", key, feed)).status, 422);
  auto bad = set(fmt::format(R"({{"key":"{}","feed_id":"{}","date":"2027-03-10","type_key":"lunch"}})", key, feed));
  EXPECT_EQ(message(bad), "Type key must be a valid type key or null.");
  EXPECT_EQ(set(fmt::format(R"({{"key":"{}","feed_id":"{}","date":"2027-03-10","type_key":null}})", key, feed)).status, 204);
  fetch_.answer(body(calendarBody({standup, moved, dentist})));
  advance(61000);  // a feed is fetched at most once a minute
  ASSERT_TRUE(store_.SyncFeed(ctx_, feed));
  t = types("2027-03-08", "2027-03-12");
  EXPECT_EQ(t["standup"], "");
  EXPECT_EQ(t["moved"], "");
  EXPECT_EQ(t["dentist"], "appointment");
  // The dropped UID's saved row went with it.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_event_types WHERE uid = 'plain'"), 0);
  // One choice is held for the series, not one for each component, so the master and the moved
  // instance share this row.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_event_type_overrides"), 1);

  // A rule never types a series the owner chose for.
  EXPECT_EQ(assigned(createRule(R"({"type_key":"social","conditions":[{"kind":"name_contains","text":"stand"}]})")), 0);
}

TEST_F(Rules, EntriesTypedAtCreate) {
  ASSERT_EQ(createRule(R"({"type_key":"focus_time","conditions":[{"kind":"name_contains","text":"deep"}]})").status, 201);
  auto typedEntry = createEntry(R"({"title":"Deep work","date":"2027-03-10","all_day":true,"notes":"a"})");
  // "Deep dive" matches the rule as well, but a null sent by the owner is a choice and wins over
  // it. Leaving type_key out, as the other two entries do, lets the rules decide.
  auto chosen = createEntry(R"({"title":"Deep dive","date":"2027-03-10","all_day":true,"type_key":null,"notes":"b"})");
  auto later = createEntry(R"({"title":"Reading","date":"2027-03-10","all_day":true,"notes":"c"})");
  ASSERT_EQ(typedEntry.status, 201);
  EXPECT_EQ(json::parse(typedEntry.body).at("data").at("type_key"), "focus_time");
  EXPECT_TRUE(json::parse(chosen.body).at("data").at("type_key").is_null());
  // This rule matches all three entries. The first already has a type and the second was chosen to
  // have none, so only "Reading" is left to take it.
  auto made = createRule(R"({"type_key":"activity","conditions":[{"kind":"calendar","feed_id":null}]})");
  EXPECT_EQ(assigned(made), 1);  // only the untyped, unchosen one
  auto t = types("2027-03-10", "2027-03-10");
  EXPECT_EQ(t["a"], "focus_time");
  EXPECT_EQ(t["b"], "");
  EXPECT_EQ(t["c"], "activity");
}

}  // namespace
}  // namespace velmo::calendar::testing
