/*
 * Tests key dates and contacts mostly from outside, by sending people through create and update
 * requests and reading back the reply and the tables, while the patterns are called directly. Two
 * tables pair rows with part of the message they must cause, and the other request tests follow
 * stored rows through several saves. The date cases depend on the fixture's fixed clock, and tests
 * that look at updated_at move it on first, so that a write can be told from none.
 */
#include <gtest/gtest.h>

#include "people/fixture_test.hpp"

namespace velmo::people {
namespace {

using testing::PeopleTest;

// Today is 2027-03-10.
TEST_F(PeopleTest, KeyDateMessages) {
  // The cases sit on the edges: today passes and tomorrow fails, but tomorrow's day and month pass
  // without a year. 29 February passes without a year and in 2024, not in 2023. Numbers may come
  // as strings, even with blanks around them.
  struct Case {
    std::string rows;
    std::string needle;  // empty: accepted
  } cases[] = {
      {R"([{"kind":"birthday"}])", ""},
      {R"([{"kind":"anniversary","day":31,"month":4}])", "Key date 1 isn't a real date (31 April)."},
      {R"([{"kind":"anniversary","day":29,"month":2}])", ""},
      {R"([{"kind":"anniversary","day":29,"month":2,"year":2023}])", "isn't a real date (29 February 2023)."},
      {R"([{"kind":"anniversary","day":29,"month":2,"year":2024}])", ""},
      {R"([{"kind":"anniversary","day":1,"month":1,"year":1899}])", "Key date 1 needs a year from 1900 to 2027."},
      {R"([{"kind":"anniversary","day":11,"month":3}])", ""},
      {R"([{"kind":"anniversary","day":11,"month":3,"year":2027}])", "Key date 1 can't be in the future."},
      {R"([{"kind":"anniversary","day":10,"month":3,"year":2027}])", ""},
      {R"([{"kind":"anniversary","day":"12","month":" 5 "}])", ""},
      {R"([{"kind":"anniversary","day":12.5,"month":5}])", "Key date 1 day must be a whole number from 1 to 31."},
      {R"([{"kind":"anniversary","day":"x","month":5}])", "Key date 1 day must be a whole number from 1 to 31."},
      {R"([{"kind":"anniversary","day":3,"month":13}])", "Key date 1 month must be a whole number from 1 to 12."},
      {R"([{"kind":"anniversary","day":3,"month":1,"year":"soon"}])", "Key date 1 year must be a whole number."},
      {R"([{"kind":"anniversary","day":"","month":5}])", "Key date 1 needs both a day and a month."},
      {R"([{"kind":"cake","day":1,"month":5}])", "Key date 1 type isn’t one of the types."},
      {R"([{"kind":"other","day":1,"month":5}])", "Key date 1 label can’t be blank when the type is Other."},
      {R"([{"kind":"other","label":")" + std::string(31, 'l') + R"(","day":1,"month":5}])",
       "Key date 1 label is too long (maximum is 30 characters)."},
      {R"([{"kind":"birthday","day":1,"month":5},{"kind":"birthday","day":2,"month":5}])",
       "Key dates can only include one birthday."},
      {R"([{"id":"01aaaaaaaaaaaaaaaaaaaaaaaa","_destroy":true}])", ""},
      {R"([{"id":"01aaaaaaaaaaaaaaaaaaaaaaaa","day":1}])", "Key date 1 doesn't exist."},
  };
  // Each case makes a person of its own, so birthdays in different cases don't clash.
  for (const auto& c : cases) {
    auto a = post(R"({"name":"K","key_dates":)" + c.rows + "}");
    if (c.needle.empty()) {
      EXPECT_EQ(a.status, 201) << c.rows << " -> " << a.body;
    } else {
      EXPECT_EQ(a.status, 422) << c.rows << " -> " << a.body;
      EXPECT_TRUE(has(a.body, c.needle)) << c.rows << " -> " << a.body;
    }
  }
  // A row giving only a kind was ignored.
  EXPECT_EQ(count("SELECT count(*) FROM key_dates WHERE kind = 'birthday'"), 0);
}

TEST_F(PeopleTest, OneBirthdayAPerson) {
  std::string id = create(R"({"name":"B","key_dates":[{"kind":"birthday","day":1,"month":5},{"kind":"name_day","day":2,"month":6}]})");
  std::string birthday = one<std::string>("SELECT id FROM key_dates WHERE kind = 'birthday'");
  std::string nameDay = one<std::string>("SELECT id FROM key_dates WHERE kind = 'name_day'");
  // The stored birthday isn't in the request but still counts, so the new row is the one to blame.
  auto a = update(id, R"({"key_dates":[{"kind":"birthday","day":3,"month":3}]})");
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "Key date 1 type can’t be Birthday: they already have one.")) << a.body;
  // Two birthdays are counted here as well, but the message about the list is held back once a row
  // was named.
  EXPECT_FALSE(has(a.body, "can only include one birthday")) << a.body;
  // Moving the birthday from one row to the other in one save.
  a = update(id, R"({"key_dates":[{"id":")" + birthday + R"(","kind":"anniversary"},{"id":")" + nameDay +
                     R"(","kind":"birthday"}]})");
  // Passes because the check looks at the kinds after the save, when the old birthday is an
  // anniversary.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::string>("SELECT kind FROM key_dates WHERE id = ?", nameDay), "birthday");
  // Destroy with "1" and "true"; other strings don't destroy.
  a = update(id, R"({"key_dates":[{"id":")" + birthday + R"(","_destroy":"yes"}]})");
  // With "yes" the row is an ordinary edit that changes nothing, so both dates remain.
  EXPECT_EQ(count("SELECT count(*) FROM key_dates WHERE person_id = ?", id), 2);
  a = update(id, R"({"key_dates":[{"id":")" + birthday + R"(","_destroy":"1"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(count("SELECT count(*) FROM key_dates WHERE person_id = ?", id), 1);
  // Destroying a stored row leaves a record of the deletion under its id.
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'key_date' AND record_id = ?", birthday), 1);
}

