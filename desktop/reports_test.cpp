/*
 * Follows a crash report from raw text to delivery: scrubbing and fingerprinting first, then stack
 * frame names, posting, the crash file, and real crashes. The delivery tests run a fake HTTP
 * service in the process, whose answer comes from a local status variable that the test changes
 * between calls. Tests that need an uncaught exception fork a child, let it die and read the crash
 * file it left, since the parent has to live on to check it. The crash hook belongs to the whole
 * process, so a test that installs it leaves it in place for the tests after it.
 */
#include "desktop/reports.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "desktop/fakehttp.hpp"
#include "desktop/stackframes.hpp"
#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

// Each pair is an input and its scrubbed form, and many sit beside a near miss that must stay as
// it is. Text in single quotes is redacted unless a line break splits it, while the (reading
// 'name') form and double quotes survive. Four dotted numbers become [ip] even with .5 after them,
// but not with a letter directly before or after. Five digits are a number, four are not, and
// digits joined to letters, as in id12345, stay. The ids ending in V and L differ in that letter
// alone, and the one with L is kept.
TEST(ScrubText, PersonalDataLeaves) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Cannot read properties of undefined (reading 'name')", "Cannot read properties of undefined (reading 'name')"},
      {"Unexpected token 'x' in JSON", "Unexpected token '[redacted]' in JSON"},
      {"it's and don't", "it's and don't"},
      // An apostrophe after a letter of any script stays inside its word.
      {"Huệ's 'draft'", "Huệ's '[redacted]'"},
      {"ნინო's 'x'", "ნინო's '[redacted]'"},
      {"ครู's 'x'", "ครู's '[redacted]'"},
      {"անի's 'x'", "անի's '[redacted]'"},
      {"½'s 'x'", "½'s '[redacted]'"},
      {"・'x'", "・'[redacted]'"},
      {"say 'hello\nthere'", "say 'hello\nthere'"},
      {"Cannot set property \"title\" of null", "Cannot set property \"title\" of null"},
      {"fetch http://127.0.0.1:8080/v1?q=1 failed", "fetch [url] failed"},
      {"1http://127.0.0.1", "1[url]"},
      {"://x", "://x"},
      {"mail ann.lee@example.com.", "mail [email]."},
      {"a@b", "a@b"},
      {"x@host.c", "x@host.c"},
      {"10.0.0.1", "[ip]"},
      {"v10.0.0.1", "v10.0.0.1"},
      {"1.2.3.4.5", "[ip].5"},
      {"1.2.3.4a", "1.2.3.4a"},
      {"fe80::1", "[ip]"},
      {"2001:db8:0:0:1:0:0:1", "[ip]"},
      {"at 12:30:45", "at 12:30:45"},
      {"id 01ARZ3NDEKTSV4RRFFQ69G5FAV", "id [id]"},
      {"id 01arz3ndektsv4rrffq69g5fav", "id [id]"},
      {"id 01ARZ3NDEKTSV4RRFFQ69G5FAL", "id 01ARZ3NDEKTSV4RRFFQ69G5FAL"},
      {std::string(64, 'a'), "[id]"},
      {"550e8400-e29b-41d4-a716-446655440000", "[id]"},
      {"server.local.", "[host]."},
      {"notes.txt and config.json", "notes.txt and config.json"},
      {"my_host.example.com", "my_host.example.com"},
      {"+44 20 7946 0958", "[number]"},
      {"call 12345", "call [number]"},
      {"id12345 and 1234", "id12345 and 1234"},
      {"/Users/ann/Library", "~/Library"},
      {"/Users/ann", "~"},
      {"/home/ann/x", "~/x"},
      {"/Volumes/Backup Disk/x", "/Volumes/[redacted]/x"},
      {"c:\\users\\ann", "c:\\users\\ann"},
      {"C:\\Users\\Ann Lee\\AppData", "~\\AppData"},
      {std::string("nul\0byte", 8), "nulbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubText(c.in), c.out) << c.in;
  // The input has 5006 characters, so a result of exactly 1000 shows the cut.
  EXPECT_EQ(ScrubText(std::string(5000, 'x') + " 12345").size(), 1000u);
  EXPECT_EQ(ScrubHomePaths("/Users/ann lee/x", true), "~/x");
  // With spaces allowed, a home name ends only at the next slash. Without one, nothing tells where
  // "ann lee" stops and other words begin, so the text stays whole.
  EXPECT_EQ(ScrubHomePaths("/Users/ann lee", true), "/Users/ann lee");
}

