// Databases as an older version of the program left them, for the tests of
// data migrations.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "db/db.hpp"

namespace velmo::db::testing {

// The database at dir/velmo.db with only the first n migrations applied;
// null (and a test failure) when that fails.
inline std::unique_ptr<DB> MigratedThrough(const std::filesystem::path& dir, std::size_t n) {
  auto opened = DB::Open(dir / "velmo.db");
  EXPECT_TRUE(opened) << opened.error().Text();
  auto all = Migrations();
  EXPECT_TRUE(all) << all.error().Text();
  if (!opened || !all) return nullptr;
  std::vector<Migration> early(all->begin(), all->begin() + std::ptrdiff_t(n));
  auto st = (*opened)->Migrate(Context::Background(), early);
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return nullptr;
  return std::move(*opened);
}

}  // namespace velmo::db::testing
