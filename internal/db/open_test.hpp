// Opening a database in the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "db/db.hpp"

namespace velmo::db::testing {

// The database at p; null (and a test failure) when it does not open.
inline std::unique_ptr<DB> MustOpen(const std::filesystem::path& p) {
  auto d = DB::Open(p);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

}  // namespace velmo::db::testing