TEST(Reports, TheBuilderCutsCleansAndFingerprints) {
  using namespace std::chrono;
  // The 120 ms come out as ".12" below: trailing zeros of the fraction are dropped, and a whole
  // second has no fraction at all.
  ReportClock when = sys_days{2026y / 12 / 15} + 3h + 21min + 7s + 120ms;
  std::vector<Frame> frames;
  // Sixty frames with 300-character names exceed both limits at once, 50 frames and 200 characters
  // a name. The file is a web address, to show that scheme, host, port and query go and the path
  // stays.
  for (int i = 0; i < 60; ++i) frames.push_back({std::string(300, 'f'), "http://127.0.0.1:4017/assets/app.js?v=3", 1, 2});
  Report r = FillReportEnvironment("panic", "panic", "see /home/ann/x", frames, "1.0.0", when);
  EXPECT_EQ(r.frames.size(), 50u);
  EXPECT_EQ(r.frames[0].function.size(), 200u);
  EXPECT_EQ(r.frames[0].file, "/assets/app.js");
  EXPECT_EQ(r.message, "see ~/x");
  EXPECT_EQ(r.occurred_at, "2026-12-15T03:21:07.12Z");
  EXPECT_EQ(r.source, "shell");
  EXPECT_EQ(FormatOccurredAt(sys_days{2026y / 1 / 2}), "2026-01-02T00:00:00Z");

  Report none = FillReportEnvironment("crash", "server exited", "a", {}, "1", when);
  // Without frames the fingerprint is the SHA-256 of source, a zero byte and type. The zero byte
  // is appended as a char, because a string literal holding it would end there when converted to
  // std::string.
  std::string seq = std::string("shell") + '\0' + "server exited";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seq.data()), seq.size(), d);
  std::string hex;
  // Two digits for each byte, padded with a zero, so byte 10 gives "0a" and the 32 bytes always
  // give 64 characters.
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(none.fingerprint, hex);
  // Only the message differs, "b" instead of "a", so it must not enter the fingerprint; otherwise
  // one fault with varying text would count as many.
  Report other = FillReportEnvironment("crash", "server exited", "b", {}, "1", when);
  EXPECT_EQ(other.fingerprint, none.fingerprint);
  // a and b differ in the frame's last number, 1 against 9, which the fingerprint ignores. c
  // differs in the number before it, 2 against 1, which must change the fingerprint.
  Report a = FillReportEnvironment("panic", "t", "", {{"f", "x", 1, 1}}, "1", when);
  Report b = FillReportEnvironment("panic", "t", "", {{"f", "x", 1, 9}}, "1", when);
  Report c = FillReportEnvironment("panic", "t", "", {{"f", "x", 2, 1}}, "1", when);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_NE(a.fingerprint, c.fingerprint);
}

TEST(Reports, KeepFrame) {
  // Runtime, unwinding and thread start frames go, and so do the reporter's own CaptureFrames and
  // OnTerminate. The velmo::desktop prefix alone decides nothing, since WatchServer below shares
  // it and is kept.
  for (std::string drop : {"", "std::rt::panic", "__gnu_cxx::x", "<std::allocator<int>>::f", "_Unwind_Resume",
                           "velmo::desktop::reports::install_hook::{{closure}}", "<unknown>",
                           "std::__invoke_impl<void, F>(std::__invoke_other, F&&)", "__cxa_throw",
                           "boost::stacktrace::basic_stacktrace<std::allocator<boost::stacktrace::frame> >::init(unsigned long, unsigned long)",
                           "velmo::desktop::CaptureFrames()", "velmo::desktop::(anonymous namespace)::OnTerminate()",
                           "execute_native_thread_routine", "start_thread", "clone3"})
    EXPECT_FALSE(KeepFrame(drop)) << drop;
  for (std::string keep : {"velmo::desktop::StartServer", "velmo::desktop::(anonymous namespace)::WatchServer(Watched)",
                           "velmo::desktop::RaiseTestCrash()::{lambda()#1}::operator()() const"})
    EXPECT_TRUE(KeepFrame(keep)) << keep;
}

