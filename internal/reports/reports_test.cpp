/*
 * Exercises the report pipeline from raw text to HTTP delivery. The first tests check scrubbing,
 * stack parsing and fingerprints as plain functions, and some crash child processes with real
 * signals to read back the logs they leave. The ServiceTest fixture then runs a Service on a
 * temporary database with a fake clock. Its tests look at the jobs table to see what was queued,
 * and call Send by hand against a local fake server. Handler tests use the same fixture.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "api/recorder_test.hpp"
#include "base/crash.hpp"
#include "base/stacktext.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "clock/clock.hpp"
#include "db/db.hpp"
#include "jobs/jobs.hpp"
#include "reports/handlers.hpp"
#include "reports/reports.hpp"
#include "testutil/testutil.hpp"

namespace velmo::reports {
namespace {

using namespace std::chrono_literals;

// Pairs each pattern that is replaced with a near miss that must stay: fe80::1 becomes [ip], but
// 12:30:45 and _fe80::1 do not, and 12345 becomes [number] while 12-34 is kept.
TEST(Scrub, Messages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Cannot read properties of undefined (reading 'title')", "Cannot read properties of undefined (reading 'title')"},
      {"note 'Dear Anna' can't be saved", "note '[redacted]' can't be saved"},
      {"empty '' quote", "empty '[redacted]' quote"},
      {"it's 'open\nclosed' here", "it's 'open\nclosed' here"},
      {"mail anna@example.com now", "mail [email] now"},
      {"see https://example.com/a?b=c today", "see [url] today"},
      {"open /home/anna smith/notes/x.md", "open ~/notes/x.md"},
      {"open /Volumes/My Disk/x", "open /Volumes/[redacted]/x"},
      {"dial 127.0.0.1:8080", "dial [ip]:8080"},
      {"at fe80::1 here", "at [ip] here"},
      {"at 12:30:45 here", "at 12:30:45 here"},
      {"at _fe80::1", "at _fe80::1"},
      {"id 01ARZ3NDEKTSV4RRFFQ69G5FAV and 01arz3ndektsv4rrffq69g5fav", "id [id] and [id]"},
      {"uuid 123e4567-e89b-12d3-a456-426614174000", "uuid [id]"},
      {"on api.sync.example.com. now", "on [host]. now"},
      {"in app.js now", "in app.js now"},
      {"call +44 20 7946 0958", "call [number]"},
      {"pages 12-34", "pages 12-34"},
      {"order 12345", "order [number]"},
      {"date 2026-12-15", "date [number]"},
      {std::string("a\0b", 3), "ab"},
      {"bad \xff\xfe bytes", "bad \xEF\xBF\xBD bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
  // Long messages are cut by code points: 5000 letters come back as 1000.
  EXPECT_EQ(RuneCount(Scrub(std::string(5000, 'a'))), 1000u);
}

// A web address loses its scheme, host, query and fragment, leaving the path, or "/" when there is
// none. ScrubWebFile also replaces mail addresses and ids inside the path.
TEST(Scrub, Files) {
  EXPECT_EQ(ScrubFile("https://velmo.local:4000/assets/app.js?v=1#x"), "/assets/app.js");
  EXPECT_EQ(ScrubFile("https://velmo.local"), "/");
  EXPECT_EQ(ScrubFile("/home/anna/src/velmo/x.cpp"), "~/src/velmo/x.cpp");
  EXPECT_EQ(ScrubWebFile("https://h/x/anna@example.com/01ARZ3NDEKTSV4RRFFQ69G5FAV.js"), "/x/[email]/[id].js");
}

TEST(Frames, Reading) {
  // Holds the awkward shapes on purpose: an ABI tag, parentheses nested in arguments, a location
  // without an offset, one without a numeric line, and a second thread that must be ignored.
  std::string stack =
      "thread 1 [running]:\n"
      "velmo::CaptureStack[abi:cxx11]()\n"
      "\t/src/internal/base/crash.cpp:20 +0x10\n"
      "velmo::api::Fail(velmo::http::ResponseWriter&, (anonymous namespace)::x)\n"
      "\t/src/internal/api/errors.cpp:40 +0x10\n"
      "velmo::tasks::Handlers::Get(int (*)(int))\n"
      "\t/home/anna/src/tasks.cpp:7\n"
      "velmo::http::Serve()\n"
      "\tserve.cpp:x\n"
      "\n"
      "thread 2 [running]:\n"
      "other()\n"
      "\tother.cpp:1\n";
  auto all = Frames(stack, "");
  ASSERT_EQ(all.size(), 3u) << "the stack routine's own frame goes, and the second thread";
  EXPECT_EQ(all[0].function, "velmo::api::Fail");
  EXPECT_EQ(all[1].function, "velmo::tasks::Handlers::Get");
  EXPECT_EQ(all[1].file, "~/src/tasks.cpp");
  EXPECT_EQ(all[1].line, 7);
  // When the part after the colon isn't a number, the whole text stays as the file and the line is
  // 0.
  EXPECT_EQ(all[2].file, "serve.cpp:x");
  EXPECT_EQ(all[2].line, 0);

  // With a marker, everything up to and including the marker's frame is dropped, so of the three
  // frames above only Get and Serve remain.
  auto after = Frames(stack, "velmo::api::Fail");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].function, "velmo::tasks::Handlers::Get");

  // The recover and panic frames belong to the raising machinery, so the list must start at
  // raiser.
  std::string panicked = "thread 1 [running]:\nrecover()\n\tr.cpp:1\npanic()\n\tp.cpp:2\nraiser()\n\tx.cpp:3\n";
  auto fromPanic = Frames(panicked, "");
  ASSERT_EQ(fromPanic.size(), 1u);
  EXPECT_EQ(fromPanic[0].function, "raiser");
}

TEST(Frames, OurOwnStackIsSymbolised) {
  auto frames = Frames(CaptureStack(), "");
  ASSERT_FALSE(frames.empty());
  bool named = false;
  // Name, line and file have to match in the same frame; matches spread over several frames would
  // prove nothing.
  for (const auto& f : frames) named |= f.function.find("OurOwnStackIsSymbolised") != std::string::npos && f.line > 0 &&
                                        f.file.ends_with("reports_test.cpp");
  EXPECT_TRUE(named) << CaptureStack();
}

// The type comes from the first words of the log. A plain "panic:" gives "panic", while "panic:
// runtime error:" gives std::runtime_error with its message left whole. Leading blank lines and a
// trailing "[recovered]" are dropped.
TEST(Frames, CrashLogs) {
  struct Case {
    std::string log;
    bool crash;
    std::string type, message;
  } cases[] = {
      {"\n\npanic: boom [recovered]\n\nthread 1 [running]:\nf()\n\tf.cpp:1\n", true, "panic", "boom"},
      {"panic: runtime error: index\n", true, "std::runtime_error", "runtime error: index"},
      {"fatal error: unexpected signal: segmentation violation\n", true, "fatal error",
       "unexpected signal: segmentation violation"},
      {"something else\n", false, "", ""},
  };
  for (const auto& c : cases) {
    auto [r, crash] = FromCrash(c.log);
    EXPECT_EQ(crash, c.crash) << c.log;
    if (!crash) continue;
    EXPECT_EQ(r.kind, "crash");
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Frames, RawSignalFramesAreNamedAtTheNextStart) {
  PrepareRawStacks();
  int fds[2];
  // Nothing reads the pipe while the stack is being written, so the text has to fit in the pipe's
  // buffer or the write would block for good.
  ASSERT_EQ(::pipe(fds), 0);
  WriteRawStack(fds[1]);
  ::close(fds[1]);
  std::string raw;
  char buf[4096];
  // Reading ends at 0 only because the write end was closed first; with it open, this loop would
  // wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) raw.append(buf, std::size_t(n));
  ::close(fds[0]);
  EXPECT_NE(raw.find("?? ()\n\t"), std::string::npos) << raw;
  std::string named = ResolveRawStack("fatal error: unexpected signal: abort\n\n" + raw);
  EXPECT_NE(named.find("RawSignalFramesAreNamedAtTheNextStart"), std::string::npos) << named;
}

// Places that crash, each in a frame of its own. The sanitizers would stop
// the bad accesses before they fault, so they stay out of these.
#define CRASHES [[gnu::noinline, gnu::no_sanitize("address", "undefined")]]

CRASHES void segvHere() {
  // The volatile pointer stops the compiler from seeing a known null and replacing or removing the
  // store.
  int* volatile p = nullptr;
  *p = 1;
}

CRASHES void fpeHere() {
  // Volatile operands keep the division from being worked out or dropped at compile time.
  volatile int seven = 7, zero = 0;
  volatile int q = seven / zero;
  (void)q;
}

// Reads a mapped page past the end of its (empty) file.
CRASHES void busHere(const char* path) {
  // O_TRUNC leaves the file empty, so the mapping succeeds but no byte of the page is backed by
  // the file, and reading it raises SIGBUS rather than SIGSEGV.
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  (void)page[0];
}

CRASHES void illHere() { __builtin_trap(); }

CRASHES void abortHere() { std::abort(); }

// A signal handler takes no arguments of our own, so the descriptor is passed through this global.
// It is set in the child process just before the crash.
int g_crashLog = -1;

// What the server's fatal-signal handler writes: the message and the raw
// stack from the signal's context.
void onFatalSignal(int sig, siginfo_t*, void* context) {
  // A constant array needs no allocation inside the handler, where the heap may be in a broken
  // state. The size less one leaves out the terminating NUL.
  static constexpr char kHead[] = "fatal error: unexpected signal\n\n";
  (void)!::write(g_crashLog, kHead, sizeof kHead - 1);
  // Passing the context starts the walk at the interrupted instruction instead of in this handler.
  // The default action is then restored and the signal raised again, so the process still dies by
  // that signal.
  WriteRawStack(g_crashLog, context);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Each case crashes in a child process, which leaves its log in a file. The parent then resolves
// and parses that file as the next start of a server would.
TEST(Frames, AFatalSignalsStackBeginsWhereItStruck) {
  testutil::TempDir dir;
  std::string empty = (dir.path() / "empty").string();
  struct Case {
    const char* name;
    int signal;
    std::function<void()> crash;
    // The first frame is the crashing function's; false for a signal
    // raised inside the C library, whose frames come first.
    bool first;
  } cases[] = {
      {"segvHere", SIGSEGV, segvHere, true},
      {"fpeHere", SIGFPE, fpeHere, true},
      {"busHere", SIGBUS, [&] { busHere(empty.c_str()); }, true},
      {"illHere", SIGILL, illHere, true},
      {"abortHere", SIGABRT, abortHere, false},
  };
  // A set, so two crashes with equal fingerprints would leave it smaller than the five cases.
  std::set<std::string> fingerprints;
  for (const auto& c : cases) {
    std::string log = (dir.path() / (std::string(c.name) + ".log")).string();
    // The _Exit(4) is reached only if the crash function returns, and then the KilledBySignal
    // check fails. The raw stack support is prepared and the log opened before the handler is
    // installed, since the handler relies on both.
    EXPECT_EXIT(
        {
          PrepareRawStacks();
          g_crashLog = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          struct sigaction sa {};
          sa.sa_sigaction = onFatalSignal;
          sa.sa_flags = SA_RESETHAND | SA_SIGINFO;
          sigemptyset(&sa.sa_mask);
          ::sigaction(c.signal, &sa, nullptr);
          c.crash();
          std::_Exit(4);
        },
        ::testing::KilledBySignal(c.signal), "")
        << c.name;
    auto text = ReadFile(log);
    ASSERT_TRUE(text) << log;
    auto [r, crash] = FromCrash(ResolveRawStack(*text));
    ASSERT_TRUE(crash) << *text;
    r.source = "server";
    ASSERT_FALSE(r.frames.empty()) << c.name;
    std::string frames;
    for (const auto& f : r.frames) frames += f.function + " " + f.file + ":" + std::to_string(f.line) + "\n";
    // Frames of the handler or the stack writer would be alike in every crash and would hide the
    // place where it struck.
    for (const auto& f : r.frames) {
      EXPECT_EQ(f.function.find("WriteRawStack"), std::string::npos) << c.name << "\n" << frames;
      EXPECT_EQ(f.function.find("onFatalSignal"), std::string::npos) << c.name << "\n" << frames;
    }
    if (c.first) {
      EXPECT_TRUE(r.frames[0].function.ends_with(c.name)) << c.name << "\n" << frames;
      EXPECT_TRUE(r.frames[0].file.ends_with("reports_test.cpp")) << c.name << "\n" << frames;
      EXPECT_GT(r.frames[0].line, 0) << c.name << "\n" << frames;
    } else {
      // abort raises its signal inside the C library, so the search skips to the first frame from
      // our own namespace.
      auto own = std::find_if(r.frames.begin(), r.frames.end(),
                              [](const Frame& f) { return f.function.starts_with("velmo::"); });
      ASSERT_NE(own, r.frames.end()) << c.name << "\n" << frames;
      EXPECT_TRUE(own->function.ends_with(c.name)) << c.name << "\n" << frames;
    }
    fingerprints.insert(Fingerprint(r));
  }
  EXPECT_EQ(fingerprints.size(), std::size(cases)) << "crashes at different places are told apart";
}

// Builds f0 to f5. Changing the message, the version, a column or the sixth frame keeps the
// fingerprint, while changing the line of the fifth frame, index 4, alters it.
TEST(Fingerprints, OnlyTheFirstFiveFramesCount) {
  Report a;
  a.source = "server";
  a.type = "velmo::Error";
  for (int i = 0; i < 6; ++i) a.frames.push_back(Frame{"f" + std::to_string(i), "x.cpp", i, 0});
  Report b = a;
  b.message = "other";
  b.version = "9";
  b.frames[0].column = 7;
  b.frames[5].function = "changed";
  EXPECT_EQ(Fingerprint(a), Fingerprint(b));
  b.frames[4].line = 99;
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
  EXPECT_EQ(Fingerprint(a).size(), 64u);
}

// One fake report service on 127.0.0.1: answers every POST with `status`
// and keeps the bodies.
class FakeService {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. The thread starts last, once the socket is listening and all members exist.
  explicit FakeService(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    // The order matters: the flag goes first, then shutdown wakes a blocked accept, and only then
    // can join return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, because the serving thread may still be adding bodies.
  std::vector<std::string> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[8192];
      // Stays npos until the headers are complete, then holds the full request length. With the
      // blank line found at 120 and a Content-Length of 50, it becomes 120 + 4 + 50 = 174. A
      // missing length counts as 0.
      std::size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, std::size_t(n));
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::smatch m;
          std::string head = req.substr(0, end);
          std::regex len("Content-Length: (\\d+)", std::regex::icase);
          want = end + 4 + (std::regex_search(head, m, len) ? std::stoul(m[1]) : 0);
        }
      }
      {
        // The body is stored before the answer goes out, so a test that has seen Send return will
        // find it in bodies().
        std::lock_guard l(mu_);
        auto end = req.find("\r\n\r\n");
        bodies_.push_back(end == std::string::npos ? "" : req.substr(end + 4));
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Gives each test a migrated database, a clock that moves only when told to, and captured log
// lines. A test must call use() before touching s_, which is null until then.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    // In milliseconds: 2027-03-10 12:00:00 UTC, the time the tests below expect in occurred_at and
    // run_at.
    clock_ = std::make_shared<clock::Fake>(db::Time(1804680000000));
    db_->SetClock(clock_);
    ASSERT_TRUE(db_->Migrate(ctx_));
  }
  // Adds a trailing slash, although Service keeps its URL without one. Calling it again replaces
  // the service but keeps the database, so jobs queued earlier remain.
  void use(std::string url, std::string version = "1.2.3") {
    s_ = std::make_unique<Service>(db_.get(), log::Logger(logs_, log::Format::Text), url + "/", Env{version, false});
  }
  void consent(bool on) {
    ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) { return Set(tx, on); }));
  }
  // Reads the arguments of the sending jobs straight from the table, oldest first. No runner is
  // started here, so a job stays listed even after a test has passed its arguments to Send.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT args FROM jobs WHERE kind = 'send_error_report' ORDER BY id"));
      while (TRY(rows.Next())) {
        std::string a;
        TRY(rows.Scan(a));
        out.push_back(a);
      }
      return {};
    }));
    return out;
  }
  // The default message carries a home path and a mail address, giving the scrubbing checks
  // something to find.
  Report failure(std::string message = "saving /home/anna/x failed for anna@example.com") {
    return FromError(Error::New(message), CaptureStack(), "");
  }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  std::shared_ptr<log::MemoryOutput> logs_ = std::make_shared<log::MemoryOutput>();
  // Declared last so that it is destroyed first: its destructor waits for pending reports, and
  // these still need the database above.
  std::unique_ptr<Service> s_;
};

TEST_F(ServiceTest, ConsentAndRateLimits) {
  use("http://127.0.0.1:9");
  s_->Capture(ctx_, failure());
  EXPECT_TRUE(queued().empty()) << "no settings row: off";

  consent(true);
  Report same = failure();
  s_->Capture(ctx_, same);
  // The message isn't part of the fingerprint, so this counts as the same failure and is held
  // back.
  same.message = "another message, the same failure";
  s_->Capture(ctx_, same);
  EXPECT_EQ(queued().size(), 1u) << "one fingerprint an hour";
  // One minute past the hour, so the same fingerprint is let through again while the daily count
  // keeps running.
  clock_->Advance(61min);
  s_->Capture(ctx_, same);
  EXPECT_EQ(queued().size(), 2u);

  Report test;
  test.kind = "panic";
  test.type = "TestCrash";
  s_->Capture(ctx_, test);
  s_->Capture(ctx_, test);
  EXPECT_EQ(queued().size(), 4u) << "test reports aren't held back by the hourly rule";
  // Each type gives a new fingerprint, which leaves only the daily limit to stop them. Four are
  // queued already, so 46 of these 60 get in.
  for (int i = 0; i < 60; ++i) {
    Report other = same;
    other.type = "Failure" + std::to_string(i);
    s_->Capture(ctx_, other);
  }
  EXPECT_EQ(queued().size(), 50u) << "at most 50 a day";
}

// The "-beta" in the version overrides a stored refusal: Setting returns enabled and forced both
// true although consent is off.
TEST_F(ServiceTest, BetaBuildsAlwaysReport) {
  use("http://127.0.0.1:9", "1.2.3-beta.1");
  consent(false);
  s_->Capture(ctx_, failure());
  EXPECT_EQ(queued().size(), 1u);
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    auto got = TRY(s_->Setting(tx));
    EXPECT_EQ(got, (std::pair{true, true}));
    return {};
  }));
}

TEST_F(ServiceTest, PreparedReportsAreScrubbedAndCapped) {
  use("http://127.0.0.1:9");
  consent(true);
  Report r = failure();
  // Three NULs are not empty, but scrubbing drops them. The type must then fall back to "Error",
  // as checked below.
  r.type = std::string(3, '\0');
  // The names and paths alone come to over 18000 bytes, more than the limit checked below, so the
  // service has to shorten the report. The negative positions must not reach the output either.
  for (int i = 0; i < 60; ++i) r.frames.push_back(Frame{std::string(150, 'f'), "/home/anna/" + std::string(150, 'p'), -1, -2});
  s_->Capture(ctx_, r);
  auto args = queued();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_LE(args[0].size(), 16384u + 64);
  EXPECT_EQ(args[0].find("anna"), std::string::npos) << args[0];
  EXPECT_NE(args[0].find("\"type\":\"Error\""), std::string::npos);
  EXPECT_NE(args[0].find("\"os\":\"linux\""), std::string::npos);
  EXPECT_NE(args[0].find("\"occurred_at\":\"2027-03-10T12:00:00Z\""), std::string::npos) << args[0];
  EXPECT_EQ(args[0].find("\"line\":-"), std::string::npos);
}

// A crash inside a write transaction this thread holds must not wait for
// the writer it holds: the report is queued once the transaction ends.
TEST_F(ServiceTest, CaptureInsideAHeldWriteDoesNotWaitForItself) {
  use("http://127.0.0.1:9");
  consent(true);
  // Routes a crash inside a write to the service, as a second capture made on the same thread.
  db_->OnPanic = [this](const Context& c, const std::string& crash, const std::string& stack) {
    s_->PanicText(c, crash, stack);
  };
  EXPECT_THROW((void)db_->Write(ctx_,
                                [&](db::Tx&) -> Status {
                                  // A job or handler that nests a capture inside its own write.
                                  s_->Capture(ctx_, failure("nested"));
                                  throw std::runtime_error("crashed inside a write");
                                }),
               std::runtime_error);
  // The reports are queued from other threads, so the test polls, for up to about two seconds. Two
  // are expected: the nested capture and the crash itself.
  for (int i = 0; i < 200 && queued().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queued().size(), 2u);
}

// A report still waiting for the writer keeps its service until it is queued.
TEST_F(ServiceTest, TheServiceEndsOnlyAfterItsPendingReports) {
  use("http://127.0.0.1:9");
  consent(true);
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx&) -> Status {
    s_->Capture(ctx_, failure("nested"));
    return {};
  }));
  // The destructor blocks until the pending report is stored, so the count can be checked at once,
  // without polling.
  s_.reset();
  EXPECT_EQ(queued().size(), 1u);
}

// Sends one report to three servers in turn: 202 accepts it, 302 ends it without a retry, and 503
// queues a new job.
TEST_F(ServiceTest, SendingPostsRetriesAndGivesUp) {
  consent(true);
  FakeService ok(202);
  use(ok.url());
  Report r = failure();
  s_->Capture(ctx_, r);
  auto args = queued();
  ASSERT_EQ(args.size(), 1u);
  ASSERT_TRUE(s_->Send(ctx_, args[0]));
  auto bodies = ok.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  for (std::string secret : {"anna", "@example.com", "/home/"}) EXPECT_EQ(bodies[0].find(secret), std::string::npos) << bodies[0];

  FakeService refused(302);
  use(refused.url());
  ASSERT_TRUE(s_->Send(ctx_, args[0]));
  EXPECT_EQ(queued().size(), 1u) << "a refusal isn't retried";

  FakeService down(503);
  use(down.url());
  // A failed delivery still returns success, because the retry is a new job with its own count of
  // tries.
  ASSERT_TRUE(s_->Send(ctx_, args[0]));
  auto again = queued();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].find("\"tries\":1"), std::string::npos);
  std::int64_t runAt = 0;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) {
    return tx.QueryRow("SELECT run_at FROM jobs WHERE kind = 'send_error_report' ORDER BY id DESC LIMIT 1").Scan(runAt);
  }));
  // The first retry is due 10 seconds after the fake clock's present time.
  EXPECT_EQ(runAt, 1804680000000 + 10000);

  // The report is now 5 seconds short of a day old, so even a delay of 10 seconds would carry the
  // next try past the day.
  clock_->Advance(23h + 59min + 55s);
  ASSERT_TRUE(s_->Send(ctx_, again[1]));
  EXPECT_EQ(queued().size(), 2u) << "past a day's age: given up";
  bool gaveUp = false;
  for (const auto& l : logs_->Lines()) gaveUp |= l.find("error reports: giving up") != std::string::npos;
  EXPECT_TRUE(gaveUp);
}

// Limits stays null, so the many posts aren't rate limited. No consent is stored, so a 202 here
// shows that a report passed the checks, not that it was queued.
TEST_F(ServiceTest, WebReportsAreChecked) {
  use("http://127.0.0.1:9");
  Handlers h;
  h.S = s_.get();
  auto post = [&](std::string body) {
    auto r = api::testing::MakeRequest("POST", "/api/v1/error_reports", std::move(body));
    r.ctx = ctx_;
    api::testing::Recorder w;
    h.CreateErrorReport(w, r, {});
    return w;
  };
  std::string frame = R"({"function":"f","file":"a.js","line":1,"column":2})";
  std::string frames50;
  // Makes 51 frames, one over the limit.
  for (int i = 0; i < 51; ++i) frames50 += (i ? "," : "") + frame;
  struct Case {
    std::string body;
    int status;
    std::string has;
  } cases[] = {
      {R"({"kind":"error","type":"TypeError","message":"x","frames":[]})", 202, ""},
      {R"({"kind":"crash","type":"T","frames":[]})", 422, "is not included in the list"},
      {R"({"kind":"error","type":"T"})", 422, "can't be blank"},
      {R"({"kind":"error","type":"T","frames":[)" + frames50 + "]}", 422, "is too long (maximum is 50 frames)"},
      {R"({"kind":"error","type":"T","frames":[{"function":"f","file":"a","line":-1,"column":0}]})", 422,
       "has a negative line or column"},
      {R"({"kind":"error","type":"T","frames":[],"browser":null})", 202, ""},
      {R"({"kind":"error","type":"T","frames":[],"browser":"lynx"})", 422, "is not included in the list"},
  };
  for (const auto& c : cases) {
    auto w = post(c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " " << w.body;
    // An empty expected text is found in any body, so for the accepted cases only the status
    // counts.
    EXPECT_NE(w.body.find(c.has), std::string::npos) << w.body;
  }
  std::string big = R"({"kind":"error","type":"T","frames":[],"message":"m")";
  // Spaces before the closing brace keep the JSON valid while filling it to exactly 16384 bytes,
  // which is accepted. One more space makes 16385, and that is refused.
  big += std::string(16384 - big.size() - 1, ' ') + "}";
  EXPECT_EQ(big.size(), 16384u);
  EXPECT_EQ(post(big).status, 202);
  big.insert(big.size() - 1, " ");
  auto over = post(big);
  EXPECT_EQ(over.status, 422) << over.body;
}

}  // namespace
}  // namespace velmo::reports
