/*
 * Replaces installed programs with new ones so that a failure leaves the old program in place or
 * says where it went, and runs other programs for the update. A new program is written to a
 * temporary file in the target's own folder, flushed, and renamed over the target after the old
 * one was kept as "<program>.previous". That order matters: until the last rename the target still
 * holds the old program. Rollback renames the kept copy back. RunProgram is separate from the swap
 * and serves RestartService, which talks to systemd through it.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/syserr.hpp"

namespace velmo::update {

namespace fs = std::filesystem;

namespace {

// Shared by the real temporary files and the trial file of CheckSwappable; the leading dot hides
// them from a plain listing.
constexpr std::string_view kTempPrefix = ".velmo-update-";

// A new temporary file in `folder`; its path and descriptor.
Result<std::pair<std::string, int>> tempIn(const std::string& folder) {
  // mkostemp writes the name it chose over the X's in place, so `name` holds the real path
  // afterwards. The file is made in the target's folder because rename can't cross file systems.
  std::string name = (fs::path(folder) / (std::string(kTempPrefix) + "XXXXXX")).string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", name, errno));
  return std::pair{name, fd};
}

// "/usr/bin/velmo" gives "/usr/bin"; a bare "velmo" has no parent path and gives ".", which open
// and mkostemp can use.
std::string folderOf(const std::string& program) {
  std::string dir = fs::path(program).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A rename changes the folder, not the file, so the folder needs its own fsync to survive a power
// cut. Errors are dropped: by then the swap has taken effect.
void syncDir(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// write may take fewer bytes than asked, so the rest is offered again until none is left; a call
// interrupted by a signal is repeated. `path` serves the error text only, and `fd` stays open for
// the caller.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

// Gives `source` a second name, `dest`, without moving it, so the program stays runnable
// throughout. The work goes through "<dest>.tmp" and a rename, so an older `dest` is replaced in
// one step and stays usable until then.
Status keep(const std::string& source, const std::string& dest) {
  // link refuses a name that exists, so a leftover from an earlier run is removed first.
  std::string tmp = dest + ".tmp";
  ::unlink(tmp.c_str());
  // A hard link needs no copying. Where it fails, for instance on a file system without hard
  // links, the bytes are copied instead.
  if (::link(source.c_str(), tmp.c_str()) != 0) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return Fail(PathError("stat", source, errno));
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(PathError("open", source, errno));
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
      int e = errno;
      ::close(in);
      return Fail(PathError("open", tmp, e));
    }
    char buf[1 << 16];
    Status copied;
    // Ends at the end of the file, at a read error, or when writeAll failed and `copied` turned
    // false.
    while (copied) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) copied = Fail(PathError("read", source, errno));
      if (n <= 0) break;
      copied = writeAll(out, std::string_view(buf, std::size_t(n)), tmp);
    }
    ::close(in);
    // close can report a write that failed late, so its result counts, but it doesn't replace an
    // earlier error.
    if (::close(out) != 0 && copied) copied = Fail(PathError("close", tmp, errno));
    if (!copied) return copied;
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return Fail(PathError("rename", tmp, errno));
  return {};
}

// The casts are needed because isspace is undefined for a negative char, which bytes above 127 can
// be.
std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Digits alone: from_chars would also take a leading "-", so the characters are checked first.
// "12" gives 12; "", "-1" and a number too big for 64 bits give none.
std::optional<std::int64_t> digits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Links are resolved so that a later rename replaces the program itself and not a link to it. Once
// the running file is deleted, Linux adds " (deleted)" to the link's text, and canonical fails on
// it.
Result<std::string> Executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(PathError("readlink", "/proc/self/exe", ec.value()));
  fs::path real = fs::canonical(p, ec);
  if (ec) return Fail(PathError("realpath", p.string(), ec.value()));
  return real.string();
}

// Tries the folder by making and removing a file there. Replacing a program by rename needs write
// access to its folder, not to the file, so the file's own permissions would tell nothing.
Status CheckSwappable(const std::string& program) {
  fs::path dir = fs::path(folderOf(program));
  // A relative path is made absolute, since the walk below would otherwise end before reaching the
  // outer folders.
  if (dir.is_relative()) dir = fs::absolute(dir);
  // For "/A/Velmo.app/Contents/MacOS" the walk passes MacOS and Contents and stops at Velmo.app.
  // The root is its own parent, which ends the loop.
  for (fs::path d = dir; d != d.parent_path(); d = d.parent_path())
    if (d.string().ends_with(".app")) return Fail("this velmo is inside the Velmo app: updates come with the app");
  std::string folder = folderOf(program);
  std::string name = (fs::path(folder) / (std::string(kTempPrefix) + "XXXXXX")).string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    Error cause = Error::New(std::strerror(errno));
    return Fail(Errorf("can't write to {} ({}): run velmo update as the user that owns it (e.g. with sudo)", folder,
                       cause));
  }
  ::close(fd);
  if (::unlink(name.c_str()) != 0) return Fail(PathError("remove", name, errno));
  return {};
}

namespace {

// A temporary file, removed when it goes unless it was renamed away.
struct Remover {
  std::string path;
  Remover(std::string p) : path(std::move(p)) {}
  // The source is left with an empty path, so of the two objects just one removes the file.
  // Returning a Remover and storing it in a Step both rely on this.
  Remover(Remover&& o) noexcept : path(std::exchange(o.path, {})) {}
  Remover(const Remover&) = delete;
  ~Remover() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// `bytes` in a new file beside `program`, with its permissions and execute
// for everyone, flushed to disk.
Result<Remover> writeBeside(const std::string& program, std::string_view bytes, mode_t mode) {
  auto [tmp, fd] = TRY(tempIn(folderOf(program)));
  // Takes charge of the file before the first write, so each failure below also removes it.
  Remover remover{tmp};
  Status written = writeAll(fd, bytes, tmp);
  // mkostemp makes the file private to its owner, so the permissions are set here: 0640 becomes
  // 0751.
  if (written && ::fchmod(fd, (mode & 0777) | 0111) != 0) written = Fail(PathError("chmod", tmp, errno));
  // Has to come before the caller's rename; otherwise a crash could leave the program's name on a
  // file whose bytes never reached the disk.
  if (written && ::fsync(fd) != 0) written = Fail(PathError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = Fail(PathError("close", tmp, errno));
  TRY(written);
  return remover;
}

}  // namespace

// Returns the path of the kept old program. When a step before the last rename fails, `program`
// still names the old file and the Remover deletes the new one.
Result<std::string> Install(const std::string& program, std::string_view bytes, const CheckFn& check) {
  TRY(CheckSwappable(program));
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return Fail(PathError("stat", program, errno));
  Remover remover = TRY(writeBeside(program, bytes, st.st_mode));
  const std::string& tmp = remover.path;
  // The new file is complete and closed by now, so `check` can run it; Linux refuses to execute a
  // file still open for writing. A refusal here comes before ".previous" is touched.
  if (check) TRY(check(tmp));

  std::string previous = program + ".previous";
  if (auto s = keep(program, previous); !s)
    return Fail(Errorf("keeping the current binary as {}: {}", previous, s.error()));
  // A null time means now, so the copy shows when it was replaced and not when it was built.
  if (::utimensat(AT_FDCWD, previous.c_str(), nullptr, 0) != 0) return Fail(PathError("chtimes", previous, errno));
  // The path names either the old or the new program at each moment, and a process already running
  // keeps its old file. The Remover's later unlink finds nothing under the temporary name.
  if (::rename(tmp.c_str(), program.c_str()) != 0) return Fail(PathError("rename", tmp, errno));
  syncDir(folderOf(program));
  return previous;
}

// Swaps several programs as one: write all the new files, keep all the old ones, then rename. The
// steps likely to fail, such as running out of space, thus come before the first program changes.
// If a rename fails, those already done are undone.
Status InstallAll(const std::vector<NewProgram>& set) {
  struct Step {
    const NewProgram* program;
    // Optional because a Remover can't be made without a path; filled once the new file is
    // written.
    std::optional<Remover> fresh;
    // False for a program that is new on this machine: it has nothing to keep, gets mode 0755, and
    // is undone by deletion.
    bool existed = false;
    std::string previous;
  };
  std::vector<Step> steps;
  for (const auto& p : set) {
    TRY(CheckSwappable(p.path));
    Step step{&p};
    struct stat st{};
    if (::stat(p.path.c_str(), &st) == 0) step.existed = true;
    else if (errno != ENOENT) return Fail(PathError("stat", p.path, errno));
    step.fresh.emplace(TRY(writeBeside(p.path, p.bytes, step.existed ? st.st_mode : 0755)));
    step.previous = p.path + ".previous";
    steps.push_back(std::move(step));
  }
  for (const auto& step : steps) {
    if (!step.existed) continue;
    if (auto s = keep(step.program->path, step.previous); !s)
      return Fail(Errorf("keeping {} as {}: {}", step.program->path, step.previous, s.error()));
    if (::utimensat(AT_FDCWD, step.previous.c_str(), nullptr, 0) != 0)
      return Fail(PathError("chtimes", step.previous, errno));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& path = steps[i].program->path;
    if (::rename(steps[i].fresh->path.c_str(), path.c_str()) == 0) {
      // The temporary name is gone, so the Remover is told to leave it alone.
      steps[i].fresh->path.clear();
      continue;
    }
    // Built before the undo, whose own calls would overwrite errno.
    Error failed = PathError("rename", steps[i].fresh->path, errno);
    // The programs replaced so far go back; the first previous copy that
    // cannot be renamed back is where the old program stays.
    std::optional<std::string> stuck;
    // Counts down from i - 1: a failure at i = 2 undoes 1, then 0, and a failure at 0 undoes
    // nothing. Putting a program back uses up its ".previous".
    for (std::size_t j = i; j-- > 0;) {
      const Step& back = steps[j];
      const std::string& done = back.program->path;
      if (!back.existed) ::unlink(done.c_str());
      else if (::rename(back.previous.c_str(), done.c_str()) != 0 && !stuck) stuck = back.previous;
    }
    for (const auto& step : steps) syncDir(folderOf(step.program->path));
    // The path travels in the error as a NotPutBack too, so a caller can find it without reading
    // the text.
    if (stuck)
      return Fail(Error::WithDetail(fmt::format("{} (the previous program stayed at {})", failed, *stuck),
                                    NotPutBack{*stuck}));
    return Fail(failed);
  }
  for (const auto& step : steps) syncDir(folderOf(step.program->path));
  return {};
}

// The rename uses up ".previous" and drops the program it replaces, so a second Rollback with no
// update in between reports that there is nothing to roll back to.
Status Rollback(const std::string& program) {
  TRY(CheckSwappable(program));
  std::string previous = program + ".previous";
  struct stat st{};
  if (::stat(previous.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return Fail(Errorf("there's no {} to roll back to: only an update made by velmo update keeps one", previous));
    return Fail(PathError("stat", previous, errno));
  }
  if (::rename(previous.c_str(), program.c_str()) != 0) return Fail(PathError("rename", previous, errno));
  syncDir(folderOf(program));
  return {};
}

// Lists files named "velmo.db.v<schema>-<time>.bak", newest first. Other names are skipped, not
// treated as errors.
Result<std::vector<Backup>> Backups(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(PathError("open", folder, ec.value()));
  std::vector<Backup> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(PathError("readdirent", folder, ec.value()));
    std::string name = it->path().filename().string();
    std::string_view s = name;
    if (!s.starts_with("velmo.db.v") || !s.ends_with(".bak")) continue;
    // Cuts 10 characters of prefix and 4 of suffix: "velmo.db.v12-500.bak" has 20, leaving the 6
    // of "12-500". Prefix and suffix can't overlap, so the length is at least 14 and the
    // subtraction doesn't wrap.
    s = s.substr(10, s.size() - 14);
    auto dash = s.find('-');
    if (dash == std::string_view::npos) continue;
    auto schema = digits(s.substr(0, dash));
    auto time = digits(s.substr(dash + 1));
    if (!schema || !time) continue;
    // Looks at the entry itself, so a link is skipped even when it leads to a regular file.
    if (!fs::is_regular_file(it->symlink_status(ec))) continue;
    out.push_back(Backup{it->path().string(), *schema, *time});
  }
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.Time > b.Time; });
  return out;
}

// Starts argv[0], searched in PATH and without a shell, and returns its standard output untrimmed
// when it exits with 0. Other endings become errors, with its trimmed error output added where
// there is some.
Result<std::string> RunProgram(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& opt) {
  if (argv.empty()) return Fail("no program to run");
  // The user's ids are looked up before the fork: the child may only make
  // system calls.
  std::optional<uid_t> uid;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (opt.User) {
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    const std::string& user = *opt.User;
    // A text of digits is looked up as a user id, anything else as a name; either way the user has
    // to exist.
    auto number = digits(user);
    int rc = number ? ::getpwuid_r(uid_t(*number), &pw, buf.data(), buf.size(), &found)
                    : ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) return Fail(Errorf("user: unknown user {}", user));
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    int n = 64;
    groups.resize(std::size_t(n));
    // With more than 64 groups the call fails and puts the needed count in `n`: for 70 the list
    // grows to 70 and is filled by the second call.
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(std::size_t(n));
      ::getgrouplist(pw.pw_name, gid, groups.data(), &n);
    }
    groups.resize(std::size_t(std::max(n, 0)));
  }
  int out[2], err[2];
  // Close-on-exec leaves the new program just the copies dup2 makes. A stray write end held open
  // elsewhere would keep the reading loop from seeing the end.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Fail(SysError("pipe", errno));
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError("fork", errno));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(opt.MergeErr ? out[1] : err[1], 2);
    // Groups go first and the user id last, because after setuid the process may no longer change
    // its groups. If a step fails the child quits with 126 and doesn't run under the wrong ids.
    if (uid) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0) ::_exit(126);
    }
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string output, errors;
  auto start = std::chrono::steady_clock::now();
  bool killed = false, timedOut = false;
  // Both pipes are watched together: reading one to its end first could hang once the child fills
  // the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Wakes at least every 200 ms, so a cancelled context or a passed limit is noticed even when
    // the child prints nothing.
    int wait = 200;
    int rc = ::poll(fds, 2, wait);
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? output : errors).append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe can keep its place in the array.
        fds[i].fd = -1;
        --open;
      }
    }
    bool late = opt.Timeout.count() > 0 && std::chrono::steady_clock::now() - start > opt.Timeout;
    // Kills once, then keeps reading until both pipes end, so output written before the kill is
    // still collected.
    if (!killed && (ctx.Done() || late)) {
      ::kill(pid, SIGKILL);
      killed = true;
      timedOut = late;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // Filled before the result is judged, so the caller has the output of a failed run too.
  if (opt.Output) *opt.Output = output;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (timedOut) return Fail(Error::New("signal: killed (the time limit passed)"));
  }
  std::string trimmedErr = trimSpace(errors);
  auto withErr = [&](std::string text) { return trimmedErr.empty() ? text : text + ": " + trimmedErr; };
  if (WIFSIGNALED(status)) return Fail(Error::New(withErr(fmt::format("signal: {}", strsignal(WTERMSIG(status))))));
  // 127 is what the child exits with when execvp fails, so it is told apart before the other
  // codes. A program that itself exits with 127 gets the same text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return Fail(Errorf("exec: {}: not found or not runnable", QuoteText(argv[0])));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Fail(Error::New(withErr(fmt::format("exit status {}", WEXITSTATUS(status)))));
  return output;
}

// False means the unit wasn't found active and nothing was restarted. Any failure of the first
// call counts as that, including a machine without systemctl.
Result<bool> RestartService(const Context& ctx, const std::string& unit) {
  if (!RunProgram(ctx, {"systemctl", "is-active", "--quiet", unit})) return false;
  std::string output;
  // try-restart leaves a unit alone that stopped since the check. With MergeErr the error has no
  // error output of its own, so systemctl's words are taken from `output` for the message.
  auto out = RunProgram(ctx, {"systemctl", "try-restart", unit}, RunOptions{.MergeErr = true, .Output = &output});
  if (out) return true;
  return Fail(Errorf("systemctl try-restart {}: {}: {}", unit, out.error(), trimSpace(output)));
}

}  // namespace velmo::update
