// The server child with stand-in programs: what it is given, what its
// output means, and how it is stopped.
#include "desktop/shell.hpp"
#include "desktop/sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

// Fixes the name passed to the base, so that SidecarTest can hold the folder as a plain
// default-built member.
struct SidecarTempDir : testing::TempDir {
  SidecarTempDir() : testing::TempDir("velmo-sidecar") {}
};

using testing::Slurp;

using namespace std::chrono_literals;

// Each test writes a shell script that plays the server, starts it with StartServer through the
// real launcher, and judges the result by the files the script left in `dir` or by the child or
// failure handed back.
class SidecarTest : public ::testing::Test {
 protected:
  // A stand-in server: a shell script.
  StartOptions Program(const std::string& body) {
    // A shell reads its script as it runs, so each script gets its own file (server0, then
    // server1): a later call must not overwrite one that an earlier server is still running.
    fs::path p = dir.path / ("server" + std::to_string(n++));
    // The temporary stream closes the file at the end of this statement. It has to be closed
    // before the start, since executing a file still open for writing can fail with ETXTBSY.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    StartOptions o;
    o.program = p;
    o.launcher = LauncherOf(VELMO_DESKTOP_BINARY);
    o.data_folder = dir.path / "data";
    // The scripts never bind this port. It only shows up in the arguments and the origin, so two
    // servers of one test can share it.
    o.port = 4321;
    o.ready_within = 5s;
    return o;
  }
  // The path is pasted unquoted into the scripts, so the folder's path must hold no spaces or
  // other characters special to the shell.
  std::string Out(const std::string& name) { return (dir.path / name).native(); }
  SidecarTempDir dir;
  int n = 0;
};

// The server starts through the small launcher installed beside the
// shell (these tests), else through the shell's own program (the host and
// window tests).
TEST(Launcher, TheOneBesideTheShellWhenThere) {
  EXPECT_EQ(LauncherOf(VELMO_DESKTOP_BINARY), fs::path(VELMO_DESKTOP_BINARY).parent_path() / "velmo-desktop-launch");
  // There is no launcher file beside this path, so the path itself comes back.
  EXPECT_EQ(LauncherOf("/nowhere/velmo-desktop"), fs::path("/nowhere/velmo-desktop"));
  EXPECT_EQ(LauncherOf(""), fs::path());
}

// The variables go into the test's own environment because StartServer copies `environ`. The
// lower-case one shows that the prefix match heeds case.
TEST_F(SidecarTest, TheServerGetsItsArgumentsTheSecretAndACleanEnvironment) {
  ::setenv("VELMO_DATA", "/x", 1);
  ::setenv("VELMO_WORKTREE_SLUG", "slug", 1);
  ::setenv("WORKTREE_SLUG", "slug", 1);
  ::setenv("velmo_data", "kept", 1);
  // The listening line comes last on purpose: StartServer returns once it sees it, so the three
  // files must be complete by then. The sleep keeps the server alive for the checks.
  auto opt = Program("printf '%s\\n' \"$@\" > " + Out("args") + "\nenv > " + Out("env") +
                     "\nIFS= read -r secret; printf '%s' \"$secret\" > " + Out("secret") +
                     "\necho '{\"msg\":\"listening\",\"addr\":\"10.0.0.1:80\"}'\nsleep 30");
  auto child = StartServer(Context::Background(), opt);
  ::unsetenv("VELMO_DATA"), ::unsetenv("VELMO_WORKTREE_SLUG"), ::unsetenv("WORKTREE_SLUG"), ::unsetenv("velmo_data");
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->origin, "http://127.0.0.1:4321");  // not the announced address
  // The list starts at `run` because the launcher drops its own flag and the parent's process ID
  // before the exec, and $@ leaves out the program.
  EXPECT_EQ(Slurp(dir.path / "args"), "run\n--listen\n127.0.0.1:4321\n--origin\nhttp://127.0.0.1:4321\n"
                                      "--update-checks=off\n--desktop-secret-stdin\n--exit-with-stdin\n--data\n" +
                                          opt.data_folder.native() + "\n");
  std::string env = Slurp(dir.path / "env");
  EXPECT_EQ(env.find("VELMO_"), std::string::npos);
  EXPECT_EQ(env.find("\nWORKTREE_SLUG="), std::string::npos);
  EXPECT_NE(env.find("velmo_data=kept"), std::string::npos);
  std::string secret = Slurp(dir.path / "secret");
  EXPECT_EQ(secret, child->secret);
  // 32 random bytes at two digits each. The script's `read` has already taken off the line feed
  // that ends the secret on the pipe.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Dropping the record ends the server.
  auto exit = child->exit;
  // Assigning an error destroys the ServerChild, whose kill request is sent on destruction. The
  // script never looks at its input again, so it is the kill that ends it long before its sleep is
  // over. The exit state is shared with the watcher and so outlives the record.
  child = std::unexpected(StartFailure{});
  EXPECT_TRUE(exit->Wait(Context::Background(), std::chrono::steady_clock::now() + 10s));
}

