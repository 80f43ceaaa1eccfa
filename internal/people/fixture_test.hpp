// The people and companies stores and the people handlers over the stores'
// test database.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "api/store_test.hpp"
#include "companies/companies.hpp"
#include "people/internal.hpp"
#include "people/handlers.hpp"

namespace velmo::people::testing {

using api::testing::Answer;
using api::testing::kStart;

class PeopleTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base only returns from the base's SetUp, so without this check the
    // lines below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    companies_.DB = db_.get();
    store_.DB = db_.get();
    store_.Companies = &companies_;
    store_.FollowCompanies(companies_.Hooks);
    handlers_.S = &store_;
    server_.people = &handlers_;
  }

  // The helpers from here to restore call the handler method directly; the path only fills in the
  // request, and no route is looked up.
  Answer post(const std::string& json) {
    return call("POST", "/api/v1/people", json, [&](auto& w, auto& r) { handlers_.CreatePerson(w, r, {}); });
  }
  // Creates a person through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = post(json);
    EXPECT_EQ(a.status, 201) << json << " -> " << a.body;
    auto loc = a.header.Get("Location");
    // The id is what follows the last slash of the Location header: "/api/v1/people/abc" gives
    // "abc". A failed creation is recorded but doesn't stop the test, so the id may then be
    // useless.
    return loc.substr(loc.rfind('/') + 1);
  }
  // The name is pasted into the JSON unescaped, so it can't hold quotes or backslashes.
  std::string named(const std::string& name) { return create(fmt::format(R"({{"name":"{}"}})", name)); }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/people/" + id, json, [&](auto& w, auto& r) { handlers_.UpdatePerson(w, r, id); });
  }
  Answer get(const std::string& id) {
    return call("GET", "/api/v1/people/" + id, "", [&](auto& w, auto& r) { handlers_.GetPerson(w, r, id); });
  }
  Answer remove(const std::string& id) {
    return call("DELETE", "/api/v1/people/" + id, "", [&](auto& w, auto& r) { handlers_.DeletePerson(w, r, id); });
  }
  Answer restore(const std::string& id) {
    return call("POST", "/api/v1/people/" + id + "/restore", "",
                [&](auto& w, auto& r) { handlers_.RestorePerson(w, r, id, {}); });
  }
  // Calls CreateMe in a transaction rather than going through the API. If that fails, the id
  // returned is empty.
  std::string me(const std::string& name = "Owner") {
    std::string id;
    hook([&](const db::Tx& tx) -> Status {
      id = TRY(CreateMe(tx, name, "Europe/London"));
      return {};
    });
    return id;
  }
  static bool has(const std::string& body, const std::string& needle) {
    return body.find(needle) != std::string::npos;
  }

  std::int64_t count(const std::string& sql, const std::string& arg = {}) { return one<std::int64_t>(sql, arg); }
  // Runs f in a read transaction and answers its value.
  template <class F>
  auto read(F f) {
    // Starts as a failure, so a transaction that never gets to f yields an error and not a made-up
    // value. f has to return a type that can hold one, such as Result.
    decltype(f(std::declval<const db::Tx&>())) out = velmo::Fail("not run");
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = f(tx);
      // The transaction succeeds even when f fails; f's error is in the returned value, for the
      // caller to check.
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  }

  // Declared so that what is pointed to outlives its user: members are destroyed in reverse, the
  // handlers first, then the store, then the companies.
  companies::Store companies_;
  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::people::testing
