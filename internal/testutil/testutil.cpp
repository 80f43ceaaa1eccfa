/*
 * Gives tests temporary conditions and access to their surroundings. The temporary folder and the
 * descriptor shortage are set up in constructors and undone in destructors, so each lasts as long
 * as its object; the free functions find the source tree and run shell commands.
 */
#include "testutil/testutil.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velmo::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

NoDescriptors::NoDescriptors() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) throw std::runtime_error("getrlimit failed");
  soft_ = rl.rlim_cur;
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  // The limit bounds descriptor numbers, not their count: with 7 the highest, a limit of 8 still
  // allows gaps below 7, which the loop fills.
  rl.rlim_cur = rlim_t(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) throw std::runtime_error("setrlimit failed");
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
}

NoDescriptors::~NoDescriptors() {
  for (int fd : fillers_) ::close(fd);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rlim_t(soft_);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

std::filesystem::path SourceDir() {
  if (const char* dir = std::getenv("VELMO_SOURCE_DIR")) return dir;
  return std::filesystem::current_path();
}

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool Have(const std::string& tool) { return !Shell("command -v '" + tool + "'").empty(); }

}  // namespace velmo::testutil
