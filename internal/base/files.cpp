/*
 * Reads a file in chunks until end of file; a failure part way drops what was read and returns the
 * error alone.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.hpp"

namespace velmo {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmo
