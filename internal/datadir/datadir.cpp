/*
 * Keeps two processes from using one data directory and tells others how to reach the one that
 * runs. Acquire creates the directory, locks its "lock" file and writes the process id there; the
 * lock lasts as long as the returned Lock keeps the descriptor open. WriteAddress publishes the
 * listen address, origin and optional key in "address" and hands back a function that removes the
 * file, and ReadAddress reads it.
 */
#include "datadir/datadir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/syserr.hpp"
#include "privfs/privfs.hpp"

namespace velmo::datadir {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The locked byte lies 4 GiB into the file, far past the process id at its start. A lock may lie
// beyond the end of a file and doesn't make it grow.
constexpr off_t kLockOffset = off_t{1} << 32;


// pwrite may write less than it was asked to, so the loop carries on after the bytes written; a
// call interrupted by a signal is repeated.
Status WriteFull(int fd, std::string_view data, off_t at, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path.string(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The holder's process id from the lock file; 0 when it is unreadable or no
// positive decimal number.
int readPID(const fs::path& path) {
  auto text = ReadFile(path);
  if (!text) return 0;
  std::string_view s = Trim(*text);
  int pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // The number must reach the end of the text, so "12x" gives 0, not 12. So does an empty file, as
  // found between Acquire's truncate and its write.
  if (ec != std::errc() || end != s.data() + s.size() || pid <= 0) return 0;
  return pid;
}

// Takes the exclusive lock without waiting; the errno when refused.
int lockFile(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockOffset;
  fl.l_len = 1;
  // An F_OFD_SETLK lock belongs to the open file description, not the process, so closing some
  // other descriptor of the same file doesn't drop it.
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::string HeldError::Text() const {
  if (PID != 0) return fmt::format("the data directory {} is in use by process {}", Dir, PID);
  return fmt::format("the data directory {} is in use by another process", Dir);
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (f_ >= 0) ::close(f_);
    // The other Lock is left at -1, so just one of the two closes the descriptor.
    f_ = std::exchange(other.f_, -1);
  }
  return *this;
}

Lock::~Lock() {
  if (f_ >= 0) ::close(f_);
}

Status Lock::Close() {
  if (f_ < 0) return Fail(SysError("close", EINVAL));
  // Cleared before closing, so the destructor can't close the number again when it may already
  // belong to another file. EINTR counts as closed, as Linux has freed the descriptor by then.
  int fd = std::exchange(f_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", errno));
  return {};
}

Result<Lock> Acquire(const fs::path& dir) {
  TRY(privfs::MkdirAll(dir));

  struct stat st {};
  // Only a directory without a database yet is restricted; one that has velmo.db skips this step.
  if (::stat((dir / "velmo.db").c_str(), &st) != 0 && errno == ENOENT) {
    if (auto r = privfs::Restrict(dir); !r)
      return Fail(Errorf("making the data directory {} private to this user: {} (choose a folder you own)",
                         dir.string(), r.error()));
  }

  fs::path path = dir / "lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path.string(), errno));
  Lock lock(fd);

  if (int err = lockFile(fd); err != 0) {
    lock = Lock();
    // Either errno means the lock is held elsewhere. The holder's id is only a help for the
    // message and may be 0.
    if (err == EAGAIN || err == EACCES) {
      HeldError held{dir.string(), readPID(path)};
      std::string text = held.Text();
      return Fail(Error::WithDetail(std::move(text), std::move(held)));
    }
    return Fail(Errorf("locking {}: {}", path.string(), SysError("fcntl", err)));
  }

  // Done only once the lock is ours, as the file names the holder. Without it, writing "99\n" over
  // "12345\n" would leave "99\n45\n".
  if (::ftruncate(fd, 0) != 0) return Fail(PathError("truncate", path.string(), errno));
  TRY(WriteFull(fd, fmt::format("{}\n", ::getpid()), 0, path));
  return lock;
}

const Error& ErrNoAddress() {
  // Never freed, so the reference stays good even while the program shuts down.
  static const Error& e = *new Error(Error::New("no address file"));
  return e;
}

// Writes a temporary file in the same directory and renames it over "address", so a reader finds
// the old file or the complete new one. The file stays until the returned function is called.
Result<std::function<void()>> WriteAddress(const fs::path& dir, std::string_view listen, std::string_view origin,
                                           std::string_view key) {
  json::object obj;
  obj["listen"] = listen;
  obj["origin"] = origin;
  if (!key.empty()) obj["key"] = key;
  std::string data = json::serialize(obj);
  data.push_back('\n');

  std::string tmpl = (dir / "address.XXXXXX.tmp").string();
  // The 4 is the length of ".tmp" after the Xs. mkstemps puts the real name into tmpl, which the
  // rename and the clean-up then use.
  int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  auto fail = [&](Error e) -> Result<std::function<void()>> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteFull(fd, data, 0, tmpl); !r) return fail(r.error());
  // fd is already -1 when close runs, so fail won't close it a second time.
  if (::close(std::exchange(fd, -1)) != 0 && errno != EINTR) return fail(PathError("close", tmpl, errno));
  fs::path target = dir / "address";
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(PathError("rename", tmpl, errno));
  return std::function<void()>([target] { ::unlink(target.c_str()); });
}

Result<Address> ReadAddress(const fs::path& dir) {
  fs::path path = dir / "address";
  auto text = ReadFile(path);
  if (!text) {
    // A missing file gets its own error, so callers can tell it from one that can't be read.
    if (ErrnoOf(text.error()) == ENOENT) return Fail(ErrNoAddress());
    return Fail(text.error());
  }
  auto bad = [&] { return Fail(Errorf("{}: not a Velmo address file", path.string())); };

  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return bad();
  const auto& obj = v.get_object();
  Address a;
  // A missing or null member leaves its field empty. Only listen and origin are required
  // afterwards, since WriteAddress leaves out an empty key.
  for (auto [name, field] : {std::pair{"listen", &a.Listen}, {"origin", &a.Origin}, {"key", &a.Key}}) {
    const json::value* m = obj.if_contains(name);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return bad();
    *field = std::string(m->get_string());
  }
  if (a.Listen.empty() || a.Origin.empty()) return bad();
  return a;
}

}  // namespace velmo::datadir
