// Fixtures shared by the tests of every package.
#pragma once

#include <filesystem>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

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

// A stream buffer whose text may be read while another thread writes it
// (a server's log in a test): std::ostream out(&buf); ... buf.text().
class LockedBuf : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(mu_);
    return s_;
  }

 protected:
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard lock(mu_);
    s_.append(p, std::size_t(n));
    return n;
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    if (c != traits_type::eof()) s_ += char(c);
    return c;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

// While it lives, the process has no descriptor to spare: the soft limit
// on open files is lowered to what is open and the gaps below it are
// filled, so that the next open fails with EMFILE.
class NoDescriptors {
 public:
  NoDescriptors();
  ~NoDescriptors();
  NoDescriptors(const NoDescriptors&) = delete;
  NoDescriptors& operator=(const NoDescriptors&) = delete;

 private:
  unsigned long soft_ = 0;
  std::vector<int> fillers_;
};

// The repository's root folder (tests read fixtures from it).
std::filesystem::path SourceDir();

// The standard output of `sh -c cmd` (empty when it cannot start).
std::string Shell(const std::string& cmd);
// Whether a command of that name is on the PATH.
bool Have(const std::string& tool);

}  // namespace velmo::testutil
