/*
 * Tests the member handlers against a database that holds Ann and one project, Roof. Creation by
 * name goes through a CreatePerson function set here, which counts its calls and inserts into
 * people with the transaction it is given. The tests follow a membership through creation, role
 * changes, refusals, removal and re-adding, and through the time its person spends in the bin.
 * They compare answers with the stored rows, stamps, events and tombstones.
 */
#include <gtest/gtest.h>

#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::Answer;
using testing::kAnn;
using testing::ProjectsTest;

// Every person made by name gets this id, so a test can look for it in answers and in the people
// table.
constexpr const char* kNew = "01nnnnnnnnnnnnnnnnnnnnnnnn";

class MembersTest : public ProjectsTest {
 protected:
  void SetUp() override {
    ProjectsTest::SetUp();
    person(kAnn, "Ann");
    project_ = create(R"({"name":"Roof"})");
    // People.CreateNamed as the people store answers it.
    store_.CreatePerson = [this](const db::Tx& tx, std::string_view name) -> Result<NewPerson> {
      ++created_;
      // Problems come back as data with an empty id, not as an error, so createMember can report
      // them beside those of other fields.
      if (name.find('\0') != std::string_view::npos) return NewPerson{{}, {"can't contain a null character"}};
      if (name.empty()) return NewPerson{{}, {"can't be blank"}};
      // Uses the caller's transaction, so the person vanishes if the request fails later.
      TRY(tx.Exec("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES (?, ?, ?, 0, 0)", kNew, name,
                  name));
      return NewPerson{kNew, {}};
    };
  }
  Answer post(const std::string& body) {
    return call("POST", "/", body, [&](auto& w, auto& r) { handlers_.CreateProjectMember(w, r, {}); });
  }
  Answer patch(const std::string& id, const std::string& body) {
    return call("PATCH", "/", body, [&](auto& w, auto& r) { handlers_.UpdateProjectMember(w, r, id); });
  }
  Answer getMember(const std::string& id) {
    return call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetProjectMember(w, r, id); });
  }
  Answer members(const std::string& query) {
    return call("GET", "/api/v1/project_members" + query, "",
                [&](auto& w, auto& r) { handlers_.ListProjectMembers(w, r, {}); });
  }

  std::string project_;
  int created_ = 0;
};

TEST_F(MembersTest, CreateWithRoles) {
  // Sends the wrapped form of the body; the patches below send the flat form.
  auto a = post(fmt::format(R"({{"project_member":{{"project_id":"{}","person_id":"{}","role":"  lead   roofer "}}}})",
                            project_, kAnn));
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = member(a.body, "id");
  EXPECT_EQ(a.header.Get("Location"), "https://velmo.test/api/v1/project_members/" + id);
  EXPECT_TRUE(has(a.body, R"("role":"lead roofer")"));
  EXPECT_EQ(count("SELECT count(*) FROM project_events WHERE kind = 'member_added' AND role = 'lead roofer'"), 1);
  EXPECT_TRUE(has(get(project_).body, fmt::format(R"("members":[{{"id":"{}","person_id":"{}","role":"lead roofer"}}])",
                                                  id, kAnn)));
  // A number is a role's text; blanks are no role.
  EXPECT_TRUE(has(patch(id, R"({"role":7})").body, R"("role":"7")"));
  EXPECT_TRUE(has(patch(id, R"({"role":"   "})").body, R"("role":null)"));
  // true is neither a string nor a number, the two types a role may have.
  EXPECT_EQ(patch(id, R"({"role":true})").status, 400);
  // person_id is a known field, so decoding passes; the 400 comes from the missing role.
  EXPECT_EQ(patch(id, R"({"person_id":"x"})").status, 400);
  // The blank role above has already cleared the role, so the null sent below changes nothing.
  auto before = one<std::int64_t>("SELECT updated_at FROM project_members WHERE id = ?", id);
  auto projectBefore = one<std::int64_t>("SELECT updated_at FROM projects WHERE id = ?", project_);
  // Without the step, a needless write could store the same time and go unnoticed.
  advance(1000);
  EXPECT_EQ(patch(id, R"({"role":null})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM project_members WHERE id = ?", id), before);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM projects WHERE id = ?", project_), projectBefore);
  // The one event is member_added from the creation; the role changes added none.
  EXPECT_EQ(count("SELECT count(*) FROM project_events"), 1);
}

