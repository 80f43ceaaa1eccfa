// The reader against python3-icalendar over iCalendar files that nobody
// here wrote: the test files Debian ships with python3-icalendar and with
// evolution-data-server-tests. For every VEVENT directly inside a
// top-level VCALENDAR both must agree on its UID, its one-line title and
// its start (a date, a floating clock reading or the instant in UTC).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "calendar/internal.hpp"
#include "calendar/realfiles_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::calendar {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Files where this reader differs on purpose, and why.
const std::map<std::string, std::string>& differences() {
  static const std::map<std::string, std::string> m = {
      {"multiple.ics",
       "its first calendar puts an empty line between each name and its folded value; an empty line ends the "
       "logical line here, so a continuation after it starts a line of its own and the first event has no start"},
  };
  return m;
}

TEST(Differential, EventsAgreeWithPythonICalendar) {
  if (testutil::Shell("/usr/bin/python3 -c 'import icalendar; print(1)' 2>/dev/null") != "1\n")
    GTEST_SKIP() << "python3-icalendar isn't installed";
  auto all = testing::RealICSFiles();
  if (all.empty()) GTEST_SKIP() << "no test files";
  std::string cmd = "/usr/bin/python3 " + (testutil::SourceDir() / "internal/calendar/testdata/icalendar_events.py").string();
  for (const auto& f : all) cmd += " '" + f.string() + "'";
  std::map<std::string, std::vector<std::vector<std::string>>> theirs;
  std::set<std::string> refused;
  for (const auto& line : split(testutil::Shell(cmd), '\n')) {
    auto cols = split(line, '\t');
    if (cols.size() == 2 && cols[1] == "REFUSED") refused.insert(cols[0]);
    if (cols.size() == 5) theirs[cols[0]].push_back(cols);
  }
  int compared = 0;
  for (const auto& f : all) {
    if (refused.contains(f.string())) continue;
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ICS ics = parseICS(body);
    resolver r(ics.roots);
    std::vector<std::vector<std::string>> ours;
    for (const auto& root : ics.roots)
      for (const auto& c : root.children) {
        if (c.name != "VEVENT" || !c.First("DTSTART")) continue;
        auto start = parseProp(c.First("DTSTART"), r);
        if (!start) continue;
        std::string uid(trimSpace(unescape(c.First("UID") ? c.First("UID")->value : "")));
        std::string title = c.First("SUMMARY") ? cut(oneLine(unescape(c.First("SUMMARY")->value)), 500) : "";
        ours.push_back({f.string(), uid, title, start->key()});
      }
    const auto& want = theirs[f.string()];
    if (auto d = differences().find(f.filename().string()); d != differences().end()) {
      EXPECT_NE(ours.size(), want.size()) << "no longer differs: " << d->second;
      continue;
    }
    ASSERT_EQ(ours.size(), want.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i][1], want[i][1]) << i;
      EXPECT_EQ(ours[i][2], want[i][2]) << i;
      EXPECT_EQ(ours[i][3], want[i][3]) << i << " " << want[i][4];
      ++compared;
    }
  }
  EXPECT_GT(compared, 15);
}

}  // namespace
}  // namespace velmo::calendar
