/*
 * Exercises creating, updating, deleting, listing and rendering people, partly through the HTTP
 * handlers and partly by calling the store inside a transaction. Most tests check both the answer
 * and the rows left in the database, since a refusal must leave no trace. Hooks are replaced by
 * lambdas that record their calls into local variables by reference, so those locals have to
 * outlive every request the test makes. Where timestamps matter, the test moves the fixture's
 * clock itself with advance.
 */
#include <gtest/gtest.h>

#include "api/models/shared.gen.hpp"
#include "people/fixture_test.hpp"

namespace velmo::people {
namespace {

using testing::PeopleTest;

// Follows one creation through the answer, the Location header, the sort key, the search row and
// the hooks, then repeats it with an unwrapped body.
TEST_F(PeopleTest, CreateBareOrWrappedWithLocationAndSearchRows) {
  std::vector<std::string> created;
  store_.Hooks.Created.Add([&](const db::Tx&, const std::string& id) -> Status {
    created.push_back(id);
    return {};
  });
  // Counts calls to the three hook lists meant for existing people; a creation must leave it at
  // zero.
  int others = 0;
  for (auto* list : {&store_.Hooks.Renamed, &store_.Hooks.Rezoned, &store_.Hooks.Readdressed})
    list->Add([&](const db::Tx&, const std::string&) -> Status {
      ++others;
      return {};
    });
  // The name has outer and repeated inner spaces and an accent. It should be stored as "Zoë
  // Martin", while the sort key becomes the folded "zoe martin".
  auto r = api::testing::MakeRequest("POST", "/api/v1/people", R"({"person":{"name":"  Zoë   Martin "}})");
  r.ctx = api::WithOrigin(ctx_, "https://example.org");
  api::testing::Recorder w;
  handlers_.CreatePerson(w, r, {});
  ASSERT_EQ(w.status, 201) << w.body;
  std::string id = member(w.body, "id");
  EXPECT_EQ(w.h.Get("Location"), "https://example.org/api/v1/people/" + id);
  // Matching at position 0 pins the data envelope and the order of the first keys, and shows that
  // empty lists are written as [] and a missing avatar as null.
  EXPECT_EQ(w.body.rfind("{\"data\":{\"aliases\":[],\"avatar\":null,\"connections\":[],", 0), 0u) << w.body;
  EXPECT_TRUE(has(w.body, R"("name":"Zoë Martin")"));
  EXPECT_TRUE(has(w.body, R"("key_dates":[],"name")"));
  EXPECT_TRUE(has(w.body, R"("time_zone":null)"));
  EXPECT_EQ(one<std::string>("SELECT sort_key FROM people WHERE id = ?", id), "zoe martin");
  // Holds because the insert and the final touch in apply both use the transaction's time.
  EXPECT_EQ(count("SELECT created_at = updated_at FROM people WHERE id = ?", id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM people_fts WHERE people_fts MATCH 'zoe'"), 1);
  EXPECT_EQ(created, std::vector<std::string>{id});
  EXPECT_EQ(others, 0);
  // The bare object makes the same.
  std::string second = create(R"({"name":"Zoë Martin"})");
  EXPECT_EQ(one<std::string>("SELECT name FROM people WHERE id = ?", second), "Zoë Martin");
}

// A value of the wrong JSON type or shape is answered with 400, a well-formed value that breaks a
// rule with 422. Where two fields are wrong at once, one sentence names both.
TEST_F(PeopleTest, BodyRefusals) {
  // needle is only searched for within the answer, so a case can give either the full sentence or
  // a piece of the details.
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {"{}", 400, "person is missing or invalid."},
      {R"({"person":{}})", 400, "person is missing or invalid."},
      {R"({"aliases":["Al"]})", 422, R"("name":["can't be blank"])"},
      {R"({"name":null})", 422, "Name can't be blank."},
      {R"({"name":"   "})", 422, "Name can't be blank."},
      {R"({"name":")" + std::string(101, 'a') + R"("})", 422, "Name is too long (maximum is 100 characters)."},
      {R"({"name":5})", 400, "name is invalid."},
      {R"({"name":"A","aliases":[1]})", 400, "aliases must be an array of strings."},
      {R"({"name":"A","aliases":null})", 400, "aliases must be an array of strings."},
      {R"({"name":"A","avatar":5})", 400, "avatar must be an upload's signed_id or null."},
      {R"({"name":"A","avatar":"signed"})", 422, "Avatar isn’t a new upload."},
      {R"({"name":"A","time_zone":5})", 400, "time_zone must be an IANA time zone or null."},
      {R"({"name":"A","time_zone":"Mars/Olympus"})", 422, "Time zone is not included in the list."},
      {R"({"name":"A","key_dates":{}})", 400, "key_dates must be an array of objects."},
      {R"({"name":"A","phone_numbers":[{"id":"nope","number":"1"}]})", 400,
       "phone_numbers has a row whose id isn't an id."},
      {R"({"name":" ","key_dates":[{"kind":"birthday","day":3}]})", 422,
       "Name can't be blank and Key date 1 needs both a day and a month."},
      {R"({"name":"A\u0000B"})", 422, "can't contain a null character"},
  };
  for (const auto& c : cases) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_TRUE(has(a.body, c.needle)) << c.body << " -> " << a.body;
  }
  // Covers the avatar case as well: there apply refuses only after it has inserted the person, so
  // the zero also shows that the transaction was rolled back.
  EXPECT_EQ(count("SELECT count(*) FROM people"), 0);
  // 100 characters after squishing are accepted.
  create(R"({"name":" )" + std::string(100, 'b') + R"( "})");
}

// Aliases are trimmed, blanks are dropped, and spellings that differ only in case or accents count
// as one. Of "  Mama ", "mama" and "Máma" the first survives, which leaves Mama and Ma.
TEST_F(PeopleTest, AliasesKeepFirstSpellingAndAreCapped) {
  auto a = post(R"({"name":"Mum","aliases":["  Mama ","mama","Máma","",  "Ma"]})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(has(a.body, R"("aliases":["Mama","Ma"])")) << a.body;
  // Eleven aliases, one over the limit.
  a = post(R"({"name":"X","aliases":["a","b","c","d","e","f","g","h","i","j","k"]})");
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "Aliases has too many (maximum is 10).")) << a.body;
  // The number in the message counts from one, so the third alias is reported as Alias 3.
  a = post(R"({"name":"X","aliases":["a","b","c,d"]})");
  EXPECT_TRUE(has(a.body, "Alias 3 can’t contain a comma.")) << a.body;
  a = post(R"({"name":"X","aliases":[")" + std::string(51, 'z') + R"("]})");
  EXPECT_TRUE(has(a.body, "Alias 1 is too long (maximum is 50 characters).")) << a.body;
}

// Sends back the values the person already has and expects neither a new updated_at nor a hook
// call.
TEST_F(PeopleTest, UpdateThatChangesNothingWritesNothing) {
  std::string id = create(
      R"({"name":"Ann Lee","aliases":["Annie"],"time_zone":"Europe/Paris","email_addresses":[{"address":"a@x.org"}]})");
  int hooks = 0;
  for (auto* list : {&store_.Hooks.Renamed, &store_.Hooks.Rezoned, &store_.Hooks.Readdressed})
    list->Add([&](const db::Tx&, const std::string&) -> Status {
      ++hooks;
      return {};
    });
  auto before = one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", id);
  std::string email = one<std::string>("SELECT id FROM email_addresses WHERE person_id = ?", id);
  // Without moving the clock, a needless write could store the same time again and go unnoticed.
  advance(1000);
  // The name differs only in spacing, so it equals the stored one once squished. The email row
  // carries its id; without it the row would be an addition, not an unchanged one.
  auto a = update(id, R"({"name":" Ann  Lee ","aliases":["Annie"],"time_zone":"Europe/Paris","email_addresses":[{"id":")" +
                          email + R"(","address":"a@x.org"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", id), before);
  EXPECT_EQ(hooks, 0);
  // An empty object is an error and not an update that changes nothing.
  a = update(id, "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(has(a.body, "person is missing or invalid."));
}

// Checks which hooks each kind of change runs, and in which order.
TEST_F(PeopleTest, HooksFollowWhatChanged) {
  std::string id = named("Sam");
  // A second person is needed because a new time zone runs Rezoned for me and for nobody else.
  std::string meID = me();
  std::vector<std::string> calls;
  store_.Hooks.Renamed.Add([&](const db::Tx&, const std::string&) -> Status {
    calls.push_back("renamed");
    return {};
  });
  store_.Hooks.Rezoned.Add([&](const db::Tx&, const std::string&) -> Status {
    calls.push_back("rezoned");
    return {};
  });
  store_.Hooks.Readdressed.Add([&](const db::Tx&, const std::string&) -> Status {
    calls.push_back("readdressed");
    return {};
  });
  // Clears the record, sends one update and returns the hooks it ran, joined by commas. An empty
  // string means that the update succeeded without running a recorded hook.
  const auto step = [&](const std::string& who, const std::string& body) {
    calls.clear();
    auto a = update(who, body);
    EXPECT_EQ(a.status, 200) << body << " -> " << a.body;
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : ",") + c;
    return out;
  };
  EXPECT_EQ(step(id, R"({"aliases":["Sammy"]})"), "renamed");
  EXPECT_EQ(step(id, R"({"time_zone":"Asia/Tokyo"})"), "");
  EXPECT_EQ(step(meID, R"({"time_zone":"Asia/Tokyo"})"), "rezoned");
  // The order is part of the expectation: apply runs Renamed before Readdressed.
  EXPECT_EQ(step(id, R"({"name":"Samuel","email_addresses":[{"address":"s@x.org"}]})"), "renamed,readdressed");
  std::string email = one<std::string>("SELECT id FROM email_addresses WHERE person_id = ?", id);
  // Removing an address runs no hook, but it must leave a row in deletions under the address's own
  // id.
  EXPECT_EQ(step(id, R"({"email_addresses":[{"id":")" + email + R"(","_destroy":true}]})"), "");
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'email_address' AND record_id = ?", email), 1);
  // Me's zone can't be cleared; another person's can.
  auto a = update(meID, R"({"time_zone":"  "})");
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "Time zone can’t be blank: yours sets the app’s dates and times.")) << a.body;
  EXPECT_EQ(step(id, R"({"time_zone":null})"), "");
  EXPECT_EQ(count("SELECT time_zone IS NULL FROM people WHERE id = ?", id), 1);
}

