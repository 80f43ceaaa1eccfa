#include <fmt/format.h>

#include "calendar/fixture_test.hpp"

namespace velmo::calendar::testing {
namespace {

using W = api::ServerInterfaceWrapper;

class Feeds : public CalendarTest {
 protected:
  Answer create(const std::string& json) { return bound("POST", "/api/v1/calendar_feeds", json, &W::CreateCalendarFeed); }
  // The id is passed twice, once in the path and once as the named path parameter, because the
  // handler is called directly with its parameters bound here.
  Answer patch(const std::string& id, const std::string& json) {
    return bound("PATCH", "/api/v1/calendar_feeds/" + id, json, &W::UpdateCalendarFeed, {{"id", id}});
  }
  Answer get(const std::string& id) {
    return bound("GET", "/api/v1/calendar_feeds/" + id, "", &W::GetCalendarFeed, {{"id", id}});
  }
};

TEST_F(Feeds, CreateStoresTheFeedSealedWithItsEvents) {
  // The queued answer carries a calendar name, an ETag and a Last-Modified value, so the test can
  // follow each from the fetch into the answer or the table.
  fetch_.answer(body(calendarBody({"UID:a\r\nDTSTART:20270310T090000Z\r\nSUMMARY:Standup\r\n"}, "Team"), "\"v1\"",
                     "Wed, 10 Mar 2027 10:00:00 GMT"));
  // The address holds everything that normalising must handle: a leading space, the webcal scheme,
  // capitals in the host, a port and a fragment. No name is given, so the calendar's own name,
  // Team, is expected.
  auto a = create(R"({"calendar_feed":{"address":" webcal://Cal.Example:8443/u/secret-token.ics#x","color":"teal"}})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = member(a.body, "id");
  EXPECT_EQ(a.header.Get("Location"), "/api/v1/calendar_feeds/" + id);
  EXPECT_EQ(member(a.body, "name"), "Team");
  // The host is shown in lower case and without its port, although the port stays in the address
  // that is fetched.
  EXPECT_EQ(member(a.body, "address_host"), "cal.example");
  EXPECT_EQ(member(a.body, "sync_every"), "30_minutes");
  // The path of a feed address can work as a password, so the answer may show the host but must
  // not contain the rest.
  EXPECT_EQ(a.body.find("secret-token"), std::string::npos);
  EXPECT_NE(a.body.find(R"("sync_error":null)"), std::string::npos);
  EXPECT_NE(a.body.find(R"("source":null)"), std::string::npos);
  ASSERT_EQ(fetch_.calls.size(), 1u);
  EXPECT_EQ(fetch_.calls[0].address, "https://cal.example:8443/u/secret-token.ics");
  // A first fetch has no stored validator to send, so the ETag must be empty here even though the
  // answer brings one back.
  EXPECT_EQ(fetch_.calls[0].etag, "");

  // The column holds sealed text with a version prefix. Opening it needs the same label it was
  // sealed with, and yields the normalised address, not the text the client typed.
  auto sealed = one<std::string>("SELECT address FROM calendar_feeds");
  EXPECT_TRUE(sealed.starts_with("v1."));
  EXPECT_EQ(sealer_->Open(sealed, kAddressLabel), "https://cal.example:8443/u/secret-token.ics");
  EXPECT_EQ(one<std::string>("SELECT etag FROM calendar_feeds"), "\"v1\"");
  EXPECT_EQ(one<std::int64_t>("SELECT parsed_with FROM calendar_feeds"), kParserVersion);
  // Times are in milliseconds, so the default of 30 minutes is a gap of 1,800,000 between the
  // attempt and the next sync.
  EXPECT_EQ(one<std::int64_t>("SELECT next_sync_at - last_attempt_at FROM calendar_feeds"), 30 * 60 * 1000);
  EXPECT_EQ(one<std::string>("SELECT title FROM calendar_events"), "Standup");
}

TEST_F(Feeds, ChecksOfTheInput) {
  // This feed takes the name that the "work" case below collides with, which shows that names are
  // compared without regard to case. It also accounts for the single fetch counted after the loop.
  addFeed("Work");
  struct Case {
    std::string json;
    int status;
    std::string want;  // a part of the answer
  };
  // A valid address and colour to append to a case, so that the one field placed before them is
  // the only thing that can fail.
  const std::string ok = R"("address":"https://x.example/a.ics","color":"red")";
  const std::vector<Case> cases = {
      {R"({"calendar_feed":{}})", 400, "is missing or invalid"},
      {R"({"calendar_feed":{"name":"x"}})", 422,
       "Address can't be blank and Colour isn't one of the palette colours."},
      {R"({"calendar_feed":{"name":"work",)" + ok + "}}", 422, R"("name":["already exists"])"},
      {R"({"calendar_feed":{"name":")" + std::string(101, 'n') + "\"," + ok + "}}", 422,
       "is too long (maximum is 100 characters)"},
      {R"({"calendar_feed":{"sync_every":"weekly",)" + ok + "}}", 422, "is not included in the list"},
      {R"({"calendar_feed":{"alert_minutes":11,)" + ok + "}}", 422, "must be from 0 to 10"},
      {R"({"calendar_feed":{"alert_minutes":-1,)" + ok + "}}", 422, "must be from 0 to 10"},
      {R"({"calendar_feed":{"hidden_from_today":null,)" + ok + "}}", 422, "must be true or false"},
      {R"({"calendar_feed":{"address":"ftp://x.example/a","color":"red"}})", 422,
       "must be an https://, http:// or webcal:// address"},
      {R"({"calendar_feed":{"address":"https://x.example/a b","color":"red"}})", 422,
       "must be an https://, http:// or webcal:// address"},
  };
  for (const auto& c : cases) {
    // Every case must be refused before the address is fetched, since no answer is queued for any
    // of them.
    auto a = create(c.json);
    EXPECT_EQ(a.status, c.status) << c.json << " " << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.json << " " << a.body;
  }
  EXPECT_EQ(fetch_.calls.size(), 1u);  // only the first feed was fetched
  // A name of 100 characters, squished, is fine.
  fetch_.answer(body(calendarBody({})));
  // Squished, this name is 99 letters, one space and the m, 101 characters in all, so it is
  // refused. The queued answer stays unused and serves the next request.
  auto a = create(R"({"calendar_feed":{"name":"  )" + std::string(99, 'n') + R"(   m ",)" + ok + "}}");
  EXPECT_EQ(a.status, 422) << a.body;
  // With 98 letters the squished name is exactly 100 characters. Counted with its outer and
  // repeated spaces it would be over the limit, so the length must be checked after squishing.
  auto b = create(R"({"calendar_feed":{"name":"  )" + std::string(98, 'n') + R"(   m ",)" + ok + "}}");
  EXPECT_EQ(b.status, 201) << b.body;
}

// A failed fetch or an unreadable body is reported as a 422 on the address, with the reason in
// words. The made-up code checks that an unknown failure falls back to a general reason instead of
// leaking the code.
TEST_F(Feeds, FetchAndReadFailuresAreTheAddressesProblem) {
  struct Case {
    FetchResult answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::unexpected(FetchError{"not_found", 404}), "couldn't be read because the server says there's no calendar there (404)"},
      {std::unexpected(FetchError{"timed_out", 0}), "couldn't be read because the server took too long to answer"},
      {std::unexpected(FetchError{"something_new", 0}), "couldn't be read because the server couldn't be reached"},
      {body("not a calendar"), "couldn't be read because what's there isn't an iCal calendar"},
  };
  for (const auto& c : cases) {
    fetch_.answer(c.answer);
    auto a = create(R"({"calendar_feed":{"address":"https://x.example/a.ics","color":"red"}})");
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
  }
  // Counted after all the cases, so a feed row left behind by any one of them would show.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_feeds"), 0);
}

TEST_F(Feeds, FreeNames) {
  // A blank name and a calendar without one leave the host as the name. Each further feed on that
  // host gets the next free number, starting at 2.
  for (std::string want : {"x.example", "x.example 2", "x.example 3"}) {
    fetch_.answer(body(calendarBody({})));
    auto a = create(R"({"calendar_feed":{"name":"  ","address":"https://X.example/a.ics","color":"red"}})");
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(member(a.body, "name"), want);
  }
  // With a 100-character name already taken, the suffix has to fit inside the limit: the base is
  // cut to 98 characters and " 2" adds the last two.
  auto long1 = addFeed(std::string(100, 'L'));
  fetch_.answer(body(calendarBody({}, std::string(100, 'L'))));
  auto a = create(R"({"calendar_feed":{"address":"https://y.example/a.ics","color":"red"}})");
  EXPECT_EQ(member(a.body, "name"), std::string(98, 'L') + " 2");
}

TEST_F(Feeds, ChangesListsAndRemoval) {
  const std::string id = addFeed("Work");
  const std::string before = member(get(id).body, "updated_at");
  // The clock moves on so that a needless write would show up as a newer updated_at.
  advance(1000);
  auto same = patch(id, R"({"calendar_feed":{"name":"Work","color":"blue"}})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(member(same.body, "updated_at"), before);

  // Creating a feed with a blank name picks one for it, but a change to null is an error.
  auto blank = patch(id, R"({"calendar_feed":{"name":null}})");
  EXPECT_EQ(blank.status, 422);
  EXPECT_NE(blank.body.find("can't be blank"), std::string::npos);
  // The new name differs from the feed's own only by case, so the uniqueness check has to leave
  // out the feed being changed.
  EXPECT_EQ(patch(id, R"({"calendar_feed":{"name":"WORK"}})").status, 200);

  // A new interval counts from the last attempt.
  const auto attempted = one<std::int64_t>("SELECT last_attempt_at FROM calendar_feeds");
  EXPECT_EQ(patch(id, R"({"calendar_feed":{"sync_every":"daily"}})").status, 200);
  // One day is 86,400,000 milliseconds, added to the stored attempt and not to the time of the
  // change.
  EXPECT_EQ(one<std::int64_t>("SELECT next_sync_at FROM calendar_feeds"), attempted + 24 * 3600 * 1000);
  EXPECT_EQ(fetch_.calls.size(), 1u);

  // A new address that fails changes nothing; one that works clears a failure.
  ASSERT_TRUE(exec("UPDATE calendar_feeds SET failures = 2, last_error = 'denied', last_error_status = 403"));
  fetch_.answer(std::unexpected(FetchError{"not_found", 404}));
  auto bad = patch(id, R"({"calendar_feed":{"address":"https://other.example/b.ics"}})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find("(404)"), std::string::npos);
  // The old event is still there, so the failed address did not clear the events before its fetch
  // was known to work.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 1);
  fetch_.answer(body(calendarBody({"UID:b\r\nDTSTART:20270310T090000Z\r\n", "UID:c\r\nDTSTART:20270310T090000Z\r\n"})));
  auto good = patch(id, R"({"calendar_feed":{"address":"https://other.example/b.ics"}})");
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_NE(good.body.find(R"("sync_error":null)"), std::string::npos);
  EXPECT_EQ(member(good.body, "address_host"), "other.example");
  // Two events, not three: those of the new address replace the old one instead of joining it.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 2);

  addFeed("éclair", "https://e.example/a.ics");
  addFeed("Eagle", "https://e.example/b.ics");
  addFeed("Fig", "https://e.example/c.ics");
  auto list = bound("GET", "/api/v1/calendar_feeds", "", &W::ListCalendarFeeds);
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  // Each match marks where one feed's name begins, and reading from that offset collects the names
  // in the order the answer lists them.
  for (std::size_t at = list.body.find("\"name\":\""); at != std::string::npos; at = list.body.find("\"name\":\"", at + 1))
    names.push_back(member(list.body, "name", at));
  // The accented letter sorts as a plain e, so éclair falls between Eagle and Fig. Ordered by
  // bytes it would come last, after WORK.
  EXPECT_EQ(names, (std::vector<std::string>{"Eagle", "éclair", "Fig", "WORK"}));

  auto del = bound("DELETE", "/api/v1/calendar_feeds/" + id, "", &W::DeleteCalendarFeed, {{"id", id}});
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events WHERE feed_id = ?", id), 0);
  // The three feeds added for the list keep one event each.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 3);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'calendar_feed'"), 1);
  EXPECT_EQ(bound("DELETE", "/api/v1/calendar_feeds/" + id, "", &W::DeleteCalendarFeed, {{"id", id}}).status, 404);
  EXPECT_EQ(get(id).status, 404);
}

// A feed's removal takes every rule with a calendar condition naming it,
// whole and with a deletion record, and leaves rules naming other feeds or
// the built-in calendar.
TEST_F(Feeds, DeletingAFeedDeletesTheRulesThatNameIt) {
  const std::string x = addFeed("X", "https://x.example/a.ics"), y = addFeed("Y", "https://y.example/a.ics");
  auto rule = [&](std::string_view id, int position) {
    return fmt::format("INSERT INTO calendar_type_rules (id, position, type_key, created_at, updated_at) "
                       "VALUES ('{}', {}, NULL, 1, 1);",
                       id, position);
  };
  // An empty feed id is written as SQL NULL, the form a condition on the built-in calendar takes.
  auto cond = [&](std::string_view rule, int position, std::string_view feed) {
    return fmt::format("INSERT INTO calendar_type_rule_conditions (rule_id, position, kind, feed_id) "
                       "VALUES ('{}', {}, 'calendar', {});",
                       rule, position, feed.empty() ? "NULL" : "'" + std::string(feed) + "'");
  };
  // Ids made of one repeated letter let the first character stand for the whole rule in the check
  // of what remains.
  const std::string a(26, 'a'), b(26, 'b'), c(26, 'c'), d(26, 'd');
  // Rule a has a second condition that names no feed, b names the other feed, c the built-in
  // calendar, and d has no calendar condition at all.
  ASSERT_TRUE(exec(rule(a, 1) + cond(a, 0, x) +
                   fmt::format("INSERT INTO calendar_type_rule_conditions (rule_id, position, kind, text) "
                               "VALUES ('{}', 1, 'name_contains', 'standup');", a) +
                   rule(b, 2) + cond(b, 0, y) + rule(c, 3) + cond(c, 0, "") + rule(d, 4) +
                   fmt::format("INSERT INTO calendar_type_rule_conditions (rule_id, position, kind, text) "
                               "VALUES ('{}', 0, 'name_contains', 'x');", d)));

  ASSERT_EQ(bound("DELETE", "/api/v1/calendar_feeds/" + x, "", &W::DeleteCalendarFeed, {{"id", x}}).status, 204);
  // The inner query sorts by position first, so the joined letters give both which rules remain
  // and their order.
  EXPECT_EQ(one<std::string>("SELECT group_concat(substr(id, 1, 1), '') FROM "
                             "(SELECT id FROM calendar_type_rules ORDER BY position)"),
            "bcd");
  // Zero means the name condition went too, though it never mentioned the feed. Leaving it would
  // turn a narrow rule into a broader one.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_type_rule_conditions WHERE rule_id = ?", a), 0);
  EXPECT_EQ(one<std::string>("SELECT group_concat(record_id) FROM deletions WHERE record_type = 'calendar_type_rule'"),
            a);

  // Removing the second feed takes rule b, leaving c and d, and brings the rule deletion records
  // to two.
  ASSERT_EQ(bound("DELETE", "/api/v1/calendar_feeds/" + y, "", &W::DeleteCalendarFeed, {{"id", y}}).status, 204);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_type_rules"), 2);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'calendar_type_rule'"), 2);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_feeds"), 0);
}

TEST(FeedsIdempotency, OnlyTheActionsDropTheKey) {
  struct Case {
    std::string method, path;
    bool drops;
  };
  // The key is dropped for a POST to sync, with no id or with exactly one segment as the id, and
  // to the rule preview. Another method, an extra segment, or sync in a different place keeps it.
  for (const auto& c : std::vector<Case>{{"POST", "/api/v1/calendar_feeds/sync", true},
                                         {"POST", "/api/v1/calendar_feeds/01hxyz/sync", true},
                                         {"POST", "/api/v1/calendar_type_rules/preview", true},
                                         {"POST", "/api/v1/calendar_feeds", false},
                                         {"GET", "/api/v1/calendar_feeds/sync", false},
                                         {"POST", "/api/v1/calendar_feeds/a/b/sync", false},
                                         {"POST", "/api/v1/calendar_feeds/sync/x", false}})
    EXPECT_EQ(ignoresIdempotency(c.method, c.path), c.drops) << c.method << " " << c.path;
}

TEST(FeedsLabels, ErrorLabels) {
  // The HTTP status is added in brackets when there is one; a status of 0 adds nothing, as the
  // next two checks show.
  EXPECT_EQ(ErrorLabel({"not_found", 404}), "the server says there's no calendar there (404)");
  EXPECT_EQ(ErrorLabel({"tls", 0}), "the server's security certificate isn't valid");
  EXPECT_EQ(ErrorLabel({"nope", 0}), "the server couldn't be reached");
}

}  // namespace
}  // namespace velmo::calendar::testing
