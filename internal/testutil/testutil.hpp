// Fixtures shared by the tests of every package.
#pragma once

#include <filesystem>
#include <string>

namespace velmo::testutil {

// A fresh folder under the system's temporary folder, removed with its
// contents when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The repository's root folder (tests read fixtures from it).
std::filesystem::path SourceDir();

}  // namespace velmo::testutil
