// What the desktop tests share: a temporary folder that removes itself, a
// whole-file reader, and a shell homed in a test's folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/shell.hpp"

namespace velmo::desktop::testing {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(std::string_view prefix = "velmo-desktop") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).native();
    path = ::mkdtemp(t.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#if defined(VELMO_BINARY) && defined(VELMO_DESKTOP_BINARY)
// The shell's home and data folder under `dir`, the real server programs
// of this build, and reports to `reports`.
inline void HomeShell(Shell& s, const std::filesystem::path& dir, const std::string& reports) {
  s.home = dir / "home";
  s.state_path = s.home / "desktop.json";
  s.default_data_folder = dir / "data";
  s.server_program = VELMO_BINARY;
  s.launcher = VELMO_DESKTOP_BINARY;
  s.reports_endpoint = reports;
}
#endif

}  // namespace velmo::desktop::testing