// Only the key date is wrong, yet the valid new name and phone number must not be saved either: an
// update is applied whole or not at all.
TEST_F(PeopleTest, FailedUpdateLeavesEveryRow) {
  std::string id = create(R"({"name":"Kim","phone_numbers":[{"number":"555 1234"}]})");
  auto a = update(id, R"({"name":"Kimberly","phone_numbers":[{"number":"555 9999"}],"key_dates":[{"kind":"x","day":1,"month":1}]})");
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "Key date 1 type isn’t one of the types.")) << a.body;
  EXPECT_EQ(one<std::string>("SELECT name FROM people WHERE id = ?", id), "Kim");
  // One row means that the second number wasn't added beside the first.
  EXPECT_EQ(count("SELECT count(*) FROM phone_numbers WHERE person_id = ?", id), 1);
}

// A deleted person answers 404 to reading, updating and deleting again, and is reachable once
// restored. The refused update must not have changed the name in the row, which still exists.
TEST_F(PeopleTest, DeletedPeopleAreNotFound) {
  std::string id = named("Gone");
  ASSERT_EQ(remove(id).status, 204);
  EXPECT_EQ(get(id).status, 404);
  EXPECT_EQ(update(id, R"({"name":"Back"})").status, 404);
  EXPECT_EQ(one<std::string>("SELECT name FROM people WHERE id = ?", id), "Gone");
  EXPECT_EQ(remove(id).status, 404);
  auto a = restore(id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(get(id).status, 200);
  // An id that belongs to nobody gives the same answer as a deleted one.
  EXPECT_EQ(get("01aaaaaaaaaaaaaaaaaaaaaaaa").status, 404);
}

// The default order uses the folded name, so "bob" comes before "Zed" despite its small letter,
// and "Émile" sorts among the E's.
TEST_F(PeopleTest, ListOrdersByFoldedNameAndSkipsDeleted) {
  std::string b = named("bob");
  std::string e = named("Émile");
  std::string a = named("Anna");
  // Gives Zed a later creation time than the first three, so that it has to lead when sorted by
  // created_at descending. Gone is created at the same time but is deleted before the listing.
  advance(1);
  std::string z = named("Zed");
  std::string gone = named("Gone");
  ASSERT_EQ(remove(gone).status, 204);
  auto list = [&](const std::string& q) {
    auto ans = bound("GET", "/api/v1/people" + q, "", &api::ServerInterfaceWrapper::ListPeople);
    EXPECT_EQ(ans.status, 200) << ans.body;
    std::vector<std::string> names;
    // Each person has one is_me key and it precedes the person's own name, so searching for the
    // name from there avoids picking up an earlier one.
    for (auto at = ans.body.find("\"is_me\""); at != std::string::npos; at = ans.body.find("\"is_me\"", at + 1))
      names.push_back(member(ans.body, "name", at));
    return names;
  };
  EXPECT_EQ(list(""), (std::vector<std::string>{"Anna", "bob", "Émile", "Zed"}));
  EXPECT_EQ(list("?order=created_at&direction=desc")[0], "Zed");
  auto bad = bound("GET", "/api/v1/people?order=nope", "", &api::ServerInterfaceWrapper::ListPeople);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(has(bad.body, "must be one of name, created_at, updated_at, id")) << bad.body;
  (void)b, (void)e, (void)a, (void)z;
}

// Four ids go in and three people come out: the repeated, deleted person is rendered twice in its
// places, and the unknown id is skipped.
TEST_F(PeopleTest, JSONKeepsOrderAndRepeats) {
  std::string a = named("A"), b = named("B");
  ASSERT_EQ(remove(b).status, 204);
  auto people = read([&](const db::Tx& tx) { return store_.JSON(tx, {b, a, b, "01aaaaaaaaaaaaaaaaaaaaaaaa"}); });
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 3u);
  EXPECT_EQ((*people)[0].id, b);
  EXPECT_EQ((*people)[1].id, a);
  EXPECT_EQ((*people)[2].id, b);
  // LiveIDs treats deletion differently: b is dropped along with the unknown id, while both
  // mentions of a stay.
  auto live = read([&](const db::Tx& tx) { return LiveIDs(tx, {b, a, "01aaaaaaaaaaaaaaaaaaaaaaaa", a}); });
  EXPECT_EQ(*live, (std::vector<std::string>{a, a}));
  EXPECT_TRUE(read([&](const db::Tx& tx) { return LiveIDs(tx, {}); })->empty());
}

