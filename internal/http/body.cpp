#include "http/body.hpp"

#include "http/server.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/syserr.hpp"

namespace velmo::http::detail {

namespace {

std::string SpoolFolder(std::string dir) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  return dir;
}

// An anonymous file in `dir`: it has no name, so it goes when its descriptor
// closes, however the process ends.
Result<int> AnonymousFile(std::string dir) {
  dir = SpoolFolder(std::move(dir));
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(PathError("open", dir, errno));
  // A file system without unnamed files: a named one, unlinked at once.
  std::string tmpl = dir + "/.velmo-body-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  ::unlink(tmpl.c_str());
  return fd;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write request body", errno));
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

// What a body holds of the spool's room, given back when it goes.
struct SpoolShare {
  BodyMemory* mem = nullptr;
  std::uint64_t taken = 0, written = 0;
  bool anonymous = true;
  void Release() {
    if (!mem) return;
    mem->written.fetch_sub(std::exchange(written, 0), std::memory_order_relaxed);
    mem->Give(std::exchange(taken, 0), anonymous);
  }
};

// A gathered body as the handler reads it.
class GatheredBody : public Body {
 public:
  GatheredBody(BodyMemory& mem, std::string held, int fd, std::size_t size, SpoolShare share,
               std::optional<Error> err)
      : mem_(mem), held_(std::move(held)), fd_(fd), size_(size), share_(share), err_(std::move(err)) {}
  ~GatheredBody() override {
    mem_.used.fetch_sub(held_.size(), std::memory_order_relaxed);
    if (fd_ >= 0) ::close(fd_);
    share_.Release();
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    if (at_ == size_) {
      if (err_) return Fail(*err_);
      return std::size_t{0};
    }
    std::size_t n = std::min(buf.size(), size_ - at_);
    if (fd_ < 0) {
      std::memcpy(buf.data(), held_.data() + at_, n);
    } else {
      ssize_t got = ::pread(fd_, buf.data(), n, off_t(at_));
      if (got < 0) return Fail(SysError("read request body", errno));
      if (got == 0) return Fail(ErrUnexpectedEOF());  // the spool file was cut short under us
      n = std::size_t(got);
    }
    at_ += n;
    return n;
  }
  const std::optional<Error>& failure() const { return err_; }

 private:
  BodyMemory& mem_;
  std::string held_;
  int fd_;
  std::size_t size_;
  std::size_t at_ = 0;
  SpoolShare share_;
  std::optional<Error> err_;
};

// Room is taken in steps of at least this much as a body of unknown size
// grows, so that the free space is not looked up for every piece.
constexpr std::uint64_t kRoomStep = 256 * 1024;

}  // namespace

bool BodyMemory::Take(std::uint64_t n, bool anon) {
  if (n == 0) return true;
  std::uint64_t all = spool.fetch_add(n, std::memory_order_relaxed) + n;
  bool room = all <= spool_budget;
  if (anon) room = anonymous.fetch_add(n, std::memory_order_relaxed) + n <= anonymous_budget && room;
  if (room && spool_floor > 0) {
    // What is taken and not yet written will come out of the free space.
    struct statvfs fs{};
    if (::statvfs(SpoolFolder(spool_dir).c_str(), &fs) == 0) {
      std::uint64_t free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
      std::uint64_t due = all - std::min(all, written.load(std::memory_order_relaxed));
      room = free >= spool_floor && free - spool_floor >= due;
    }
  }
  if (!room) Give(n, anon);
  return room;
}

void BodyMemory::Give(std::uint64_t n, bool anon) {
  if (n == 0) return;
  spool.fetch_sub(n, std::memory_order_relaxed);
  if (anon) anonymous.fetch_sub(n, std::memory_order_relaxed);
}

BodyStore::~BodyStore() {
  mem_.used.fetch_sub(held_.size(), std::memory_order_relaxed);
  if (fd_ >= 0) ::close(fd_);
  SpoolShare{&mem_, taken_, written_, anonymous_}.Release();
}

Status BodyStore::Append(std::string_view data) {
  if (data.empty()) return {};
  if (full_) return Fail(ErrNoRoom());
  if (fd_ < 0) {
    std::size_t after = held_.size() + data.size();
    bool fits = after <= kInMemory &&
                mem_.used.fetch_add(data.size(), std::memory_order_relaxed) + data.size() <= mem_.budget;
    if (fits) {
      held_.append(data);
      size_ += data.size();
      return {};
    }
    if (after <= kInMemory) mem_.used.fetch_sub(data.size(), std::memory_order_relaxed);
    TRY(Spool());
  }
  TRY(Write(data));
  size_ += data.size();
  return {};
}

// Writes to the spool file within the room taken, taking more first when
// the body outgrows it.
Status BodyStore::Write(std::string_view data) {
  std::uint64_t need = written_ + data.size();
  if (need > taken_) {
    std::uint64_t more = std::max(need - taken_, kRoomStep);
    if (!mem_.Take(more, anonymous_)) {
      full_ = true;
      return Fail(ErrNoRoom());
    }
    taken_ += more;
  }
  auto st = WriteAll(fd_, data);
  if (!st) {
    int e = ErrnoOf(st.error());
    if (e == ENOSPC || e == EDQUOT) {
      full_ = true;
      return Fail(Errorf("{}: {}", ErrNoRoom(), st.error()));
    }
    return st;
  }
  written_ += data.size();
  mem_.written.fetch_add(data.size(), std::memory_order_relaxed);
  return {};
}

bool BodyStore::Reserve(std::uint64_t total, bool anonymous) {
  if (anonymous_ && !anonymous) {
    mem_.anonymous.fetch_sub(taken_, std::memory_order_relaxed);
    anonymous_ = false;
  }
  if (full_) return false;
  // A body that stays in memory needs no room; one that moves to a file for
  // want of memory takes its room as it is written.
  bool to_file = fd_ >= 0 || total > kInMemory;
  if (!to_file || total <= taken_) return true;
  if (!mem_.Take(total - taken_, anonymous_)) {
    full_ = true;
    mem_.refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  taken_ = total;
  return true;
}

// Moves what is held to a spool file, which takes everything after it.
Status BodyStore::Spool() {
  if (descriptor && !descriptor()) {
    full_ = true;
    return Fail(ErrNoRoom());
  }
  fd_ = TRY(AnonymousFile(mem_.spool_dir));
  TRY(Write(held_));
  mem_.used.fetch_sub(held_.size(), std::memory_order_relaxed);
  held_.clear();
  held_.shrink_to_fit();
  return {};
}

std::shared_ptr<Body> BodyStore::Open(std::optional<Error> err) {
  SpoolShare share{&mem_, std::exchange(taken_, 0), std::exchange(written_, 0), anonymous_};
  auto body = std::make_shared<GatheredBody>(mem_, std::move(held_), std::exchange(fd_, -1), size_, share,
                                             std::move(err));
  held_.clear();
  size_ = 0;
  return body;
}

Result<std::size_t> PendingBody::Read(std::span<char>) {
  return Fail(Error::New("http: the request body is read only once the request is admitted"));
}

}  // namespace velmo::http::detail

namespace velmo::http {

const Error& ErrNoRoom() {
  static const Error& e = *new Error(Error::New("http: no room for the request body"));
  return e;
}

Status MarkAuthenticated(ResponseWriter& w) {
  for (ResponseWriter* at = &w; at; at = at->Unwrap())
    if (auto* control = dynamic_cast<detail::AdmissionControl*>(at)) {
      control->MarkAuthenticated();
      return {};
    }
  return Fail(ErrNotSupported());
}

std::optional<Error> BodyFailure(const Body& body) {
  if (auto* gathered = dynamic_cast<const detail::GatheredBody*>(&body)) return gathered->failure();
  return std::nullopt;
}

}  // namespace velmo::http