TEST(Reports, FunctionNamesLoseTheirReturnType) {
  // The return type cannot be cut at the first space, because template arguments, "(anonymous
  // namespace)" and a trailing const contain spaces too. The first result is also in the drop list
  // of the KeepFrame test, which expects names without a return type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"void std::__invoke_impl<void, F>(std::__invoke_other, F&&)", "std::__invoke_impl<void, F>(std::__invoke_other, F&&)"},
      {"char const* std::find<char const*, char>(char const*, char const*)",
       "std::find<char const*, char>(char const*, char const*)"},
      {"std::vector<int, std::allocator<int> > velmo::Make<int>()", "velmo::Make<int>()"},
      {"velmo::desktop::RaiseTestCrash()::{lambda()#1}::operator()() const",
       "velmo::desktop::RaiseTestCrash()::{lambda()#1}::operator()() const"},
      {"velmo::desktop::(anonymous namespace)::WatchServer(velmo::desktop::(anonymous namespace)::Watched)",
       "velmo::desktop::(anonymous namespace)::WatchServer(velmo::desktop::(anonymous namespace)::Watched)"},
      {"main", "main"},
      {"", ""},
  };
  for (auto [demangled, name] : cases) EXPECT_EQ(FunctionName(demangled), name) << demangled;
}

TEST(Reports, PostingGivesAnOutcome) {
  // The handler captures status by reference, so each request is answered with the value set just
  // before it.
  int status = 201;
  testing::FakeHTTP service([&](const testing::FakeRequest&) { return testing::FakeAnswer{status, ""}; });
  HttpClient http;
  Report r;
  // The first entry spells out std::pair because the list's element type is deduced from it; the
  // bare braces after it convert to that type.
  for (auto [code, want] : {std::pair{201, SendOutcome::Sent}, {404, SendOutcome::Dropped}, {503, SendOutcome::Retry}}) {
    status = code;
    EXPECT_EQ(PostReport(Context::Background(), http, service.origin(), r), want) << code;
  }
  auto got = service.requests();
  ASSERT_FALSE(got.empty());
  // Requests are recorded in order, so the first is the one answered with 201.
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/reports");
  EXPECT_EQ(got[0].body, ReportToJSON(r));
  EXPECT_NE(got[0].head.find("Content-Type: application/json"), std::string::npos);
  // Getting no answer counts as Retry, like a 503, and so does an endpoint that is no address at
  // all.
  EXPECT_EQ(PostReport(Context::Background(), http, "http://127.0.0.1:1", r), SendOutcome::Retry);
  EXPECT_EQ(PostReport(Context::Background(), http, "not an address", r), SendOutcome::Retry);
}

TEST(Reports, ThePendingCrashFileIsSentThenDeleted) {
  // mkdtemp writes the final name over the X characters in place, so the template must be a
  // mutable buffer.
  std::string t = (std::filesystem::temp_directory_path() / "velmo-crash-XXXXXX").native();
  std::filesystem::path d = ::mkdtemp(t.data());
  auto file = d / "crash.json";
  int status = 503;
  testing::FakeHTTP service([&](const testing::FakeRequest&) { return testing::FakeAnswer{status, ""}; });
  HttpClient http;
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The report's own occurred_at is now, and the later calls move the time passed in rather than
  // the report to make it older.
  Report fresh = FillReportEnvironment("panic", "panic", "x", {}, "1", now);
  // Retry keeps a report less than a day old, and drops an older one.
  std::ofstream(file) << ReportToJSON(fresh);
  SendPendingCrashReport(Context::Background(), http, service.origin(), file, true, now);
  EXPECT_TRUE(std::filesystem::exists(file));
  // The service still answers 503, but 25 hours is past the one-day limit, so the file goes
  // although nothing was accepted.
  SendPendingCrashReport(Context::Background(), http, service.origin(), file, true, now + std::chrono::hours(25));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Reports off: deleted unsent. Broken: deleted.
  std::ofstream(file) << ReportToJSON(fresh);
  // The request count is taken before the call, to prove that a file deleted with reports off was
  // not sent first.
  std::size_t before = service.requests().size();
  SendPendingCrashReport(Context::Background(), http, service.origin(), file, false, now);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(service.requests().size(), before);
  std::ofstream(file) << "{broken";
  SendPendingCrashReport(Context::Background(), http, service.origin(), file, true, now);
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(d);
}

