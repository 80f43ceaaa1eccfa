#include <gtest/gtest.h>

#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::ProjectsTest;

constexpr const char* kAnn = "01pppppppppppppppppppppppp";
constexpr const char* kBo = "01qqqqqqqqqqqqqqqqqqqqqqqq";

class SearchTest : public ProjectsTest {
 protected:
  std::vector<std::string> search(std::string_view q, int limit = 0) {
    std::vector<std::string> names;
    hook([&](const db::Tx& tx) -> Status {
      for (const auto& f : TRY(store_.Search(tx, q, limit))) names.push_back(f.Name);
      return {};
    });
    return names;
  }
  using V = std::vector<std::string>;
};

TEST_F(SearchTest, PrefixAndFuzzyHits) {
  create(R"({"name":"Kitchen renovation"})");
  create(R"({"name":"Garden","external_reference":"GRD-12"})");
  std::string done = create(R"({"name":"Kitchen garden","status":"done"})");
  EXPECT_EQ(search("kitch"), (V{"Kitchen renovation", "Kitchen garden"}));
  EXPECT_EQ(search("kitchen", 1), V{"Kitchen renovation"});
  EXPECT_EQ(search("grd"), V{"Garden"});
  EXPECT_EQ(search("renovatoin"), V{"Kitchen renovation"});  // one typing error
  EXPECT_EQ(search("xyzzy"), V{});
  EXPECT_EQ(search("  ?! "), V{});
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, done); }).status, 204);
  EXPECT_EQ(search("kitch"), V{"Kitchen renovation"});
}

TEST(Found, Subtitle) {
  using namespace std::chrono;
  const sys_days today = sys_days(year(2027) / 3 / 10);
  struct Case {
    const char* status;
    std::optional<std::string> deadline;
    const char* subtitle;
  } cases[] = {
      {"active", "2027-03-10", "Active \u00b7 due today"},
      {"on_hold", "2027-03-11", "On hold \u00b7 due tomorrow"},
      {"planned", "2027-03-09", "Planned \u00b7 overdue"},
      {"active", "2027-04-02", "Active \u00b7 due 2 Apr"},
      {"done", "2027-03-11", "Done"},
      {"active", std::nullopt, "Active"},
  };
  for (const auto& c : cases) EXPECT_EQ((Found{"id", "n", c.status, c.deadline}.Subtitle(today)), c.subtitle);
}

class ToolsTest : public ProjectsTest {
 protected:
  Result<std::string> callTool(std::string_view name, std::string_view args) {
    auto r = tools::NewRegistry(*db_, store_.Tools());
    auto out = r.Call(ctx_, name, args);
    if (!out) return Fail(out.error());
    return out->text;
  }
};

TEST_F(ToolsTest, GetAndListProjects) {
  person(kAnn, "Ann");
  person(kBo, "Bo");
  std::string roof = create(R"({"name":"Roof","status":"on_hold","description_html":"<p>Tiles</p>"})");
  std::string garden = create(R"({"name":"Garden","status":"planned"})");
  create(R"({"name":"Attic","status":"done"})");
  addMember(roof, kAnn, R"(,"role":"lead")");
  addMember(roof, kBo);
  trashPerson(kBo, true);

  auto got = callTool("get_project", fmt::format(R"({{"id":"{}"}})", roof));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(has(*got, R"("description_text":"Tiles")")) << *got;
  EXPECT_FALSE(has(*got, "description_html"));
  EXPECT_TRUE(has(*got, fmt::format(R"("names":{{"{}":"Ann"}})", kAnn))) << *got;
  EXPECT_FALSE(has(*got, kBo));
  auto missing = callTool("get_project", R"({"id":"01zzzzzzzzzzzzzzzzzzzzzzzz"})");
  ASSERT_FALSE(missing);

  auto open = callTool("list_projects", R"({"status":"open","limit":1})");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_TRUE(has(*open, garden) && !has(*open, roof)) << *open;
  std::string cursor = member(*open, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << *open;
  auto next = callTool("list_projects", fmt::format(R"({{"status":"open","limit":1,"cursor":"{}"}})", cursor));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(has(*next, roof) && has(*next, R"("next_cursor":null)")) << *next;
  auto byPerson = callTool("list_projects", fmt::format(R"({{"person_id":"{}"}})", kAnn));
  ASSERT_TRUE(byPerson);
  EXPECT_TRUE(has(*byPerson, roof) && !has(*byPerson, garden));

  struct Case {
    const char* args;
    const char* message;
  } refusals[] = {
      {R"({"limit":51})", "limit must be a whole number from 1 to 50"},
      {R"({"person_id":"ann"})", "person_id must be an id"},
      {R"({"status":"closed"})", "status must be open, planned, active, on_hold, done or cancelled"},
  };
  for (const auto& c : refusals) {
    auto r = callTool("list_projects", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_TRUE(has(r.error().Text(), c.message)) << r.error().Text();
  }
}

}  // namespace
}  // namespace velmo::projects