// Replaces both avatar hooks and checks what reaches them from a creation and from an update that
// clears the avatar.
TEST_F(PeopleTest, AvatarThroughTheHooks) {
  std::vector<std::optional<std::string>> set;
  store_.Hooks.SetAvatar = [&](const db::Tx&, const std::string&, const std::optional<std::string>& v) -> Status {
    set.push_back(v);
    return {};
  };
  // Expected to reach two, one for rendering the answer to each of the two requests.
  int calls = 0;
  store_.Hooks.Avatars = [&](const db::Tx&, const std::vector<std::string>& ids) -> Result<AvatarMap> {
    ++calls;
    AvatarMap m;
    m[ids[0]] = api::Avatar{"l", "t", "u"};
    return m;
  };
  auto a = post(R"({"name":"Pic","avatar":"signed-1"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(has(a.body, R"("avatar":{"large_url":"l","thumb_url":"t","url":"u"})")) << a.body;
  std::string id = member(a.body, "id");
  // An explicit null is passed on to SetAvatar as an empty optional, whereas a body without the
  // key wouldn't call it.
  ASSERT_EQ(update(id, R"({"avatar":null})").status, 200);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], "signed-1");
  EXPECT_FALSE(set[1]);
  EXPECT_EQ(calls, 2);
}

