// The fixtures of stores that hang records on people: the store fixture
// with two people, Anna and Ben, written straight into the people table,
// and that with a store following the people's hooks.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "api/store_test.hpp"

namespace velmo::api::testing {

inline constexpr const char* kAnna = "01aaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kBen = "01bbbbbbbbbbbbbbbbbbbbbbbb";

class TwoPeopleTest : public StoreTest {
 protected:
  // A fixture's own SetUp calls this first and returns on a fatal failure.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (auto [id, name] : {std::pair{kAnna, "Anna"}, std::pair{kBen, "Ben"}})
      ASSERT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, created_at, updated_at) "
                                   "VALUES ('{}', '{}', '{}', 0, 0)",
                                   id, name, name)));
  }
};

// A store (with a DB member and FollowPeople) and its handlers (with S),
// the store following `hooks_` as it follows the people store's.
template <class Store, class Handlers, class PeopleHooks>
class FollowingPeopleTest : public TwoPeopleTest {
 protected:
  void SetUp() override {
    TwoPeopleTest::SetUp();
    if (HasFatalFailure()) return;
    store_.DB = db_.get();
    handlers_.S = &store_;
    store_.FollowPeople(hooks_);
  }

  Store store_;
  Handlers handlers_;
  PeopleHooks hooks_;
};

}  // namespace velmo::api::testing
