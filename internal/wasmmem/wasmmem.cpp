/*
 * Starts helper processes and talks to them over pipes, prepares a cache folder, and offers calls
 * that a process applies to itself. RunChild spawns the program, then a single poll loop feeds its
 * input, gathers both outputs and watches for the end of the context; only after that is the child
 * reaped. Exec, LimitMemory and DieWithParent change the calling process, so they belong in the
 * child's code. OpenCache creates and checks the folders before it deletes anything.
 */
#include "wasmmem/wasmmem.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "base/syserr.hpp"
#include "privfs/privfs.hpp"

extern char** environ;

namespace velmo::wasmmem {

namespace fs = std::filesystem;

// The result is a single path component, so joined to a folder it stays inside it: "a/b" becomes
// "a_b". Different names can therefore map to the same folder.
std::string CacheName(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '/' || c == '\\') c = '_';
  if (s.empty() || s == "." || s == "..") s = "default";
  return s;
}

namespace {

// Serializes OpenCache among the threads of this process; it does not hold back other processes.
std::mutex& cacheMu() {
  static std::mutex mu;
  return mu;
}

// The mode as the messages write it: "drwx------", "Lrwxrwxrwx".
std::string modeText(mode_t m) {
  char kind = '-';
  if (S_ISDIR(m)) kind = 'd';
  else if (S_ISLNK(m)) kind = 'L';
  else if (S_ISCHR(m)) kind = 'c';
  else if (S_ISBLK(m)) kind = 'D';
  else if (S_ISFIFO(m)) kind = 'p';
  else if (S_ISSOCK(m)) kind = 'S';
  std::string s(1, kind);
  const char* rwx = "rwxrwxrwx";
  // Walks the nine permission bits from the owner's read bit down: 0750 on a directory gives
  // "drwxr-x---".
  for (int i = 0; i < 9; i++) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

Status checkCacheDir(const fs::path& p) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory is refused as well.
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", p.string(), errno));
  if (!S_ISDIR(st.st_mode))
    return Fail(Errorf("wasmmem: {} isn't a plain directory ({}): compiling in memory", p.string(), modeText(st.st_mode)));
  std::string why;
  // Root may own the folder too. Write permission for group or others is accepted with the sticky
  // bit, as on a /tmp of mode 1777, where users cannot remove or rename each other's entries.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    why = fmt::format("owned by {}", st.st_uid);
  else if (st.st_mode & S_IWOTH && !(st.st_mode & S_ISVTX))
    why = "others may write to it";
  else if (st.st_mode & S_IWGRP && !(st.st_mode & S_ISVTX))
    why = "its group may write to it";
  if (!why.empty())
    return Fail(Errorf("wasmmem: {} isn't a directory only this user can write ({}): compiling in memory", p.string(), why));
  return {};
}

}  // namespace

Result<Cache> OpenCache(const fs::path& dirIn, std::string_view nameIn) {
  std::lock_guard lock(cacheMu());
  std::error_code ec;
  // A relative path such as "cache" has an empty parent, so it is made absolute before the parent
  // is checked.
  fs::path dir = fs::absolute(dirIn, ec);
  if (ec) dir = dirIn;
  std::string name = CacheName(nameIn);
  fs::path folder = dir / name;
  TRY(privfs::MkdirAll(folder));
  // Comes after the creation, because lstat fails on a missing folder, and before the pruning, so
  // that nothing is deleted under a folder that was refused.
  for (const fs::path& p : {dir.parent_path(), dir, folder}) TRY(checkCacheDir(p));
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(PathError("open", dir.string(), ec.value()));
  for (const auto& e : it) {
    if (e.path().filename() == name) continue;
    std::error_code ignored;
    // An entry that cannot be removed stays behind and does not fail the call.
    fs::remove_all(e.path(), ignored);
  }
  return Cache{folder};
}

std::string ChildResult::Status() const {
  if (signal) {
    const char* s = ::strsignal(signal);
    std::string t = s ? s : fmt::format("signal {}", signal);
    // strsignal gives "Killed"; the first letter is lowered so the text reads "signal: killed".
    if (!t.empty()) t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
    return "signal: " + t;
  }
  return fmt::format("exit status {}", exitCode);
}

namespace {

// Owns one descriptor, so early returns close the pipes. Close may be repeated, and the poll loop
// reads fd >= 0 as "still open".
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Status makePipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps the parent's ends out of the children. A child holding a copy of its own
  // input's write end would never see end of file; the copies made by dup2 below do not carry the
  // flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  r.fd = p[0];
  w.fd = p[1];
  return {};
}

}  // namespace

