#include "http/body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/syserr.hpp"

namespace velmo::http::detail {

namespace {

// An anonymous file in `dir`: it has no name, so it goes when its descriptor
// closes, however the process ends.
Result<int> AnonymousFile(std::string dir) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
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

// A gathered body as the handler reads it.
class GatheredBody : public Body {
 public:
  GatheredBody(BodyMemory& mem, std::string held, int fd, std::size_t size, std::optional<Error> err)
      : mem_(mem), held_(std::move(held)), fd_(fd), size_(size), err_(std::move(err)) {}
  ~GatheredBody() override {
    mem_.used.fetch_sub(held_.size(), std::memory_order_relaxed);
    if (fd_ >= 0) ::close(fd_);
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

 private:
  BodyMemory& mem_;
  std::string held_;
  int fd_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::optional<Error> err_;
};

}  // namespace

BodyStore::~BodyStore() {
  mem_.used.fetch_sub(held_.size(), std::memory_order_relaxed);
  if (fd_ >= 0) ::close(fd_);
}

Status BodyStore::Append(std::string_view data) {
  if (data.empty()) return {};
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
  TRY(WriteAll(fd_, data));
  size_ += data.size();
  return {};
}

// Moves what is held to a spool file, which takes everything after it.
Status BodyStore::Spool() {
  fd_ = TRY(AnonymousFile(mem_.spool_dir));
  TRY(WriteAll(fd_, held_));
  mem_.used.fetch_sub(held_.size(), std::memory_order_relaxed);
  held_.clear();
  held_.shrink_to_fit();
  return {};
}

std::shared_ptr<Body> BodyStore::Open(std::optional<Error> err) {
  auto body = std::make_shared<GatheredBody>(mem_, std::move(held_), std::exchange(fd_, -1), size_, std::move(err));
  held_.clear();
  size_ = 0;
  return body;
}

Result<std::size_t> PendingBody::Read(std::span<char>) {
  return Fail(Error::New("http: the request body is read only once the request is admitted"));
}

}  // namespace velmo::http::detail
