/*
 * Sends requests to the tag handlers over a test database and compares the status and body that
 * come back, in places down to the exact JSON. Most requests call a handler method directly with
 * the id as an argument; lists go through the generated wrapper, and the last test goes through
 * the whole route table. Tags are set up through the fixture, and later steps of a test often
 * build on what earlier ones left in the database.
 */
#include <gtest/gtest.h>

#include "api/router.hpp"
#include "tags/fixture_test.hpp"
#include "tags/handlers.hpp"

namespace velmo::tags {
namespace {

using testing::TagsTest;

class HandlersTest : public TagsTest {
 protected:
  // ListTags receives its query parameters already bound, so the request goes through the wrapper
  // that binds them from the query string.
  testing::Answer list(const std::string& query) {
    return bound("GET", "/api/v1/tags" + query, "", &api::ServerInterfaceWrapper::ListTags);
  }
  testing::Answer get(const std::string& id) {
    return call("GET", "/api/v1/tags/" + id, "", [&](auto& w, auto& r) { handlers_.GetTag(w, r, id); });
  }
  testing::Answer rename(const std::string& id, const std::string& body) {
    return call("PATCH", "/api/v1/tags/" + id, body, [&](auto& w, auto& r) { handlers_.RenameTag(w, r, id); });
  }
  testing::Answer merge(const std::string& id, const std::string& body) {
    return call("POST", "/api/v1/tags/" + id + "/merge", body,
                [&](auto& w, auto& r) { handlers_.MergeTag(w, r, id, {}); });
  }
};

TEST_F(HandlersTest, GetAnswersTheTagOr404) {
  std::string id = tag("Work");
  auto a = get(id);
  ASSERT_EQ(a.status, 200) << a.body;
  // The doubled braces are fmt's escapes for single ones. Both times are equal because the tag
  // hasn't changed since it was made, and the newline belongs to the body.
  EXPECT_EQ(a.body, fmt::format(R"({{"data":{{"created_at":"2027-03-10T12:00:00.000Z","id":"{}","name":"Work",)"
                                R"("updated_at":"2027-03-10T12:00:00.000Z"}}}})" "\n",
                                id));
  // Has the length of an id but no row, so the 404 comes from the lookup finding nothing.
  auto missing = get("01zzzzzzzzzzzzzzzzzzzzzzzz");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"not_found","message":"Not found."}})" "\n");
}

TEST_F(HandlersTest, ListOrdersByKeyThenId) {
  // Three names that sort differently by case than by key.
  std::string b = tag("beta"), a = tag("Alpha"), c = tag("Gamma");
  // Collects the name values in the order of the body, each followed by a space; 8 is the length
  // of "name":" with its quotes.
  auto names = [](const std::string& body) {
    std::string out;
    for (auto at = body.find("\"name\":\""); at != std::string::npos; at = body.find("\"name\":\"", at + 1)) {
      auto from = at + 8;
      out += body.substr(from, body.find('"', from) - from) + " ";
    }
    return out;
  };
  auto byName = list("");
  ASSERT_EQ(byName.status, 200) << byName.body;
  // Sorting by the name itself, byte by byte, would put "Gamma" before "beta"; the lower-case key
  // doesn't.
  EXPECT_EQ(names(byName.body), "Alpha beta Gamma ");
  EXPECT_NE(byName.body.find(R"("meta":{"limit":25,"next_cursor":null})"), std::string::npos) << byName.body;
  EXPECT_EQ(names(list("?direction=desc").body), "Gamma beta Alpha ");
  // The limit cuts the page to two names while the count still covers all three.
  auto first = list("?limit=2&count=true");
  EXPECT_EQ(names(first.body), "Alpha beta ");
  EXPECT_NE(first.body.find(R"("total_count":3)"), std::string::npos) << first.body;
  auto bad = list("?direction=up");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("must be asc or desc"), std::string::npos) << bad.body;
  // The list can be ordered by name, id or updated_at alone.
  EXPECT_EQ(list("?order=position").status, 400);
}