Result<ChildResult> RunChild(const Context& ctx, const std::vector<std::string>& argv, std::string_view input,
                             std::size_t maxOutput) {
  if (argv.empty()) return Fail("wasmmem: no command");
  if (auto e = ctx.Err()) return Fail(*e);
  Fd inR, inW, outR, outW, errR, errW, wakeR, wakeW;
  TRY(makePipe(inR, inW));
  TRY(makePipe(outR, outW));
  TRY(makePipe(errR, errW));
  TRY(makePipe(wakeR, wakeW));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // A blocked signal mask and ignored signals survive exec, so the child is given an empty mask
  // and default handling for these three.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Does no PATH search, so argv[0] must be a path. The error comes back as the return value, not
  // in errno.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(PathError("fork/exec", argv[0], rc));
  // The parent must drop the child's ends, or the outputs would never reach end of file and the
  // loop would not finish. The input end is then made non-blocking, since a blocked write could
  // deadlock with a child that is waiting for its output to be read.
  inR.Close();
  outW.Close();
  errW.Close();
  ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);

  ChildResult res;
  bool killed = false;
  auto kill = [&] {
    // The child is not reaped until after the loop, so its pid cannot have passed to another
    // process.
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  {
    int wfd = wakeW.fd;
    // Runs on the thread that ends the context, or at once if it has already ended, and wakes the
    // poll with one byte. The block makes its destructor finish before the pipe is closed.
    std::stop_callback onStop(ctx.StopToken(), [wfd] {
      char c = 1;
      (void)!::write(wfd, &c, 1);
    });
    std::size_t sent = 0;
    if (input.empty()) inW.Close();
    // Runs until both outputs reach end of file, so what the child wrote before being killed is
    // still collected.
    while (outR.fd >= 0 || errR.fd >= 0) {
      pollfd pf[4];
      int n = 0;
      // Closed pipes are left out of the poll, so positions vary between rounds; -1 means not
      // polled this time. The wake pipe is always at 0.
      int iIn = -1, iOut = -1, iErr = -1;
      pf[n] = {wakeR.fd, POLLIN, 0}, n++;
      if (inW.fd >= 0) pf[n] = {inW.fd, POLLOUT, 0}, iIn = n++;
      if (outR.fd >= 0) pf[n] = {outR.fd, POLLIN, 0}, iOut = n++;
      if (errR.fd >= 0) pf[n] = {errR.fd, POLLIN, 0}, iErr = n++;
      if (::poll(pf, nfds_t(n), -1) < 0) {
        if (errno == EINTR) continue;
        kill();
        break;
      }
      if (pf[0].revents) {
        kill();
        char drain[16];
        (void)!::read(wakeR.fd, drain, sizeof drain);
      }
      if (iIn >= 0 && pf[iIn].revents) {
        ssize_t w = ::write(inW.fd, input.data() + sent, std::min<std::size_t>(input.size() - sent, 1 << 16));
        if (w > 0) sent += std::size_t(w);
        // EAGAIN and EINTR wait for the next round. Closing after the last byte is what tells the
        // child that its input is complete.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size() || (pf[iIn].revents & (POLLERR | POLLHUP)))
          inW.Close();
      }
      auto drain = [&](int idx, Fd& fd, std::string& into) {
        if (idx < 0 || !pf[idx].revents) return;
        char buf[1 << 16];
        ssize_t r = ::read(fd.fd, buf, sizeof buf);
        if (r > 0) {
          into.append(buf, std::size_t(r));
          // Checked after appending, so the text can end up longer than maxOutput; the loop then
          // goes on to end of file.
          if (into.size() > maxOutput) kill();
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.Close();
        }
      };
      drain(iOut, outR, res.out);
      drain(iErr, errR, res.err);
    }
  }
  inW.Close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Also set when the output grew too large or poll failed, so it does not by itself mean that the
  // context ended.
  res.killed = killed;
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

fs::path SelfExe() {
  std::error_code ec;
  // If the link cannot be read, the link's own path is returned, which can still be executed.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("/proc/self/exe") : p;
}

fs::path EnginesExe() { return SelfExe().parent_path() / kEnginesProgram; }
fs::path OCRExe() { return SelfExe().parent_path() / kOCRProgram; }

Status Exec(const fs::path& exe, std::span<const std::string> args) {
  // execv wants writable char pointers, so the path is copied; the arguments are only borrowed
  // until the call.
  std::string path = exe.string();
  std::vector<char*> argv{path.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return Fail(Errorf("starting {}: {}", path, std::strerror(errno)));
}

Status LimitMemory(std::uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return {};
#else
  // The program's text, libraries, stacks and allocator arenas come on top
  // of what the engine itself may use.
  constexpr std::uint64_t kBaseline = 512ull << 20;
  // Sets the soft and the hard limit, so an unprivileged process cannot raise it again. A request
  // of 1 GiB gives a limit of 1.5 GiB.
  rlimit rl{rlim_t(bytes + kBaseline), rlim_t(bytes + kBaseline)};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) return Fail(SysError("setrlimit", errno));
  return {};
#endif
}

void DieWithParent() {
  // The parent is read before the death signal is armed and again after it. If it ended in
  // between, no signal would come, but the changed pid reveals it and the process exits.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(2);
}

}  // namespace velmo::wasmmem
