/*
 * Checks creating and updating projects by sending JSON bodies through the handlers, then reading
 * the answer and the stored rows. A body with no known field or a value of the wrong type is
 * refused with 400, one that breaks a field's rule with 422 and a message under that field, and an
 * accepted one is normalised, stored and indexed for search. Updates are compared with the stored
 * project, so the clock is moved on where a test must tell a write from no write.
 */
#include <gtest/gtest.h>

#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::ClassedBolds;
using testing::ProjectsTest;
using testing::Reopening;
using testing::Repeat;

class SaveTest : public ProjectsTest {};

TEST_F(SaveTest, CreateAnswersTheProject) {
  auto a = call("POST", "/api/v1/projects", R"({"project":{"name":"  Roof   repair ","deadline":"2027-04-01"}})",
                [&](auto& w, auto& r) { handlers_.CreateProject(w, r, {}); });
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = member(a.body, "id");
  EXPECT_EQ(a.header.Get("Location"), "https://velmo.test/api/v1/projects/" + id);
  // The outer spaces go and the inner run shrinks to one.
  EXPECT_TRUE(has(a.body, R"("name":"Roof repair")")) << a.body;
  EXPECT_TRUE(has(a.body, R"("status":"active")"));
  EXPECT_TRUE(has(a.body, R"("members":[])"));
  EXPECT_TRUE(has(a.body, R"("status_changed_at":null)"));
  // The first colour of the palette, the fixture's pick, at position 50.
  EXPECT_TRUE(has(a.body, R"("cover":{"color":"dusk","kind":"color","photo":null,"position":50})")) << a.body;
  // The key is the name lower-cased, which is what clashes are looked up by.
  EXPECT_EQ(one<std::string>("SELECT name_key FROM projects WHERE id = ?", id), "roof repair");
  EXPECT_EQ(count("SELECT count(*) FROM projects_fts WHERE projects_fts MATCH 'roof'"), 1);
  // The next project takes a colour no live project has yet.
  std::string next = create(R"({"name":"Garden"})");
  // The first colour now counts one and the others none, so the pick starts from the next in the
  // palette.
  EXPECT_EQ(one<std::string>("SELECT cover ->> '$.color' FROM projects WHERE id = ?", next), "lagoon");
}

TEST_F(SaveTest, FieldProblems) {
  // Holds the name that the second case sends as "  ROOF ", which matches once squished and
  // lower-cased.
  std::string taken = create(R"({"name":"Roof"})");
  struct Case {
    const char* body;
    const char* field;
    const char* message;
  } cases[] = {
      {R"({"status":"active"})", "name", "can't be blank"},
      {R"({"name":"  ROOF "})", "name", "is already used by another project"},
      {R"({"name":"x","status":"Active"})", "status", "is not included in the list"},
      {R"({"name":"x","status":null})", "status", "is not included in the list"},
      {R"({"name":"x","external_url":"ftp://example.org"})", "external_url", "doesn't look like a web link"},
      {R"({"name":"x","start_date":"2027-3-01"})", "start_date", "isn't a date"},
      {R"({"name":"x","deadline":"2027-02-30"})", "deadline", "isn't a date"},
      {R"({"name":"x","deadline":"0000-01-01"})", "deadline", "isn't a date"},
      {R"({"name":"x","start_date":"2027-03-02","deadline":"2027-03-01"})", "deadline",
       "can't be before the start date"},
      {R"({"name":"x","cover":null})", "cover", "can't be removed: choose a colour or a photo instead"},
      {R"({"name":"x","cover":{"kind":"photo"}})", "cover.kind", "has no photo yet: upload one first"},
      {R"({"name":"x","cover":{"kind":"color","color":"mauve"}})", "cover.color", "isn't one of the cover colours"},
      {R"({"name":"x","description_html":"<p>a\u0000</p>"})", "description", "can't contain a null character"},
  };
  // Each body breaks one rule, and matching the whole message list shows that the field got no
  // second message.
  for (const auto& c : cases) {
    auto a = call("POST", "/", c.body, [&](auto& w, auto& r) { handlers_.CreateProject(w, r, {}); });
    EXPECT_EQ(a.status, 422) << c.body << a.body;
    EXPECT_TRUE(has(a.body, fmt::format(R"("{}":["{}"])", c.field, c.message))) << c.body << a.body;
  }
  // Only the first project is there: a refused create leaves no row.
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 1);
  auto longName = call("POST", "/", fmt::format(R"({{"name":"{}"}})", std::string(101, 'a')),
                       [&](auto& w, auto& r) { handlers_.CreateProject(w, r, {}); });
  EXPECT_TRUE(has(longName.body, "is too long (maximum is 100 characters)"));
}

TEST_F(SaveTest, BodyRefusals) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({})", "project is missing or invalid."},
      {R"({"other":1})", "project is missing or invalid."},
      {R"({"name":"x","description_html":5})", "description_html must be a string."},
      {R"({"name":"x","cover":"blue"})", "cover must be an object with kind, and color or position."},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/", c.body, [&](auto& w, auto& r) { handlers_.CreateProject(w, r, {}); });
    // These answer 400 rather than 422: there is no known field or a value has the wrong JSON
    // type, which ends the save at once instead of joining the collected field problems.
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_TRUE(has(a.body, c.message)) << c.body << a.body;
  }
}