TEST(Reports, TheTestCrashIsCaughtOnItsOwnThread) {
  // The test crash fills the pending report and not this crash file, so the path only has to be
  // set.
  InstallHook("2.0.0-beta.1", std::filesystem::temp_directory_path() / "velmo-never" / "crash.json");
  auto r = RaiseTestCrash();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "TestCrash");
  EXPECT_EQ(r->kind, "panic");
  EXPECT_EQ(r->message, "a test crash report, sent on purpose");
  ASSERT_FALSE(r->frames.empty());
  EXPECT_EQ(r->frames[0].function, "");  // the location frame
  // A second crash in the same process must be reported too, so the first one may not use up the
  // hook.
  EXPECT_FALSE(RaiseTestCrash()->frames.empty());
  // Where it was raised: the function, its file and line, also in the
  // location frame.
  ASSERT_GE(r->frames.size(), 2u);
  // Frame 0 is the location frame without a function name, so the function that threw is frame 1.
  // Prefix and suffix are compared because the lambda's name and the build directory vary.
  EXPECT_TRUE(r->frames[1].function.starts_with("velmo::desktop::RaiseTestCrash()")) << r->frames[1].function;
  EXPECT_TRUE(r->frames[1].file.ends_with("desktop/reports.cpp")) << r->frames[1].file;
  EXPECT_GT(r->frames[1].line, 0u);
  EXPECT_EQ(r->frames[0].file, r->frames[1].file);
  EXPECT_EQ(r->frames[0].line, r->frames[1].line);
}

