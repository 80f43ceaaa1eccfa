#include "desktop/sidecar.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/syserr.hpp"

extern char** environ;

namespace velmo::desktop {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- shared parts

void ExitState::Set(ExitReport r) {
  {
    std::lock_guard lock(mu_);
    if (report_) return;
    report_ = std::move(r);
  }
  cv_.notify_all();
}

std::optional<ExitReport> ExitState::Get() const {
  std::lock_guard lock(mu_);
  return report_;
}

std::optional<ExitReport> ExitState::Wait(const Context& ctx, std::optional<SteadyTime> until) const {
  std::unique_lock lock(mu_);
  // Short slices, so that the end of `ctx` is seen too.
  while (!report_ && !ctx.Done()) {
    auto next = std::chrono::steady_clock::now() + 50ms;
    if (until && *until <= std::chrono::steady_clock::now()) break;
    cv_.wait_until(lock, until ? std::min(next, *until) : next);
  }
  return report_;
}

void KillRequest::Send() {
  if (sent_ || fd_ < 0) return;
  sent_ = true;
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
  // The watcher owns the descriptor and closes it.
}

namespace {

// A one-time completion that waiters can wait for.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Done() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

// The standard-output reader hands the first announced origin over once.
struct Listening {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> origin;
  bool closed = false;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Invalid UTF-8 replaced by U+FFFD, so that an odd byte never stops the
// reading of a stream (the server would block on a full pipe).
std::string RepairUTF8(std::string s) {
  if (ValidUTF8(s)) return s;
  return PathText(fs::path(std::move(s)));
}

void ReadServerOutput(int fd, std::shared_ptr<Listening> listening, std::shared_ptr<RecentLines> recent,
                      std::shared_ptr<ErrorTail> tail, std::shared_ptr<Latch> done) {
  std::string buf;
  char chunk[16384];
  auto handle = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = RepairUTF8(std::move(line));
    std::string echo = line + "\n";
    (void)!::write(STDERR_FILENO, echo.data(), echo.size());
    if (listening) {
      if (auto o = ParseListeningLine(line)) {
        {
          std::lock_guard lock(listening->mu);
          listening->origin = std::move(*o);
        }
        listening->cv.notify_all();
        listening.reset();
      }
    }
    if (tail) tail->Append(line);
    recent->Push(std::move(line));
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, std::size_t(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      handle(buf.substr(start, nl - start));
    buf.erase(0, start);
  }
  if (!buf.empty()) handle(std::move(buf));
  ::close(fd);
  if (listening) {
    {
      std::lock_guard lock(listening->mu);
      listening->closed = true;
    }
    listening->cv.notify_all();
  }
  done->Done();
}

// Runs every spawn on one thread that lives as long as the process: the
// parent-death signal follows the thread that made the child, not the
// process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs to the end
    return *s;
  }
  template <class Fn>
  auto Run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

int PidFd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the server to end, kills what is left of its process group,
// then reaps it; gives its wait status, or -1 with errno. The group is
// killed while the server is still a zombie, so its process ID, which
// names the group, can't have been taken by another process meanwhile.
int EndWithGroup(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : status;
}

// The system's description of an errno and its code, as the messages
// quote it: "No such file or directory (os error 2)".
std::string OsError(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

struct Watched {
  pid_t pid;
  int pidfd;
  int killfd;
  std::shared_ptr<Latch> stderrDone;
  std::shared_ptr<ErrorTail> tail;
  std::shared_ptr<RecentLines> recent;
  std::shared_ptr<ExitState> exit;
  std::shared_ptr<std::atomic<bool>> stopExpected, inUse;
  ServerStopHandler onStop;
};

void WatchServer(Watched w) {
  std::optional<std::string> exitMessage;
  pollfd fds[2] = {{w.pidfd, POLLIN, 0}, {w.killfd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const bool ended = fds[0].revents != 0;
  if (!ended) ::kill(w.pid, SIGKILL);
  // The rest of the server's process group goes with it, so that no helper
  // keeps its output open.
  const int status = EndWithGroup(w.pid);
  if (ended) exitMessage = status < 0 ? fmt::format("unknown ({})", std::strerror(errno)) : ExitMessage(status);
  ::close(w.pidfd);
  ::close(w.killfd);
  w.stderrDone->Wait();
  ExitReport report = ClassifyServerOutput(w.recent->Text());
  FailureKind kind = report.kind;
  w.exit->Set(std::move(report));
  if (exitMessage && w.inUse->load() && !w.stopExpected->load()) {
    std::string tail = w.tail->Copy();
    std::string line = fmt::format("velmo-desktop: the server stopped: {} ({})\n", FailureName(kind), *exitMessage);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (w.onStop)
      std::thread([fn = std::move(w.onStop), kind, tail = std::move(tail), msg = std::move(*exitMessage)]() mutable {
        fn(kind, std::move(tail), std::move(msg));
      }).detach();
  }
}

}  // namespace

struct ChildAccess {
  static void Set(ServerChild& c, int input, int killfd) {
    c.input_ = input;
    c.kill_ = std::make_unique<KillRequest>(killfd);
  }
};

ServerChild::ServerChild(ServerChild&& o) noexcept { *this = std::move(o); }

ServerChild& ServerChild::operator=(ServerChild&& o) noexcept {
  if (this == &o) return *this;
  CloseFd(input_);
  kill_.reset();
  origin = std::move(o.origin);
  data_folder = std::move(o.data_folder);
  backup_folder = std::move(o.backup_folder);
  secret = std::move(o.secret);
  port = o.port;
  pid = o.pid;
  exit = o.exit;
  stop_expected = o.stop_expected;
  in_use = o.in_use;
  recent = o.recent;
  input_ = std::exchange(o.input_, -1);
  kill_ = std::move(o.kill_);
  return *this;
}

ServerChild::~ServerChild() {
  CloseFd(input_);
  kill_.reset();
}

void ServerChild::CloseInput() { CloseFd(input_); }

void ServerChild::Kill() {
  if (kill_) kill_->Send();
}

// ---------------------------------------------------------------- helpers

std::string ExitMessage(int st) {
  if (WIFEXITED(st)) {
    auto code = std::uint32_t(WEXITSTATUS(st));
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
  }
  if (WIFSIGNALED(st)) return fmt::format("signal: {} ({})", WTERMSIG(st), ::strsignal(WTERMSIG(st)));
  return fmt::format("status: {}", st);
}

Result<std::string> NewSecret() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("the OS's random source: {}", SysError("getrandom", errno)));
    got += std::size_t(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

std::vector<std::string> ServerArguments(const StartOptions& opt) {
  std::string addr = fmt::format("127.0.0.1:{}", opt.port);
  std::vector<std::string> a = {"run",
                                "--listen",
                                addr,
                                "--origin",
                                "http://" + addr,
                                "--update-checks=off",
                                "--desktop-secret-stdin",
                                "--exit-with-stdin",
                                "--data",
                                opt.data_folder.native()};
  if (opt.backup_folder) {
    a.push_back("--backup-dir");
    a.push_back(opt.backup_folder->native());
  }
  return a;
}

std::vector<std::string> ServerEnvironment(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    std::string_view v(*e);
    std::string_view name = v.substr(0, v.find('='));
    if (name.starts_with("VELMO_") || name == "WORKTREE_SLUG") continue;
    out.emplace_back(v);
  }
  return out;
}

bool IsLauncherCall(int argc, char** argv) { return argc >= 4 && argv[1] == kLauncherFlag; }

void RunLauncher(int argc, char** argv) {
  // The parent-death signal survives the exec: the server is killed when
  // the thread that started it (the shell's spawner, which lives as long
  // as the shell) goes, even when the shell is killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != argv[2]) ::_exit(1);  // the shell is already gone
  std::vector<char*> args(argv + 3, argv + argc);
  args.push_back(nullptr);
  // The report pipe closes with a successful exec, which is how the shell
  // tells the server's start from a program the system refused to run.
  bool reporting = ::fcntl(kLaunchReportFd, F_SETFD, FD_CLOEXEC) == 0;
  ::execv(argv[3], args.data());
  int err = errno;
  if (!reporting || ::write(kLaunchReportFd, &err, sizeof err) != ssize_t(sizeof err)) {
    std::string line = fmt::format("velmo-desktop: starting {}: {}\n", argv[3], OsError(err));
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  ::_exit(127);
}

// ---------------------------------------------------------------- start

std::expected<ServerChild, StartFailure> StartServer(const Context& ctx, const StartOptions& opt) {
  using Failure = std::unexpected<StartFailure>;
  const std::string program = opt.program.native();
  auto secret = NewSecret();
  if (!secret) return Failure({FailureKind::Other, secret.error().Text()});

  // The server's three streams, and the launcher's report of a refused exec.
  int pipes[4][2];
  for (int i = 0; i < 4; ++i)
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      int e = errno;
      for (int k = 0; k < i; ++k) ::close(pipes[k][0]), ::close(pipes[k][1]);
      return Failure({FailureKind::Other, fmt::format("starting {}: {}", program, OsError(e))});
    }
  auto& in = pipes[0];
  auto& out = pipes[1];
  auto& err = pipes[2];
  auto& report = pipes[3];

  std::vector<std::string> argStore = {opt.launcher.native(), std::string(kLauncherFlag),
                                       std::to_string(::getpid()), program};
  for (auto& a : ServerArguments(opt)) argStore.push_back(std::move(a));
  std::vector<std::string> envStore = ServerEnvironment(environ);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = Spawner::Get().Run([&]() -> int {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, report[1], kLaunchReportFd);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int r = ::posix_spawn(&pid, opt.launcher.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return r;
  });
  ::close(in[0]), ::close(out[1]), ::close(err[1]), ::close(report[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]), ::close(report[0]);
    return Failure({FailureKind::Other, fmt::format("starting {}: {}", program, OsError(rc))});
  }
  // The launcher's report: nothing (the pipe closed with the exec) or the
  // errno of the exec the system refused.
  int refused = 0;
  std::size_t got = 0;
  while (got < sizeof refused) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&refused) + got, sizeof refused - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(report[0]);
  if (got == sizeof refused) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Not found, or not allowed: a folder, a file without the right to run
    // it, a script whose interpreter is missing.
    if (refused == ENOENT || refused == ENOTDIR || refused == EACCES || refused == EPERM)
      return Failure({FailureKind::BinaryMissing, fmt::format("{}: {}", program, OsError(refused))});
    return Failure({FailureKind::Other, fmt::format("starting {}: {}", program, OsError(refused))});
  }
  int input = in[1];
  int pidfd = PidFd(pid);
  auto reap = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
  };

  // The secret and a line feed; the input stays open.
  std::string line = *secret + "\n";
  // A server that is already gone must not end the shell with SIGPIPE: a
  // failed write is ignored and the start ends by the server's exit.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  (void)!::write(input, line.data(), line.size());

  auto recent = std::make_shared<RecentLines>();
  auto tail = std::make_shared<ErrorTail>();
  auto listening = std::make_shared<Listening>();
  auto outDone = std::make_shared<Latch>(), errDone = std::make_shared<Latch>();
  std::thread(ReadServerOutput, out[0], listening, recent, nullptr, outDone).detach();
  std::thread(ReadServerOutput, err[0], nullptr, recent, tail, errDone).detach();

  enum { Listened, Closed, Exited, Late, Quit } outcome;
  auto deadline = std::chrono::steady_clock::now() + opt.ready_within;
  for (;;) {
    {
      std::unique_lock lock(listening->mu);
      listening->cv.wait_for(lock, 20ms, [&] { return listening->origin || listening->closed; });
      if (listening->origin) {
        outcome = Listened;
        break;
      }
      if (listening->closed) {
        outcome = Closed;
        break;
      }
    }
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd >= 0 && ::poll(&p, 1, 0) > 0) {
      outcome = Exited;
      break;
    }
    if (ctx.Done()) {
      outcome = Quit;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome = Late;
      break;
    }
  }

  if (outcome == Listened) {
    int killfd = ::eventfd(0, EFD_CLOEXEC);
    ServerChild child;
    child.origin = fmt::format("http://127.0.0.1:{}", opt.port);
    child.port = opt.port;
    child.data_folder = opt.data_folder;
    child.backup_folder = opt.backup_folder;
    child.secret = *secret;
    child.pid = pid;
    child.recent = recent;
    ChildAccess::Set(child, input, killfd);
    std::thread(WatchServer, Watched{pid, pidfd, killfd, errDone, tail, recent, child.exit, child.stop_expected,
                                     child.in_use, opt.on_stop})
        .detach();
    return child;
  }

  ::close(input);
  StartFailure f;
  switch (outcome) {
    case Closed:
      EndWithGroup(pid);
      if (pidfd >= 0) ::close(pidfd);
      errDone->Wait();
      break;
    case Exited:
      EndWithGroup(pid);
      if (pidfd >= 0) ::close(pidfd);
      outDone->Wait();
      errDone->Wait();
      break;
    case Late:
      reap();
      return Failure({FailureKind::Other, fmt::format("the server didn't start within {}\n{}",
                                                      opt.ready_within.count() % 1000
                                                          ? fmt::format("{}ms", opt.ready_within.count())
                                                          : fmt::format("{}s", opt.ready_within.count() / 1000),
                                                      recent->Text())});
    case Quit:
      reap();
      return Failure({FailureKind::Other, "the app is quitting"});
    default: break;
  }
  ExitReport r = ClassifyServerOutput(recent->Text());
  return Failure({r.kind, std::move(r.text)});
}

