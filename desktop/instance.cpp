/*
 * Settles by a file lock which process runs for a shell home, and lets later starts pass it their
 * folder and arguments over a Unix socket. Acquire tries the lock: the loser goes through Send and
 * gets no Instance, the winner replaces the socket and keeps both descriptors. Take then accepts
 * one connection, reads until the sender closes its writing side and answers with one byte. Both
 * sides compute the socket's path from the two folders given to Acquire, so these must match
 * between starts.
 */
#include "desktop/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRequest = 1 << 16;

bool Address(const fs::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The path needs room for its ending NUL: of Linux's 108 bytes it may fill 107.
  if (p.native().size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, p.c_str(), p.native().size());
  return true;
}

// NUL-separated: the folder, then each argument.
std::string EncodeHandOver(const HandOver& h) {
  std::string out = h.folder;
  out += '\0';
  for (const auto& a : h.args) out += a + '\0';
  return out;
}

// Takes a fixed end, so that retries after EINTR and several calls in a row share one time limit.
// An error or hang-up also gives true; the send or recv that follows meets it.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point end) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void Send(const fs::path& socket, const HandOver& request, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  sockaddr_un a;
  if (!Address(socket, a)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  std::string msg = EncodeHandOver(request);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS || errno == EAGAIN) {
    std::size_t sent = 0;
    while (sent < msg.size() && WaitFor(fd, POLLOUT, end)) {
      ssize_t n = ::send(fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    // Take reads until recv returns 0, so closing the writing side marks the message's end;
    // without it Take would wait out its two seconds.
    if (sent == msg.size()) {
      ::shutdown(fd, SHUT_WR);
      char ack;
      if (WaitFor(fd, POLLIN, end)) (void)::recv(fd, &ack, 1, 0);
    }
  }
  ::close(fd);
}

}  // namespace

fs::path RuntimeFolder(const fs::path& home) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run == '/') return run;
  return home;
}

std::optional<Instance> Instance::Acquire(const fs::path& home, const fs::path& runtime, const HandOver& request,
                                          std::chrono::milliseconds wait) {
  std::error_code ec;
  fs::create_directories(home, ec);
  // One socket per shell home, so that shells of other homes (tests) keep theirs.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : home.native()) h = (h ^ c) * 16777619u;
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08x", h);
  fs::path socket = runtime / ("velmo-desktop-" + std::string(tag) + ".sock");
  int lock = ::open((home / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without a lock file (an unwritable home) the shell runs unguarded
  // rather than not at all.
  if (lock < 0) return Instance(-1, -1, {});
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(lock, F_OFD_SETLK, &fl) != 0) {
    ::close(lock);
    Send(socket, request, wait);
    return std::nullopt;
  }
  // The lock is ours: a socket left by a shell that died is stale.
  ::unlink(socket.c_str());
  sockaddr_un a;
  // Stays -1 when the path is too long or the socket can't be set up: the shell still runs under
  // its lock, but Take returns none.
  int listen = -1;
  if (Address(socket, a)) {
    listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mode_t old = ::umask(0077);
    if (listen >= 0 && (::bind(listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen, 8) != 0)) {
      ::close(listen);
      listen = -1;
    }
    ::umask(old);
  }
  return Instance(lock, listen, socket);
}

Instance::Instance(Instance&& o) noexcept : lock_(o.lock_), listen_(o.listen_), socket_(std::move(o.socket_)) {
  // Otherwise the moved-from object's destructor would close the lock and remove the socket file
  // in use.
  o.lock_ = o.listen_ = -1;
}

Instance::~Instance() {
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(socket_.c_str());
  }
  // Released last: were the lock free before the unlink above, that could remove the socket file
  // of a new start.
  if (lock_ >= 0) ::close(lock_);
}

std::optional<HandOver> Instance::Take() {
  if (listen_ < 0) return std::nullopt;
  int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  // Only this account's processes may hand over.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(c);
    return std::nullopt;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string msg;
  char buf[4096];
  while (msg.size() <= kMaxRequest && WaitFor(c, POLLIN, end)) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    msg.append(buf, std::size_t(n));
  }
  (void)::send(c, "k", 1, MSG_NOSIGNAL);
  ::close(c);
  if (msg.empty() || msg.size() > kMaxRequest || msg.back() != '\0') return std::nullopt;
  HandOver h;
  // The last byte is NUL, so each find succeeds. "/work\0a\0\0" (9 bytes) gives start 5, then "a"
  // from 6 to 7, then an empty argument at 8; i = 9 ends the loop.
  std::size_t start = msg.find('\0');
  h.folder = msg.substr(0, start);
  for (std::size_t i = start + 1; i < msg.size();) {
    std::size_t e = msg.find('\0', i);
    h.args.push_back(msg.substr(i, e - i));
    i = e + 1;
  }
  return h;
}

}  // namespace velmo::desktop
