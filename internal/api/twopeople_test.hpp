// The fixture of stores that hang records on people: the store fixture with
// two people, Anna and Ben, written straight into the people table.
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

}  // namespace velmo::api::testing