// ---------------------------------------------------------------- stopping

void WaitForServer(ServerChild child, std::chrono::milliseconds grace) {
  child.stop_expected->store(true);
  child.CloseInput();
  if (!child.exit->Wait(Context::Background(), std::chrono::steady_clock::now() + grace)) {
    child.Kill();
    child.exit->Wait(Context::Background(), std::nullopt);
  }
}

ExitReport ExplainServerFailure(const ServerChild& child, std::string message, std::chrono::milliseconds within) {
  if (auto r = child.exit->Wait(Context::Background(), std::chrono::steady_clock::now() + within)) return *r;
  return ExitReport{message + "\n" + child.recent->Text(), FailureKind::Other};
}

// ---------------------------------------------------------------- ports

namespace {

// A listener on 127.0.0.1 at `port` (0: one the system picks), or the errno.
// A given port is bound as the server binds its own (SO_REUSEADDR): the
// connections of a server that has just ended linger in TIME_WAIT on its
// port, which keeps neither the server nor this probe from binding it;
// only a listener of another program does.
std::expected<int, int> Listener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  int on = 1;
  if (port != 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

}  // namespace

Result<std::uint16_t> PickServerPort(std::optional<std::uint16_t> preferred, std::vector<std::uint16_t> avoid) {
  if (preferred && *preferred != 0) {
    if (auto fd = Listener(*preferred)) {
      ::close(*fd);
      return *preferred;
    }
  }
  std::vector<int> held;
  auto closeAll = [&] {
    for (int fd : held) ::close(fd);
  };
  for (;;) {
    auto fd = Listener(0);
    if (!fd) {
      closeAll();
      return Fail(SysError("listen tcp 127.0.0.1:0", fd.error()));
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      int e = errno;
      ::close(*fd);
      closeAll();
      return Fail(SysError("getsockname", e));
    }
    std::uint16_t port = ntohs(a.sin_port);
    if (std::find(avoid.begin(), avoid.end(), port) == avoid.end()) {
      ::close(*fd);
      closeAll();
      return port;
    }
    held.push_back(*fd);  // held open, so the system cannot hand it out again
  }
}

Result<std::uint16_t> PortForDataFolder(Prefs& prefs, const fs::path& folder, bool newPortWanted) {
  std::string key = PathText(folder);
  std::optional<std::uint16_t> preferred;
  auto own = prefs.ports.find(key);
  if (!newPortWanted && own != prefs.ports.end()) preferred = own->second;
  std::vector<std::uint16_t> avoid;
  for (const auto& [k, v] : prefs.ports)
    if (k != key) avoid.push_back(v);
  std::uint16_t port = TRY(PickServerPort(preferred, avoid));
  if (newPortWanted && own != prefs.ports.end() && own->second == port) {
    avoid.push_back(port);
    port = TRY(PickServerPort(std::nullopt, avoid));
  }
  prefs.ports[key] = port;
  return port;
}

}  // namespace velmo::desktop