TEST_F(MembersTest, Problems) {
  // Puts Ann on the project first, so that the second case meets an existing membership.
  addMember(project_, kAnn);
  struct Case {
    std::string body;
    int status;
    std::string part;
  } cases[] = {
      {"{}", 400, "project_member is missing or invalid."},
      {fmt::format(R"({{"project_id":"{}","person_id":"{}"}})", project_, kAnn), 422,
       R"("person_id":["is already on this project"])"},
      {fmt::format(R"({{"project_id":"short","person_id":"{}"}})", kAnn), 422, R"("project_id":["doesn't exist"])"},
      {fmt::format(R"({{"project_id":42,"person_id":"{}"}})", kAnn), 422, R"("project_id":["doesn't exist"])"},
      {fmt::format(R"({{"project_id":"{}"}})", project_), 422, R"("person_id":["can't be blank"])"},
      {fmt::format(R"({{"project_id":"{}","person_id":"{}","role":"{}"}})", project_, kNew, std::string(101, 'r')), 422,
       R"j("role":["is too long (maximum is 100 characters)"])j"},
      {fmt::format(R"({{"project_id":"{}","person_id":"{}","new_person_name":"Bo"}})", project_, kAnn), 400,
       "person_id can't be sent with new_person_name."},
      {fmt::format(R"({{"project_id":"{}","new_person_name":null}})", project_), 400,
       "new_person_name must be a string."},
      {fmt::format(R"({{"project_id":"{}","new_person_name":"Bo\u0000"}})", project_), 422,
       R"("new_person_name":["can't contain a null character"])"},
  };
  for (const auto& c : cases) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    // Looks for one part of the body only, as an answer may name more problems: the case with the
    // role of 101 characters also sends a person id that has no row.
    EXPECT_TRUE(has(a.body, c.part)) << c.body << a.body;
  }
  // A failing project check with a good new name leaves no person behind.
  auto a = post(R"({"project_id":"","new_person_name":"Bo"})");
  EXPECT_TRUE(has(a.body, R"("project_id":["can't be blank"])")) << a.body;
  // The name was good, so CreatePerson did insert the row; zero rows show that the failed project
  // check rolled it back.
  EXPECT_EQ(count("SELECT count(*) FROM people WHERE id = ?", kNew), 0);
}

TEST_F(MembersTest, NewPersonByName) {
  // The empty person_id counts as not sent and so does not clash with the name.
  auto a = post(fmt::format(R"({{"project_id":"{}","person_id":"","new_person_name":"Bo"}})", project_));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(has(a.body, kNew));
  EXPECT_EQ(created_, 1);
}

TEST_F(MembersTest, RemoveAndAddAgain) {
  std::string id = addMember(project_, kAnn);
  EXPECT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProjectMember(w, r, id); }).status, 204);
  EXPECT_EQ(tombstones("project_member", id), 1);
  // The removal event carries no role, unlike the member_added event.
  EXPECT_EQ(count("SELECT count(*) FROM project_events WHERE kind = 'member_removed' AND role IS NULL"), 1);
  EXPECT_EQ(getMember(id).status, 404);
  std::string again = addMember(project_, kAnn);
  // Adding Ann again must not meet the unique pair, as the old row is really deleted, and the new
  // row gets its own id.
  EXPECT_NE(again, id);
}

TEST_F(MembersTest, HiddenWhilePersonIsInTheBin) {
  std::string id = addMember(project_, kAnn);
  // Only the person is trashed; the membership row stays and is filtered out by each of the calls
  // below.
  trashPerson(kAnn, true);
  EXPECT_EQ(getMember(id).status, 404);
  EXPECT_EQ(patch(id, R"({"role":"x"})").status, 404);
  EXPECT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProjectMember(w, r, id); }).status, 404);
  EXPECT_TRUE(has(members("").body, R"("data":[])"));
  EXPECT_TRUE(has(get(project_).body, R"("members":[])"));
  trashPerson(kAnn, false);
  // Restoring Ann brings back the membership under its old id, with nothing created again.
  EXPECT_TRUE(has(members(fmt::format("?project_id={}", project_)).body, id));
  EXPECT_TRUE(has(members(fmt::format("?person_id={}", kAnn)).body, id));
  // A malformed id is refused, not answered with an empty list.
  EXPECT_EQ(members("?person_id=bad").status, 400);
}

}  // namespace
}  // namespace velmo::projects