TEST_F(SaveTest, UpdateChangesOnlyWhatDiffers) {
  std::string id = create(R"({"name":"Roof","external_url":"example.org/roof","deadline":"2027-04-01"})");
  EXPECT_EQ(one<std::string>("SELECT external_url FROM projects WHERE id = ?", id), "https://example.org/roof");
  auto before = one<std::int64_t>("SELECT updated_at FROM projects WHERE id = ?", id);
  advance(1000);
  // Each value comes out equal to the stored one: the link already has its scheme and the deadline
  // is trimmed. apply then returns before the UPDATE, so updated_at and the event count stay as
  // they were.
  auto same = update(id, R"({"name":"Roof","external_url":"https://example.org/roof","deadline":" 2027-04-01 "})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM projects WHERE id = ?", id), before);
  EXPECT_EQ(count("SELECT count(*) FROM project_events"), 0);

  // A rename in other letter case is no clash with itself, and runs the hooks.
  std::vector<std::string> renamed;
  // The callback notes the ids it gets, so an extra run would show as a second entry.
  store_.Hooks.Renamed.Add([&](const db::Tx&, const std::string& p) -> Status {
    renamed.push_back(p);
    return {};
  });
  EXPECT_EQ(update(id, R"({"name":"ROOF"})").status, 200);
  EXPECT_EQ(renamed, std::vector<std::string>{id});
  EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM projects WHERE id = ?", id), before);

  // Blanks clear the link and an empty text the deadline; null clears the description.
  ASSERT_EQ(update(id, R"({"description_html":"<p>Tiles</p>"})").status, 200);
  // Given but empty differs from left out: each of these clears its column, while the name, not
  // sent, is kept.
  auto cleared = update(id, R"({"external_url":"   ","deadline":"","description_html":null})");
  EXPECT_TRUE(has(cleared.body, R"("external_url":null)")) << cleared.body;
  EXPECT_TRUE(has(cleared.body, R"("deadline":null)"));
  EXPECT_TRUE(has(cleared.body, R"("description_html":"")"));
  // A deadline equal to the start date stands.
  EXPECT_EQ(update(id, R"({"start_date":"2027-05-01","deadline":"2027-05-01"})").status, 200);
}

TEST_F(SaveTest, CoverPositions) {
  std::string id = create(R"({"name":"Roof","cover":{"kind":"color","color":"teal","position":20}})");
  // The request names no position, so the stored 20 carries over to the new colour.
  auto kept = update(id, R"({"cover":{"kind":"color","color":"rose"}})");
  EXPECT_TRUE(has(kept.body, R"("color":"rose","kind":"color","photo":null,"position":20)")) << kept.body;
  // A photo cover whose upload row is gone shows no cover.
  ASSERT_TRUE(exec(fmt::format(
      R"(UPDATE projects SET cover = '{{"kind":"photo","photo":{{"upload_id":"01aaaaaaaaaaaaaaaaaaaaaaaa","width":1,"height":1}},"position":50}}' WHERE id = '{}')",
      id)));
  EXPECT_TRUE(has(get(id).body, R"("cover":null)")) << get(id).body;
}

TEST_F(SaveTest, DescriptionsAreSanitisedAndSearched) {
  std::string id = create(
      R"({"name":"Roof","external_reference":"  R-7 ","description_html":"<p>Clay <script>x</script>tiles</p>"})");
  auto a = get(id);
  EXPECT_TRUE(has(a.body, R"("description_text":"Clay tiles")")) << a.body;
  EXPECT_TRUE(has(a.body, R"("external_reference":"R-7")"));
  EXPECT_EQ(count("SELECT count(*) FROM projects_fts WHERE projects_fts MATCH 'details:tiles'"), 1);
  // name:r looks for the whole token r, which comes from splitting "R-7"; "Roof" alone wouldn't
  // match.
  EXPECT_EQ(count("SELECT count(*) FROM projects_fts WHERE projects_fts MATCH 'name:r'"), 1);
  std::string deep;
  // 600 unclosed elements nest inside one another, so the sanitiser gives up for depth, not
  // length.
  for (int i = 0; i < 600; ++i) deep += "<b>";
  auto nested = update(id, fmt::format(R"({{"description_html":"{}"}})", deep));
  EXPECT_TRUE(has(nested.body, R"("description":["has markup nested too deeply"])")) << nested.body;
}

// A description whose formatting elements are reopened in every paragraph
// is kept as the sanitiser writes it, and refused as too long only when its
// parse could give no clean form within 1 MiB.
TEST_F(SaveTest, DescriptionsWithReopenedFormatting) {
  std::string id = create(R"({"name":"Bold","description_html":")" + Reopening("<b><i><u>", 29'999) + R"("})");
  // 29,999 reopenings give 30,000 paragraphs of 22 bytes, 660,000 in all and so under the 1 MiB
  // limit; the u elements are dropped. EXPECT_TRUE on the comparison keeps a failure from printing
  // both texts.
  EXPECT_TRUE(one<std::string>("SELECT description_html FROM projects WHERE id = ?", id) ==
              Repeat("<p><b><i>x</i></b></p>", 30'000));
  // Reopening 300 elements in 50,000 paragraphs would come to about 15 million elements, far past
  // the limit.
  auto bomb = update(id, R"({"description_html":")" + Reopening(ClassedBolds(300), 50'000) + R"("})");
  EXPECT_EQ(bomb.status, 422);
  EXPECT_TRUE(has(bomb.body, R"x("description":["is too long (at most 1 MB)"])x")) << bomb.body;
}

}  // namespace
}  // namespace velmo::projects