// The crash file over the outcomes of one start: what is sent, and whether
// the file is there for the next start.
TEST(Reports, TheCrashFileOfThePreviousRun) {
  std::string t = (std::filesystem::temp_directory_path() / "velmo-crash-XXXXXX").native();
  std::filesystem::path d = ::mkdtemp(t.data());
  auto file = d / "crash.json";
  int status = 201;
  testing::FakeHTTP service([&](const testing::FakeRequest&) { return testing::FakeAnswer{status, ""}; });
  HttpClient http;
  auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string valid = ReportToJSON(FillReportEnvironment("panic", "panic", "boom", {}, "1.2.0", at));
  // Variants are edited out of the valid JSON, so each differs from a good report in one member.
  auto replaced = [&](const std::string& pattern, const std::string& with) {
    return std::regex_replace(valid, std::regex(pattern), with);
  };
  using namespace std::chrono_literals;
  const struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no crash file
    int status;
    bool reachable;
    std::chrono::nanoseconds age;  // the start's time minus the crash's
    // Counts requests that reached the fake service, so an unreachable endpoint gives 0 even
    // though the file is kept.
    int sent;
    bool kept;
  } cases[] = {
      {"no file", std::nullopt, 201, true, 0h, 0, false},
      {"empty", "", 201, true, 0h, 0, false},
      {"null", "null", 201, true, 0h, 0, false},
      {"no fingerprint", replaced(R"("fingerprint":"[^"]*",?)", ""), 201, true, 0h, 0, false},
      {"extra member", "{\"browser\":\"x\"," + valid.substr(1), 201, true, 0h, 1, false},
      {"refused 400", valid, 400, true, 0h, 1, false},
      {"refused 413", valid, 413, true, 0h, 1, false},
      {"503, two hours old", valid, 503, true, 2h, 1, true},
      {"unreachable, two hours old", valid, 201, false, 2h, 0, true},
      {"503, 25 hours old", valid, 503, true, 25h, 1, false},
      {"503, exactly a day old", valid, 503, true, 24h, 1, false},
      {"503, an hour in the future", valid, 503, true, -1h, 1, true},
      {"503, a date without a time", replaced(R"("occurred_at":"[^"]*")", R"("occurred_at":"2026-12-15")"), 503, true, 0h, 1,
       false},
  };
  // At exactly 24 hours a report is no longer less than a day old and is dropped, while a crash
  // time in the future gives a negative age and is kept. A date without a time earns no retry even
  // at age 0.
  for (const auto& c : cases) {
    // Rows that keep the file would otherwise hand it to the next row, and "no file" needs it
    // gone.
    std::filesystem::remove(file);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the file is read.
    if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
    status = c.status;
    std::size_t before = service.requests().size();
    std::string endpoint = c.reachable ? service.origin() : "http://127.0.0.1:1";
    // Moving the start's time instead of the crash's lets one JSON text serve all ages.
    SendPendingCrashReport(Context::Background(), http, endpoint, file, true, at + c.age);
    auto got = service.requests();
    EXPECT_EQ(int(got.size() - before), c.sent) << c.name;
    EXPECT_EQ(std::filesystem::exists(file), c.kept) << c.name;
    // A failed EXPECT does not stop the loop, so the size check keeps back() from being an earlier
    // row's request.
    if (c.sent && got.size() > before) {
      // The extra member is gone from the body, so the file is parsed and written anew, not
      // forwarded as it is.
      EXPECT_EQ(got.back().body.find("browser"), std::string::npos) << c.name;
      EXPECT_NE(got.back().body.find("\"boom\""), std::string::npos) << c.name;
    }
  }
  std::filesystem::remove_all(d);
}

// An exception nothing catches leaves crash.json, once.
TEST(Reports, AnUncaughtExceptionLeavesACrashFile) {
  std::string t = (std::filesystem::temp_directory_path() / "velmo-crash-XXXXXX").native();
  std::filesystem::path d = ::mkdtemp(t.data());
  // The test does not create "home", so the report can only appear if the code under test makes
  // the directory.
  auto file = d / "home" / "crash.json";
  // The second round finds the first report still waiting and must leave it, as the message check
  // below confirms.
  for (int round = 0; round < 2; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      InstallHook("1.0.0", file);
      // An exception leaving a std::thread's function ends in std::terminate. Thrown directly in
      // the test body, it could be caught by GoogleTest, and the child would go on running tests.
      std::thread([round] { throw std::runtime_error(round == 0 ? "first at /home/ann/x" : "second"); }).join();
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The child must still die by a signal after the hook has run, so the hook does not hide the
    // crash.
    EXPECT_TRUE(WIFSIGNALED(st));
  }
  std::ifstream in(file);
  std::string json((std::istreambuf_iterator<char>(in)), {});
  auto r = ParseReport(json);
  ASSERT_TRUE(r) << json;
  EXPECT_EQ(r->message, "first at ~/x");
  EXPECT_EQ(r->type, "panic");
  std::filesystem::remove_all(d);
}

// Two functions that throw what nothing catches, each on a line of its own.
constexpr std::uint32_t kFirstThrow = __LINE__ + 1;
[[gnu::noinline]] void ThrowFromHere() { throw std::runtime_error("here"); }
// The throw must stay on the very next line, for this constant and the one above: even a comment
// in between makes __LINE__ + 1 wrong. noinline keeps each function as a frame of its own.
constexpr std::uint32_t kSecondThrow = __LINE__ + 1;
[[gnu::noinline]] void ThrowFromThere() { throw std::runtime_error("there"); }

// A panic's frames name the function that threw, its file and its line,
// internal linkage and all; the location frame is that place. Panics in
// two places have two fingerprints.
TEST(Reports, APanicsFramesNameTheFunctionFileAndLineThatThrew) {
  testing::TempDir d("velmo-crash");
  const struct Case {
    std::string name;
    void (*thrower)();
    std::uint32_t line;
  } cases[] = {{"ThrowFromHere", ThrowFromHere, kFirstThrow}, {"ThrowFromThere", ThrowFromThere, kSecondThrow}};
  std::vector<std::string> fingerprints;
  for (const auto& c : cases) {
    // Each thrower gets its own file, because a waiting report is never overwritten.
    auto file = d.path / c.name / "crash.json";
    pid_t pid = ::fork();
    if (pid == 0) {
      // If an earlier test installed the hook, the child inherited it through fork, and this call
      // just points it to the new file.
      InstallHook("1.0.0", file);
      std::thread(c.thrower).join();
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    auto r = ParseReport(testing::Slurp(file));
    ASSERT_TRUE(r) << c.name;
    ASSERT_GE(r->frames.size(), 2u) << c.name;
    const Frame& location = r->frames[0];
    const Frame& thrower = r->frames[1];
    EXPECT_EQ(location.function, "") << c.name;
    EXPECT_TRUE(location.file.ends_with("desktop/reports_test.cpp")) << location.file;
    EXPECT_EQ(location.line, c.line) << c.name;
    EXPECT_NE(thrower.function.find("(anonymous namespace)::" + c.name + "()"), std::string::npos) << thrower.function;
    EXPECT_EQ(thrower.file, location.file) << c.name;
    EXPECT_EQ(thrower.line, c.line) << c.name;
    // Empty names are let through because KeepFrame refuses them, yet the location frame has one.
    for (const auto& f : r->frames)
      EXPECT_TRUE(f.function.empty() || KeepFrame(f.function)) << c.name << ": " << f.function;
    fingerprints.push_back(r->fingerprint);
  }
  // Source and type are the same for both, and the message does not count, so the frames must make
  // the difference.
  EXPECT_NE(fingerprints[0], fingerprints[1]);
}

}  // namespace
}  // namespace velmo::desktop
