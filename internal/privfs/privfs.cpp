/*
 * Wraps POSIX calls so that new folders get mode 0700 and new files 0600, and turns a failing call
 * into a path error that carries the operation's name and the errno. The functions keep no state
 * between calls; the umask set by PrivateUmask holds for the whole process.
 */
#include "privfs/privfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.hpp"

namespace velmo::privfs {

namespace fs = std::filesystem;

Status MkdirAll(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec).lexically_normal();
  if (ec) return Fail(PathError("mkdir", path.string(), ec.value()));
  if (abs.has_parent_path() && !abs.has_filename()) abs = abs.parent_path();  // "a/b/" is "a/b"
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", abs.string(), EEXIST));
  }
  fs::path parent = abs.parent_path();
  if (!parent.empty() && parent != abs) TRY(MkdirAll(parent));
  if (::mkdir(abs.c_str(), 0700) != 0) {
    // Saved first, because the stat below can overwrite errno before the error is built.
    int err = errno;
    if (err == EEXIST && ::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", abs.string(), err));
  }
  return {};
}

Status Restrict(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("chmod", path.string(), errno));
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path.string(), errno));
  return {};
}

Result<int> CreateNew(const fs::path& path) {
  // O_EXCL makes the check for an existing path and the creation one step. The caller owns the
  // descriptor and has to close it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path.string(), errno));
  return fd;
}

Result<bool> FileExposed(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path.string(), errno));
  // 077 covers the bits of group and others: 0640 & 077 is 040, so exposed, while 0600 gives 0.
  return (st.st_mode & 077) != 0;
}

void PrivateUmask() { ::umask(077); }

}  // namespace velmo::privfs