TEST_F(PeopleTest, ContactMessagesAndNormalising) {
  // A needle may be just part of the message. The number 5 as an address shows two messages
  // joined, one for the type and one for the value left empty.
  struct Case {
    std::string member, rows, needle;  // needle empty: accepted
  } cases[] = {
      {"email_addresses", R"([{"address":" a@b.example "}])", ""},
      {"email_addresses", R"([{"address":"nobody@"}])", "Email address 1 doesn't look like an email address."},
      {"email_addresses", R"([{"address":"a@-b.org"}])", "doesn't look like an email address"},
      {"email_addresses", R"([{"address":5}])", "Email address 1 is invalid and Email address 1 can't be blank."},
      {"email_addresses", R"([{"label":"work"}])", ""},
      {"phone_numbers", R"([{"number":"+44 (0)20 7946-0958 ext. 12"}])", ""},
      {"phone_numbers", R"([{"number":"call me"}])", "Phone number 1 doesn't look right."},
      {"phone_numbers", R"([{"number":"123","label":")" + std::string(31, 'x') + R"("}])",
       "Phone number 1 label is too long (maximum is 30 characters)."},
      {"social_profiles", R"([{"url":"github.com/someone"}])", ""},
      {"social_profiles", R"([{"url":"https://localhost/x"}])", "Social profile 1 doesn't look like a web link."},
      {"social_profiles", R"([{"url":"ftp://files.example.org"}])", "doesn't look like a web link"},
      {"social_profiles", R"([{"url":"https://x.example","platform":"myspace"}])",
       "Social profile 1 platform is not included in the list."},
  };
  for (const auto& c : cases) {
    auto a = post(R"({"name":"C",")" + c.member + R"(":)" + c.rows + "}");
    if (c.needle.empty()) {
      EXPECT_EQ(a.status, 201) << c.rows << " -> " << a.body;
    } else {
      EXPECT_EQ(a.status, 422) << c.rows << " -> " << a.body;
      EXPECT_TRUE(has(a.body, c.needle)) << c.rows << " -> " << a.body;
    }
  }
  // Stored without the blanks it was sent with.
  EXPECT_EQ(count("SELECT count(*) FROM email_addresses WHERE address = 'a@b.example'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM email_addresses"), 1);  // the label-only row was ignored
  // The address gained its scheme, and the platform stays NULL although it could be detected,
  // since none was sent.
  EXPECT_EQ(count("SELECT count(*) FROM social_profiles WHERE url = 'https://github.com/someone' AND platform IS NULL"),
            1);
}

TEST_F(PeopleTest, ContactEditsKeepUnnamedRowsAndPlatformsFollowTheAddress) {
  std::string id = create(
      R"({"name":"S","email_addresses":[{"address":"a@x.org"},{"address":"b@x.org"}],"social_profiles":[{"url":"https://github.com/s"},{"url":"https://example.org","platform":"other"}]})");
  auto a = get(id);
  // With nothing stored the platform comes from the address and is marked as detected; "other" was
  // sent, so it is stored and isn't.
  EXPECT_TRUE(has(a.body, R"("platform":"github","platform_detected":true)")) << a.body;
  EXPECT_TRUE(has(a.body, R"("platform":"other","platform_detected":false)")) << a.body;
  // An empty list removes nothing: a row goes only when it is named with _destroy.
  ASSERT_EQ(update(id, R"({"email_addresses":[]})").status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM email_addresses WHERE person_id = ?", id), 2);
  // Echoing the detected platform stores none.
  std::string gh = one<std::string>("SELECT id FROM social_profiles WHERE url LIKE '%github%'");
  ASSERT_EQ(update(id, R"({"social_profiles":[{"id":")" + gh + R"(","platform":"github"}]})").status, 200);
  // The query returns the value of the IS NULL test, so 1 means that no platform is stored.
  EXPECT_EQ(count("SELECT platform IS NULL FROM social_profiles WHERE id = ?", gh), 1);
  // A stored row given an empty value.
  std::string mail = one<std::string>("SELECT id FROM email_addresses WHERE address = 'a@x.org'");
  a = update(id, R"({"email_addresses":[{"id":")" + mail + R"(","address":""}]})");
  // On a new row an empty address would just be ignored; a stored row can't be dropped by blanking
  // it.
  EXPECT_TRUE(has(a.body, "Email address 1 can't be blank.")) << a.body;
  // A label change touches that row and the person only.
  auto phone = create(R"({"name":"P","phone_numbers":[{"number":"555 1234"}]})");
  std::string row = one<std::string>("SELECT id FROM phone_numbers WHERE person_id = ?", phone);
  advance(5000);
  // The number isn't sent, so it isn't checked again and keeps its value.
  ASSERT_EQ(update(phone, R"({"phone_numbers":[{"id":")" + row + R"(","label":"home"}]})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM phone_numbers WHERE id = ?", row), testing::kStart + 5000);
  // The person takes the new time although only a phone row changed.
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", phone), testing::kStart + 5000);
}

TEST(PeoplePatterns, PlatformsURLsAndHumanKeys) {
  // A subdomain of a known host counts as that host.
  EXPECT_EQ(detectPlatform("https://www.linkedin.com/in/x"), "linkedin");
  EXPECT_EQ(detectPlatform("https://twitter.com/x"), "x");
  EXPECT_EQ(detectPlatform("https://youtu.be/x"), "youtube");
  // Ends in a known name but has no dot before it, so it is another site.
  EXPECT_EQ(detectPlatform("https://notgithub.com/x"), "website");
  // The blank in the path is enough to give up on detection.
  EXPECT_EQ(detectPlatform("https://github.com/a b"), "website");
  EXPECT_EQ(normalizeURL(" example.org "), "https://example.org");
  // A scheme is recognised in capitals and isn't rewritten.
  EXPECT_EQ(normalizeURL("HTTP://example.org"), "HTTP://example.org");
  EXPECT_TRUE(phoneLike("+1 (555) 123-4567 x89"));
  EXPECT_TRUE(phoneLike("555.123.4567 EXT 2"));
  // The whole text is an extension, with no number in front of it.
  EXPECT_FALSE(phoneLike("x12"));
  EXPECT_FALSE(phoneLike("+"));
  // Index 1 is the second row, so people read "Email address 2"; the address member adds no word
  // of its own.
  EXPECT_EQ(humanKey("email_addresses[1].address"), "Email address 2");
  // A kind is called "type" in messages.
  EXPECT_EQ(humanKey("key_dates[0].kind"), "Key date 1 type");
  EXPECT_EQ(humanKey("social_profiles[2].platform"), "Social profile 3 platform");
  EXPECT_EQ(humanKey("positions[0].company_name"), "Position 1 company name");
  // The id is left out, which gives sentences such as "Position 2 doesn't exist."
  EXPECT_EQ(humanKey("positions[1].id"), "Position 2");
  EXPECT_EQ(humanKey("aliases[2]"), "Alias 3");
  EXPECT_EQ(humanKey("time_zone"), "Time zone");
  // Without an index the list keeps its plural, as the message about one birthday needs.
  EXPECT_EQ(humanKey("key_dates"), "Key dates");
}

}  // namespace
}  // namespace velmo::people
