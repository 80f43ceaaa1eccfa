// The projects store and its handlers over the stores' test database, with
// requests from the program's own origin.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "api/context.hpp"
#include "api/store_test.hpp"
#include "projects/internal.hpp"
#include "projects/handlers.hpp"

namespace velmo::projects::testing {

using api::testing::Answer;
using api::testing::ClassedBolds;
using api::testing::kStart;
using api::testing::Reopening;
using api::testing::Repeat;

// Ids of people the tests name.
inline constexpr const char* kAnn = "01pppppppppppppppppppppppp";
inline constexpr const char* kBo = "01qqqqqqqqqqqqqqqqqqqqqqqq";

// Most helpers call a handler method directly through a lambda and pass the path just for the
// request. Tests add their own sources to store_ before making a call.
class ProjectsTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base leaves that function alone, so without this check the setup
    // would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    store_.DB = db_.get();
    // A fixed choice keeps results the same from run to run.
    store_.Pick = [](int) { return 0; };
    // The handlers keep a pointer to the store, which is declared before them and so is destroyed
    // after them.
    handlers_.S = &store_;
    server_.projects = &handlers_;
  }
  Context requestContext() override { return api::WithOrigin(ctx_, "https://velmo.test"); }

  // Creates a project through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = call("POST", "/api/v1/projects", json, [&](auto& w, auto& r) { handlers_.CreateProject(w, r, {}); });
    // ASSERT cannot be used in a function that returns a value, so after a failure the test goes
    // on.
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/projects/" + id, json,
                [&](auto& w, auto& r) { handlers_.UpdateProject(w, r, id); });
  }
  Answer get(const std::string& id) {
    return call("GET", "/api/v1/projects/" + id, "", [&](auto& w, auto& r) { handlers_.GetProject(w, r, id); });
  }
  Answer list(const std::string& query) {
    // Goes through the generated wrapper, which binds the query to the parameters ListProjects
    // takes its filters from.
    return bound("GET", "/api/v1/projects" + query, "", &api::ServerInterfaceWrapper::ListProjects);
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

  std::int64_t count(const std::string& sql, const std::string& arg = {}) { return one<std::int64_t>(sql, arg); }
  // A row of the people store, as that store would write it.
  void person(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES ('{}', '{}', "
                                 "lower('{}'), 0, 0)",
                                 id, name, name)));
  }
  void trashPerson(std::string_view id, bool deleted) {
    // Sets the column directly and does not call followPersonEvents, so the tests see the effect
    // of the visibility conditions alone.
    ASSERT_TRUE(exec(fmt::format("UPDATE people SET deleted_at = {} WHERE id = '{}'", deleted ? "1" : "NULL", id)));
  }
  // Adds a member through the API and returns the membership's id.
  std::string addMember(const std::string& project, const std::string& person, const std::string& extra = "") {
    // The extra text lands right before the closing brace, so it must start with a comma, as in
    // ,"role":"x".
    auto a = call("POST", "/api/v1/project_members",
                  fmt::format(R"({{"project_id":"{}","person_id":"{}"{}}})", project, person, extra),
                  [&](auto& w, auto& r) { handlers_.CreateProjectMember(w, r, {}); });
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  std::int64_t tombstones(const std::string& type, const std::string& id) {
    // Counts the deletion records of one record; a replaced event has 1.
    return count(fmt::format("SELECT count(*) FROM deletions WHERE record_type = '{}' AND record_id = ?", type), id);
  }

  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::projects::testing