// Problems with the name arrive in Named and not as an error, which is why TRY lets the first two
// calls through.
TEST_F(PeopleTest, CreateNamed) {
  Named n;
  hook([&](const db::Tx& tx) -> Status {
    n = TRY(store_.CreateNamed(tx, "  "));
    return {};
  });
  EXPECT_TRUE(n.ID.empty());
  EXPECT_EQ(n.Problems, std::vector<std::string>{"can't be blank"});
  hook([&](const db::Tx& tx) -> Status {
    // The length is given because a plain C string would end at the null character and become just
    // "a".
    n = TRY(store_.CreateNamed(tx, std::string("a\0b", 3)));
    return {};
  });
  EXPECT_EQ(n.Problems, std::vector<std::string>{"can't contain a null character"});
  // Neither of the refused names may have left a person behind.
  EXPECT_EQ(count("SELECT count(*) FROM people"), 0);
  hook([&](const db::Tx& tx) -> Status {
    n = TRY(store_.CreateNamed(tx, " New  One "));
    return {};
  });
  EXPECT_EQ(one<std::string>("SELECT name FROM people WHERE id = ?", n.ID), "New One");
}

// Calls Create directly with a wrapped body and a fixed date for today, and checks that the nested
// key date is saved together with the person.
TEST_F(PeopleTest, CreateFromABody) {
  std::string id;
  hook([&](const db::Tx& tx) -> Status {
    id = TRY(store_.Create(tx, R"({"person":{"name":"Via body","key_dates":[{"kind":"birthday","day":1,"month":2}]}})",
                           std::chrono::sys_days(std::chrono::year(2027) / 3 / 10)));
    return {};
  });
  EXPECT_EQ(count("SELECT count(*) FROM key_dates WHERE person_id = ?", id), 1);
}

}  // namespace
}  // namespace velmo::people
