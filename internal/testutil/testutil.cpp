#include "testutil/testutil.hpp"

#include <cstdlib>
#include <stdexcept>

namespace velmo::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path SourceDir() {
  if (const char* dir = std::getenv("VELMO_SOURCE_DIR")) return dir;
  return std::filesystem::current_path();
}

}  // namespace velmo::testutil