TEST_F(HandlersTest, RenameBodies) {
  std::string id = tag("Work");
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {"", 400, R"({"code":"invalid_parameter","message":"tag is missing or invalid.","details":{"tag":["is missing or invalid"]}})"},
      {"{}", 400, "tag is missing or invalid."},
      {R"({"title":"x"})", 400, "tag is missing or invalid."},
      {R"({"name":true})", 400, R"("message":"name is invalid.","details":{"name":["is invalid"]})"},
      {R"({"name":["x"]})", 400, "name is invalid."},
      {"[", 400, "invalid_json"},
      {R"({"name":null})", 422, R"("message":"Name can't be blank.","details":{"name":["can't be blank"]})"},
      {R"({"name":"a\u0000b"})", 422, "can't contain a null character"},
      {R"({"name":"#Job"})", 200, R"("name":"Job")"},
      {R"({"tag":{"name":"Chore"}})", 200, R"("name":"Chore")"},
      {R"({"name":2027})", 200, R"("name":"2027")"},
  };
  // The cases run in order on one tag. A body that yields no usable name gets 400 from the
  // handler; a readable name that breaks a rule gets 422. So true is refused with 400, while null
  // becomes the empty name and fails as blank. The number 2027 is taken as its digits, and a name
  // nested under "tag" is accepted too.
  for (const auto& c : cases) {
    auto a = rename(id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.body << " -> " << a.body;
  }
  // The store looks for the tag before it checks the name, so an unknown id gives 404.
  EXPECT_EQ(rename("01zzzzzzzzzzzzzzzzzzzzzzzz", R"({"name":"x"})").status, 404);
}

TEST_F(HandlersTest, MergeAnswersTheSurvivorAndTheMergedTagIsGone) {
  std::string a = tag("a"), b = tag("b");
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {"[1]", 400, R"({"error":{"code":"invalid_json","message":"The request body isn't valid JSON."}})"},
      {"null", 400, "invalid_json"},
      {"{", 400, "invalid_json"},
      {"", 422, R"("message":"Tag to merge into can't be blank.","details":{"into_id":["can't be blank"]})"},
      {R"({"tag":{"into_id":"x"}})", 422, "can't be blank"},
      {R"({"into_id":12345678901234567890123456})", 422, "Tag to merge into must be another existing tag."},
      {fmt::format(R"({{"into_id":"{}"}})", a), 422, "must be another existing tag"},
  };
  // "[1]" and "null" are valid JSON but not objects, which intoValue answers with invalid_json. An
  // empty body counts as a missing into_id and fails as blank in the store. Unlike a rename, a
  // merge doesn't look under "tag", so the nested into_id is missing as well.
  for (const auto& c : cases) {
    auto r = merge(a, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.body << " -> " << r.body;
  }
  auto ok = merge(a, fmt::format(R"({{"into_id":"{}"}})", b));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The answer shows b, the tag merged into, because the handler renders the id that Merge
  // returns.
  EXPECT_NE(ok.body.find(fmt::format(R"("id":"{}","name":"b")", b)), std::string::npos) << ok.body;
  EXPECT_EQ(get(a).status, 404);
  EXPECT_EQ(tombstones(a), 1);
}

TEST_F(HandlersTest, DeleteAnswers204ThenNotFound) {
  std::string id = tag("a");
  auto del = [&] { return call("DELETE", "/api/v1/tags/" + id, "", [&](auto& w, auto& r) { handlers_.DeleteTag(w, r, id); }); };
  auto first = del();
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  // The row is gone after the first call, so the store's lookup fails.
  EXPECT_EQ(del().status, 404);
}

// Without a store the operations work on the database alone.
TEST_F(HandlersTest, WithoutAStore) {
  std::string id = tag("a");
  // Without S the handlers build their own store over DB, with no subscribers; DB must be set,
  // since there is no S to take it from.
  handlers_.S = nullptr;
  handlers_.DB = db_.get();
  EXPECT_EQ(rename(id, R"({"name":"b"})").status, 200);
  EXPECT_EQ(get(id).status, 200);
}

// The route table reaches the tag handlers.
TEST_F(HandlersTest, RoutesReachTheHandlers) {
  std::string a = tag("a"), b = tag("b");
  api::Server server;
  server.tags = &handlers_;
  auto routes = api::Routes(server);
  // Here the method and path choose the handler and supply the id, which the helpers above pass by
  // hand.
  auto route = [&](std::string method, std::string target, std::string body) {
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body));
    r.ctx = ctx_;
    api::testing::Recorder w;
    routes(w, r);
    return testing::Answer{w.status, w.body};
  };
  EXPECT_EQ(route("GET", "/api/v1/tags?order=id", "").status, 200);
  EXPECT_EQ(route("PATCH", "/api/v1/tags/" + a, R"({"name":"c"})").status, 200);
  auto m = route("POST", "/api/v1/tags/" + a + "/merge", fmt::format(R"({{"into_id":"{}"}})", b));
  EXPECT_EQ(m.status, 200) << m.body;
  // The merge removed a, so b is the tag left to delete.
  EXPECT_EQ(route("DELETE", "/api/v1/tags/" + b, "").status, 204);
  EXPECT_EQ(route("GET", "/api/v1/tags/" + b, "").status, 404);
}

}  // namespace
}  // namespace velmo::tags
