// The real iCalendar files the differential tests read: the test files of
// Debian's python3-icalendar and evolution-data-server-tests, sorted by path
// (none when those packages are missing).
#pragma once

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace velmo::calendar::testing {

inline std::vector<std::filesystem::path> RealICSFiles() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"/usr/lib/python3/dist-packages/icalendar/tests",
                          "/usr/libexec/evolution-data-server/installed-tests/components"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".ics") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmo::calendar::testing
