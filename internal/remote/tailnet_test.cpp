/*
 * Checks the tailnet functions in two ways. The Tailnet tests feed Host, Serving and Serve canned
 * output through a fake runner and compare the results and the exact error texts. The RealTest
 * cases run the real runner against small shell scripts named tailscale, placed first on a
 * temporary search path, to check argument passing, error reporting and the time limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote/tailnet.hpp"
#include "testutil/testutil.hpp"

namespace velmo::remote::tailscale {
namespace {

// A runner that answers every command with `out`, or fails with `err`.
CLI answering(std::string out, std::string err = {}, std::vector<std::string>* args = nullptr) {
  // The texts are copied into the runner, but args stays a pointer, so the caller's vector must
  // outlive it. The arguments are recorded before the failure is returned.
  return [=](const std::vector<std::string>& a) -> Result<std::string> {
    if (args) *args = a;
    if (!err.empty()) return Fail(Error::New(err));
    return out;
  };
}

TEST(Tailnet, Host) {
  struct Case {
    // An empty problem marks a case that must succeed with `want`; otherwise the error must equal
    // `problem` to the letter.
    std::string doc, want, problem;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net.","CertDomains":["box.tail1.ts.net"]}})",
       "box.tail1.ts.net", ""},
      {R"({"Self":{"DNSName":"box.tail1.ts.net","CertDomains":["box.tail1.ts.net"]},"Peer":{}})", "box.tail1.ts.net",
       ""},
      {R"({"BackendState":"Stopped","Self":{"DNSName":"box.tail1.ts.net.","CertDomains":["x"]}})", "",
       "tailscale isn't up (it's Stopped): run tailscale up"},
      {R"({"BackendState":"NeedsLogin"})", "", "tailscale isn't up (it's NeedsLogin): run tailscale up"},
      {R"({"BackendState":"Running","Self":{"DNSName":".","CertDomains":["x"]}})", "",
       "this node has no tailnet DNS name. Turn on MagicDNS and HTTPS certificates for the tailnet"},
      {R"({"BackendState":"Running","Self":{}})", "",
       "this node has no tailnet DNS name. Turn on MagicDNS and HTTPS certificates for the tailnet"},
      {R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net.","CertDomains":[]}})", "",
       "the tailnet's HTTPS certificates are off: turn them on in Tailscale's admin console (DNS)"},
      {R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net."}})", "",
       "the tailnet's HTTPS certificates are off: turn them on in Tailscale's admin console (DNS)"},
  };
  for (const auto& c : cases) {
    auto got = Host(answering(c.doc));
    if (c.problem.empty()) {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(got.error().Text(), c.problem);
    }
  }
  auto broken = Host(answering("{not json"));
  ASSERT_FALSE(broken);
  // Just the prefix is compared, because the rest is the JSON library's own wording.
  EXPECT_TRUE(broken.error().Text().starts_with("`tailscale status --json`: ")) << broken.error().Text();
  // Valid JSON with a number where text belongs must fail under the same prefix as broken JSON,
  // not pass as an empty state.
  auto mistyped = Host(answering(R"({"BackendState":7})"));
  ASSERT_FALSE(mistyped);
  EXPECT_TRUE(mistyped.error().Text().starts_with("`tailscale status --json`: "));
  auto failed = Host(answering("", "tailscale isn't installed"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "`tailscale status` failed (tailscale isn't installed). Is Tailscale up?");
}

TEST(Tailnet, Serving) {
  using Map = std::map<std::string, std::string>;
  // Used for two ports: 443 finds the proxy, and 8443 must find nothing although the document is
  // the same.
  const std::string proxied = R"({"Web":{"box.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:4000"}}}}})";
  struct Case {
    std::string doc;
    int port;
    // The two-host case lists b before a, yet expects "/" from b and "/a" from a, which shows that
    // the sorted order decides. The last case holds ports 4431 and 1443, which both contain 443
    // and must not match it.
    Map want;
  } cases[] = {
      {"", 443, {}},
      {" \n\t", 443, {}},
      {"{}", 443, {}},
      {proxied, 443, {{"/", "http://127.0.0.1:4000"}}},
      {proxied, 8443, {}},
      {R"({"Web":{"box.ts.net:8443":{"Handlers":{"/docs":{"Path":"/srv/docs"},"/hi":{"Text":"hello"},"/x":{}}}}})",
       8443, {{"/docs", "files at /srv/docs"}, {"/hi", "text"}, {"/x", "text"}}},
      {R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"},"80":{"TCPForward":"127.0.0.1:80"}}})", 443,
       {{"tcp", "127.0.0.1:22"}}},
      {R"({"TCP":{"443":{"HTTPS":true}}})", 443, {}},
      {R"({"Web":{"b.ts.net:443":{"Handlers":{"/":{"Proxy":"http://b"}}},"a.ts.net:443":{"Handlers":{"/":{"Proxy":"http://a"},"/a":{"Proxy":"http://a2"}}}}})",
       443, {{"/", "http://b"}, {"/a", "http://a2"}}},
      {R"({"Web":{"box.ts.net:4431":{"Handlers":{"/":{"Proxy":"http://x"}}},"box.ts.net:1443":{"Handlers":{"/":{"Proxy":"http://y"}}}}})",
       443, {}},
  };
  for (const auto& c : cases) {
    auto got = Serving(answering(c.doc), c.port);
    ASSERT_TRUE(got) << c.doc << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.doc;
  }
  auto broken = Serving(answering("[1"), 443);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("`tailscale serve status --json`: "));
  auto failed = Serving(answering("", "boom"), 443);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "`tailscale serve status` failed (boom). Is Tailscale up?");
}

TEST(Tailnet, ServeRunsTheBackgroundCommand) {
  std::vector<std::string> args;
  ASSERT_TRUE(Serve(answering("ignored output", "", &args), 8443, "http://127.0.0.1:4000"));
  // The target stays a separate last argument, and the runner's output has no effect on the
  // result.
  EXPECT_EQ(args, (std::vector<std::string>{"serve", "--bg", "--https=8443", "http://127.0.0.1:4000"}));
  auto failed = Serve(answering("", "tailscale serve --bg: denied"), 443, "http://127.0.0.1:4000");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "tailscale serve --bg: denied");
}

// The real runner against stand-in programs on a search path of their own.
class RealTest : public ::testing::Test {
 protected:
  // The scripts' directory comes first, so they hide any installed tailscale. The system
  // directories stay on the path because the scripts call tools such as dirname and sleep.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { setenv("PATH", saved_.c_str(), 1); }

  void program(const std::string& body) {
    auto p = dir_ / "tailscale";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and started.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  testutil::TempDir dir_;
  std::string saved_;
};

TEST_F(RealTest, ArgumentsReachTheProgramAsTheyAre) {
  // The script moves into its own directory first, so a file created by an expanded argument would
  // land where the count below sees it.
  program("cd \"$(dirname \"$0\")\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done");
  std::vector<std::string> args{"serve", "$(touch made-by-shell)", "a b;touch also-made", "`touch third`"};
  auto out = Real()(args);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "serve\n$(touch made-by-shell)\na b;touch also-made\n`touch third`\n");
  // The one entry expected is the script itself; a second would mean a shell had interpreted an
  // argument.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(RealTest, FailuresSayWhat) {
  struct Case {
    // The first body shows that error text is used with its surrounding spaces trimmed. The second
    // writes to standard output alone, so the message falls back to the exit status and "partial"
    // isn't shown.
    std::string body, problem;
  } cases[] = {
      {"echo '  logged out  ' >&2; exit 1", "tailscale status --json: logged out"},
      {"echo partial; exit 3", "tailscale status --json: exit status 3"},
  };
  for (const auto& c : cases) {
    program(c.body);
    auto out = Real()({"status", "--json"});
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().Text(), c.problem);
  }
  std::filesystem::remove(dir_ / "tailscale");
  // The path is narrowed to the now empty directory, so a tailscale installed on the machine can't
  // be found instead.
  setenv("PATH", dir_.path().c_str(), 1);
  auto missing = Real()({"status", "--json"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "tailscale isn't installed");
}

TEST_F(RealTest, AHangingProgramIsStoppedAtTheLimit) {
  // The shell's child keeps the output open too: the whole group goes.
  program("sleep 30; echo late");
  auto start = std::chrono::steady_clock::now();
  auto out = Real(std::chrono::milliseconds(300))({"serve", "status", "--json"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "tailscale serve status --json didn't finish within 0.3s");
  // The bound lies far above the 300 ms limit to allow for slow machines, yet well below the 30
  // seconds the sleep would take if the runner waited for it.
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmo::remote::tailscale