TEST_F(SidecarTest, ABackupFolderComesLast) {
  // Here the listening line has the key=value form instead of JSON; both must count as the server
  // being ready.
  auto opt = Program("printf '%s\\n' \"$@\" > " + Out("args") + "\necho 'msg=listening addr=x'\nsleep 30");
  opt.backup_folder = "/backups";
  auto child = StartServer(Context::Background(), opt);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(Slurp(dir.path / "args").ends_with("--data\n" + opt.data_folder.native() + "\n--backup-dir\n/backups\n"));
}

// A script that ends is noticed either by its closed output or by its process ending. Both ways
// wait for the error stream to be read to its end before classifying, so text on either stream
// counts.
TEST_F(SidecarTest, FailedStartsAreClassifiedFromTheOutput) {
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "echo line" + std::to_string(i) + "\n";
  struct Case {
    std::string script;
    FailureKind kind;
    std::string message;  // empty: the output's last 20 lines
  } cases[] = {
      {lines + "echo 'velmo: the data directory /d is in use by process 7'\nexit 1", FailureKind::DataInUse, ""},
      {"echo 'velmo: listen tcp 127.0.0.1:1: address already in use' >&2\nexit 1", FailureKind::PortInUse, ""},
      {"echo 'velmo: restarting to restore a backup'\nexit 0", FailureKind::Restart, ""},
      {"echo 'no prefix here: is in use by'\nexit 1", FailureKind::Other, ""},
      // Standard output closes before any listening line.
      {"echo 'velmo: the database is newer than this build' >&2\nexec 1>&-\nsleep 0.3\nexit 1", FailureKind::DataNewer,
       ""},
      {"sleep 30", FailureKind::Other, "the server didn't start within 700ms\n"},
  };
  for (const auto& c : cases) {
    auto opt = Program(c.script);
    // Keeps the wait short, and 700 is no whole number of seconds, so the message gives
    // milliseconds; 5000 would read "5s".
    if (c.script == "sleep 30") opt.ready_within = 700ms;
    auto r = StartServer(Context::Background(), opt);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().kind, c.kind) << c.script << "\n" << r.error().message;
    if (!c.message.empty()) {
      // The silent script leaves no recent output, so the message stops right after its line feed.
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  auto r = StartServer(Context::Background(), Program(lines + "echo 'velmo: is in use by'\nexit 1"));
  std::string want;
  // 25 numbered lines and the closing one make 26. The last 20 are line7 to line25, which is 19,
  // and the closing line, with no line feed after it.
  for (int i = 7; i <= 25; ++i) want += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(r.error().message, want + "velmo: is in use by");
}

TEST_F(SidecarTest, AMissingProgramIsBinaryMissing) {
  StartOptions opt = Program("");
  opt.program = dir.path / "nothing";
  auto r = StartServer(Context::Background(), opt);
  ASSERT_FALSE(r);
  // The launcher itself starts well; the ENOENT is from its exec and arrives over the report pipe.
  EXPECT_EQ(r.error().kind, FailureKind::BinaryMissing);
  EXPECT_EQ(r.error().message, opt.program.native() + ": No such file or directory (os error 2)");
}

// The exec happens in the launcher, which hands its error back: a
// program the system can't find or won't let run is binary_missing, any
// other refusal is other; neither comes through the server's output.
TEST_F(SidecarTest, AProgramTheSystemRefusesToRunIsToldByItsError) {
  // Executing a folder gives EACCES, the same error as a file without the execute bit.
  fs::create_directories(dir.path / "folder");
  // The script exists, but the system reports its missing interpreter as ENOENT.
  std::ofstream(dir.path / "no-interpreter") << "#!/nonexistent/sh\necho hi\n";
  std::ofstream(dir.path / "not-allowed") << "#!/bin/sh\necho hi\n";
  // With the execute bit set, only the content is refused, with ENOEXEC. The launcher uses execv,
  // which doesn't fall back to a shell as execvp would.
  std::ofstream(dir.path / "no-format") << "neither a program nor a script\n";
  ::chmod((dir.path / "no-interpreter").c_str(), 0755);
  ::chmod((dir.path / "not-allowed").c_str(), 0644);
  ::chmod((dir.path / "no-format").c_str(), 0755);
  const struct Case {
    std::string name;
    FailureKind kind;
    std::string message;  // after the program path
  } cases[] = {
      {"folder", FailureKind::BinaryMissing, ": Permission denied (os error 13)"},
      {"no-interpreter", FailureKind::BinaryMissing, ": No such file or directory (os error 2)"},
      {"not-allowed", FailureKind::BinaryMissing, ": Permission denied (os error 13)"},
      {"folder/below", FailureKind::BinaryMissing, ": No such file or directory (os error 2)"},
      {"no-interpreter/below", FailureKind::BinaryMissing, ": Not a directory (os error 20)"},
      {"no-format", FailureKind::Other, ": Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    StartOptions opt = Program("");
    opt.program = dir.path / c.name;
    auto r = StartServer(Context::Background(), opt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Only the `other` failures are worded as "starting <program>: ..."; a missing binary's
    // message begins with the path.
    std::string prefix = c.kind == FailureKind::Other ? "starting " : "";
    EXPECT_EQ(r.error().message, prefix + opt.program.native() + c.message) << c.name;
  }
}

TEST_F(SidecarTest, QuittingAbandonsTheStart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread is detached, so it takes its own copy of `cancel` and refers to no local of the
  // test.
  std::thread([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  }).detach();
  // The start loop looks at `ctx` between waits of at most 20 ms, so it gives up soon after the
  // cancel and well before the 5 s limit.
  auto r = StartServer(ctx, Program("sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the app is quitting");
}

TEST_F(SidecarTest, StoppingClosesTheInputThenKills) {
  // One server ends when its input closes, the other ignores it.
  auto polite = StartServer(Context::Background(), Program("echo msg=listening addr=a\ncat >/dev/null\nexit 0"));
  ASSERT_TRUE(polite) << polite.error().message;
  auto exit = polite->exit;
  auto t0 = std::chrono::steady_clock::now();
  WaitForServer(std::move(*polite), 10s);
  // Well under the 10 s grace, so `cat` saw the end of its input and the server left by itself,
  // not by the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(exit->Present());

  // This script closes its own input and ignores SIGTERM, so closing the pipe tells it nothing and
  // only SIGKILL ends it.
  auto stubborn = StartServer(Context::Background(), Program("trap '' TERM\necho msg=listening addr=a\nexec 0<&-\nsleep 30"));
  ASSERT_TRUE(stubborn) << stubborn.error().message;
  pid_t pid = stubborn->pid;
  t0 = std::chrono::steady_clock::now();
  WaitForServer(std::move(*stubborn), 300ms);
  // The kill must not come before the grace is over.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // Signal 0 only asks whether the process exists. A zombie would still count, so this also shows
  // that the watcher reaps the server before it publishes the exit state.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SidecarTest, ExplainingAFailedRequest) {
  auto running = StartServer(Context::Background(), Program("echo msg=listening addr=a\necho hello\nsleep 30"));
  ASSERT_TRUE(running) << running.error().message;
  // StartServer returns at the listening line, perhaps before `hello` has been read; the pause
  // lets the reader record it.
  std::this_thread::sleep_for(100ms);
  // The server outlives the 200 ms, so there is no exit report and the given message is joined
  // with the recent output.
  ExitReport r = ExplainServerFailure(*running, "asking for a sign-in code: 401 Unauthorized", 200ms);
  EXPECT_EQ(r.kind, FailureKind::Other);
  EXPECT_EQ(r.text, "asking for a sign-in code: 401 Unauthorized\nmsg=listening addr=a\nhello");

  auto dying = StartServer(Context::Background(),
                           Program("echo msg=listening addr=a\nsleep 0.2\necho 'velmo: listen: address already in use' >&2\nexit 1"));
  ASSERT_TRUE(dying) << dying.error().message;
  r = ExplainServerFailure(*dying, "asking for the owner: connection refused", 5s);
  EXPECT_EQ(r.kind, FailureKind::PortInUse);
  // The exit report replaces the message altogether. The error line is in it although the script
  // exits right after, because the watcher waits for that stream's reader.
  EXPECT_EQ(r.text, "msg=listening addr=a\nvelmo: listen: address already in use");
}

TEST(ExitMessage, CodesAndSignals) {
  // A wait status holds the exit code in bits 8 to 15 and the signal in the low 7 bits: 3 << 8 is
  // 768 and means code 3, while a bare 9 means signal 9.
  EXPECT_EQ(ExitMessage(1 << 8), "exit code: 1");
  EXPECT_EQ(ExitMessage(3 << 8), "exit code: 3");
  EXPECT_EQ(ExitMessage(9), "signal: 9 (Killed)");
}

// A listener held on 127.0.0.1 for the length of a test.
struct Held {
  int fd = -1;
  std::uint16_t port = 0;
  // The port in the address stays 0, so the system picks a free one and getsockname tells which.
  Held() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The destructor closes the descriptor, so a Held must not be copied: the copy would close it a
  // second time.
  ~Held() { ::close(fd); }
};

// A socket on 127.0.0.1 at `port` (0: any), bound with SO_REUSEADDR when
// `reuse` (as the server binds its listener); -1 when binding fails.
int Bound(std::uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The address holds the port in network byte order. Read unconverted on a little-endian machine,
  // 4321 (0x10E1) would be 57616 (0xE110).
  return ntohs(a.sin_port);
}

// A server that has just ended leaves its side of its last connections in
// TIME_WAIT on its port; the folder keeps that port all the same.
TEST(Ports, APortWhoseLastConnectionLingersIsKept) {
  // Reuse matters on this side too: Linux lets a new socket bind over a lingering connection only
  // when both were set to SO_REUSEADDR, and an accepted socket inherits it from its listener.
  int listener = Bound(0, true);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::uint16_t port = PortOf(listener);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The system completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // The server goes first, as a stopped or killed one does; the client
  // closes once it has read the end.
  ::close(served);
  ::close(listener);
  char c;
  // Reading 0 shows that the server's close has arrived. The side that closes first is the one
  // left in TIME_WAIT, so the client must not close before this.
  EXPECT_EQ(::read(client, &c, 1), 0);
  ::close(client);
  int plain = Bound(port, false);
  if (plain >= 0) ::close(plain);
  // Proves the setup: were the port already free to a plain bind, the check below would show
  // nothing.
  ASSERT_LT(plain, 0) << "the server's side of the connection lingers on " << port;

  Prefs p;
  p.ports["/data"] = port;
  auto again = PortForDataFolder(p, "/data", false);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, port);
  EXPECT_EQ(p.ports.at("/data"), port);
}

TEST(Ports, RememberedPortsAreKeptWhileFreeAndOthersAvoided) {
  Prefs p;
  auto first = PortForDataFolder(p, "/data", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(p.ports.at("/data"), *first);
  // The probe closes its listener before returning, so the port can be bound again at once.
  EXPECT_EQ(*PortForDataFolder(p, "/data", false), *first);  // still free: the same

  {
    Held other;
    // The remembered port now has a listener on it, so the probe can't bind it and a free port
    // takes its place in the prefs.
    p.ports["/data"] = other.port;
    auto next = PortForDataFolder(p, "/data", false);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, other.port);
    EXPECT_EQ(p.ports.at("/data"), *next);
  }
  // A new port is never the folder's own one, nor another folder's.
  std::uint16_t own = p.ports.at("/data");
  // The system may happen to offer the folder's own port, in which case PortForDataFolder picks
  // again with that port avoided; repeating gives this a chance to occur.
  for (int i = 0; i < 20; ++i) {
    auto fresh = PortForDataFolder(p, "/data", true);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, own);
    // Each call stores its pick, so the next round has to differ from this one.
    own = *fresh;
  }
  Held a, b;
  auto picked = PickServerPort(std::nullopt, {a.port, b.port});
  ASSERT_TRUE(picked);
  EXPECT_NE(*picked, a.port);
  EXPECT_NE(*picked, b.port);
  // The preferred port is not checked against the avoid list; 0 is no preference.
  std::uint16_t free = *PickServerPort(std::nullopt, {});
  EXPECT_EQ(*PickServerPort(free, {free}), free);
  EXPECT_NE(*PickServerPort(std::uint16_t(0), {}), 0);
  // Two spellings of one folder are two keys that avoid each other.
  Prefs q;
  q.ports["/Data"] = *PickServerPort(std::nullopt, {});
  auto lower = PortForDataFolder(q, "/data", false);
  // Keys are compared as exact text, so "/data" finds no port of its own, and the one of "/Data"
  // goes on the avoid list.
  EXPECT_NE(*lower, q.ports.at("/Data"));
}

}  // namespace
}  // namespace velmo::desktop
