/*
 * Checks the bridge from its text helpers up to a whole input stream, with fake HTTP servers in
 * place of the real one. The helpers are called directly on tables of input and expected text. The
 * other tests pass messages through Bridge::forward or Bridge::run and compare the lines handed
 * back, the text on standard error and the requests a fake recorded. Settings with a URL send
 * straight to it; settings with a data directory instead make the bridge read the address file and
 * ask for a proof first. The proxy tests change the environment of the whole process, so they
 * can't run beside other tests in it.
 */
#include "mcp.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>

#include "base/encoding.hpp"
#include "datadir/datadir.hpp"
#include "desktop/fakehttp.hpp"
#include "mcp/mcp.hpp"
#include "testutil/testutil.hpp"

namespace velmo::cmd::bridge {
namespace {

using desktop::testing::FakeAnswer;
using desktop::testing::FakeHTTP;
using desktop::testing::FakeRequest;

TEST(Bridge, Answers) {
  struct Case {
    // An empty type is read as JSON. In an event stream, the data lines of one event are joined
    // before parsing, so {"b": and 2 on two lines become {"b":2}. The last event counts even
    // without a blank line after it. Text that isn't complete JSON gives an empty list, not an
    // error.
    std::string type, body;
    std::vector<std::string> want;
  } cases[] = {
      {"application/json", "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1, \"result\": {\"a\": \"x y\"}\n}",
       {R"({"jsonrpc":"2.0","id":1,"result":{"a":"x y"}})"}},
      {"", R"( {"a":"\u00e9 \" "} )", {R"({"a":"\u00e9 \" "})"}},
      {"text/event-stream; charset=utf-8", "event: message\ndata: {\"a\":1}\n\ndata: {\"b\":\r\ndata:2}\n\n",
       {R"({"a":1})", R"({"b":2})"}},
      {"text/event-stream", "id: 1\ndata:{\"c\":3}", {R"({"c":3})"}},
      {"text/event-stream", ": comment\n\ndata: nope\n\n", {}},
      {"application/json", "", {}},
      {"application/json", "{\"a\":", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(answers(c.type, c.body), c.want) << c.body;
}

TEST(Bridge, ProblemAndErrorLines) {
  EXPECT_EQ(problem(R"({"error":{"code":"x","message":"Something went wrong."}})"), "Something went wrong.");
  // The keys are matched whatever their case.
  EXPECT_EQ(problem(R"({"Error":{"Message":"Cased."}})"), "Cased.");
  // A body that isn't JSON gives its first line with text, trimmed of spaces and the carriage
  // return.
  EXPECT_EQ(problem("\n  upstream down\r\nmore\n"), "upstream down");
  // An empty message counts as none, so the body itself is shown.
  EXPECT_EQ(problem(R"({"error":{"message":""}})"), R"({"error":{"message":""}})");
  EXPECT_EQ(problem("  \n"), "no reason given");

  EXPECT_EQ(rpcError("", -32700, "Parse error: each line must be one JSON-RPC message."),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: each line must be one JSON-RPC message."}})");
  EXPECT_EQ(rpcError(R"("abc")", -32000, "a <b> & c\u2028"),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32000,"message":"a \u003cb\u003e \u0026 c\u2028"}})");
}

// A wildcard listen address can't be dialled as such, so it becomes the loopback address of its
// family, and the IPv4-mapped wildcard becomes 127.0.0.1. Loopback addresses and localhost pass
// unchanged. Another machine's address, another host name or a bare port is an error.
TEST(Bridge, LoopbackListen) {
  struct Case {
    std::string listen, want;
  } cases[] = {
      {"0.0.0.0:4000", "127.0.0.1:4000"},   {"[::]:4000", "[::1]:4000"},
      {"[::ffff:0.0.0.0]:4000", "127.0.0.1:4000"}, {"127.0.0.1:4000", "127.0.0.1:4000"},
      {"[::1]:80", "[::1]:80"},             {"localhost:4000", "localhost:4000"},
      {"192.168.1.5:4000", "error"},        {"velmo.example:4000", "error"},
      {"4000", "error"},
  };
  for (const auto& c : cases) {
    auto got = loopbackListen(c.listen);
    // The word "error" stands for a failed Result, so one field of the table covers both outcomes.
    EXPECT_EQ(got ? *got : "error", c.want) << c.listen;
  }
}

// The bridge against a fake server, with its standard error.
struct Session {
  // Declared before b because the bridge keeps a reference to it: members are built in this order
  // and destroyed in reverse, so the stream outlives the bridge.
  std::ostringstream err;
  Bridge b;
  explicit Session(config::MCP s) : b(std::move(s), err) {}
  // Calls forward directly, so the line must already be trimmed and the results carry no newline;
  // run deals with both.
  std::vector<std::string> send(std::string_view line) { return b.forward(Context::Background(), line); }
};

// The value of a request header. The search includes the line break before the name, so the name
// can't match inside another header's value. Case matters, and a missing header gives "(none)",
// which differs from an empty value.
std::string header(const FakeRequest& r, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  auto at = r.head.find(key);
  if (at == std::string::npos) return "(none)";
  at += key.size();
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

TEST(Bridge, StatusesOfTheServer) {
  FakeAnswer next;
  // The handler reads next by reference at each request, so setting next before a send picks that
  // send's answer.
  FakeHTTP srv([&](const FakeRequest&) { return next; });
  const std::string req = R"({"jsonrpc":"2.0","id":"abc","method":"tools/list"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string url = srv.origin();
  struct Case {
    int status;
    std::string body, headers, line;
    std::string want;  // the one line written, or the error's message
  } cases[] = {
      {200, "{ \"jsonrpc\":\"2.0\", \"id\":\"abc\", \"result\":{} }", "Content-Type: application/json\r\n", req,
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {202, "", "", note, ""},
      {401, "", "", req, "The token was refused. Make a new one in Velmo's Settings → API tokens."},
      {429, "", "", req, "Too many requests to Velmo. Try again in a minute."},
      {404, "", "", req, url + " doesn't serve MCP. Check it's Velmo's address, and that Velmo is up to date."},
      {302, "", "Location: https://elsewhere.example/\r\n", req,
       "Velmo at " + url +
           " answered with a redirect (302), which isn't followed. Set VELMO_URL to the address you open Velmo at."},
      {500, R"({"error":{"code":"internal_error","message":"Something went wrong."}})", "", req,
       "Velmo refused the request (500): Something went wrong."},
      {503, "busy\nsecond line", "", req, "Velmo refused the request (503): busy"},
      {500, "", "", req, "Velmo refused the request (500): no reason given"},
      {200, "", "Content-Type: application/json\r\n", req, "Velmo's answer wasn't JSON-RPC."},
      {200, std::string(kMaxAnswer + 1, ' '), "", req, "Velmo's answer was too large."},
  };
  for (const auto& c : cases) {
    next = FakeAnswer{c.status, c.body, c.headers};
    // A new session for each case keeps the error text of earlier cases out of the comparison.
    Session r({url, "", "tok"});
    auto out = r.send(c.line);
    // Status 200 alone doesn't mean success: the empty and the oversized answer also have it, so
    // the expected text picks the branch. A failure shows the same message twice, on standard
    // error and in an error line with the request's id.
    if (c.status == 200 && c.want.starts_with("{")) {
      EXPECT_EQ(out, std::vector<std::string>{c.want});
      EXPECT_EQ(r.err.str(), "");
    } else if (c.want.empty()) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(r.err.str(), "");
    } else {
      EXPECT_EQ(r.err.str(), "velmo mcp: " + c.want + "\n");
      EXPECT_EQ(out, std::vector<std::string>{rpcError(R"("abc")", -32000, c.want)});
    }
  }
  // A body of exactly the limit passes.
  next = FakeAnswer{200, std::string(kMaxAnswer - 2, ' ') + "{}", "Content-Type: application/json\r\n"};
  Session r({url, "", "tok"});
  // The limit is inclusive: kMaxAnswer - 2 spaces and the two braces make 8388608 bytes, while one
  // byte over it failed in the table above.
  EXPECT_EQ(r.send(req), std::vector<std::string>{"{}"});

  // A notification that fails writes only to standard error; ids go back as sent.
  next = FakeAnswer{401, "", ""};
  Session n({url, "", "tok"});
  EXPECT_TRUE(n.send(note).empty());
  // A null id is treated like a missing one: the failure gets no line for the client.
  EXPECT_TRUE(n.send(R"({"jsonrpc":"2.0","id":null,"method":"x"})").empty());
  // The first 26 characters reach just into the "error" key, which shows the id 7 returned as a
  // number, not a string.
  EXPECT_EQ(n.send(R"({"jsonrpc":"2.0","id":7,"method":"x"})")[0].substr(0, 26), R"({"jsonrpc":"2.0","id":7,"e)");
  // Three sends failed, so three copies of the same line are expected, the two without a line for
  // the client included.
  EXPECT_EQ(n.err.str().size(), 3 * std::string("velmo mcp: The token was refused. Make a new one in Velmo's Settings → API tokens.\n").size());

  // Lines that are no message are never sent.
  auto before = srv.requests().size();
  // A batch, text that isn't JSON, a method that isn't a string, and text after the object. The
  // error carries a null id even where the line had id 1.
  for (std::string bad : {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "nope", R"({"id":1,"method":5})",
                          R"({"id":1} trailing)"})
    EXPECT_EQ(n.send(bad), std::vector<std::string>{rpcError("", -32700,
                                                             "Parse error: each line must be one JSON-RPC message.")});
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(Bridge, HeadersAndTheProtocolVersion) {
  FakeAnswer next{200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                  "Content-Type: application/json\r\n"};
  FakeHTTP srv([&](const FakeRequest&) { return next; });
  Session r({srv.origin(), "", "tok"});
  r.send(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
  r.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  r.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The second initialize is answered with an error and so without a version. The version agreed
  // earlier must stay in use, which the ping after it checks.
  next.body = R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"no"}})";
  r.send(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})");
  r.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].target, "/mcp");
  EXPECT_EQ(header(got[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(header(got[0], "Accept"), "application/json, text/event-stream");
  EXPECT_EQ(header(got[0], "Content-Type"), "application/json");
  EXPECT_TRUE(header(got[0], "User-Agent").starts_with("velmo-mcp/"));
  EXPECT_EQ(header(got[0], "MCP-Protocol-Version"), "(none)");
  // The first ping's answer held a protocolVersion too, yet this request goes without the header.
  // It first appears on the ping after initialize has been answered.
  EXPECT_EQ(header(got[1], "MCP-Protocol-Version"), "(none)");
  EXPECT_EQ(header(got[2], "MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(header(got[4], "MCP-Protocol-Version"), "2025-06-18");
  // The message travels in the body exactly as it was given.
  EXPECT_EQ(got[2].body, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
}

TEST(Bridge, NoProxyForThisMachine) {
  FakeHTTP srv([](const FakeRequest&) -> FakeAnswer {
    return {200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "Content-Type: application/json\r\n"};
  });
  // Nothing listens at the proxy's address.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  // Loopback is tried both as a number and by name. Going through the proxy would fail, so an
  // answer shows that the connection was direct.
  for (std::string url : {srv.origin(), "http://localhost:" + std::to_string(srv.port())}) {
    Session r({url, "", "tok"});
    EXPECT_EQ(r.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
              std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"})
        << url << ": " << r.err.str();
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(srv.requests().size(), 2u);
}

// A name that begins like a loopback address is another machine's: it goes
// through the proxy from the environment.
TEST(Bridge, ANameLikeALoopbackAddressUsesTheProxy) {
  FakeHTTP proxy([](const FakeRequest&) -> FakeAnswer {
    return {200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "Content-Type: application/json\r\n"};
  });
  // Settings inherited from the outer environment could exempt the host or name another proxy, so
  // they are cleared and http_proxy alone decides.
  for (auto v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  Session r({"http://127.0.0.1.velmo.test:4000", "", "tok"});
  // The result is kept so that the variable is unset before any check can end the test early.
  auto out = r.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ::unsetenv("http_proxy");
  EXPECT_EQ(out, std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"}) << r.err.str();
  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  // A proxy receives the full address in the request line, where a direct request has just /mcp.
  EXPECT_EQ(got[0].target, "http://127.0.0.1.velmo.test:4000/mcp");
}

// A server on this machine found through its address file.
class AddressFile : public ::testing::Test {
 protected:
  // The raw key. The address file gets it in Base64URL form, while mcp::Prove takes it as it is.
  std::string key_ = "0123456789abcdef0123456789abcdef";
  std::string proofKey_ = key_;  // what the server answering holds
  int proofStatus_ = 200;
  // Plays the server: it answers /mcp/proof from proofKey_ and proofStatus_, and other targets
  // with a result. The handler uses those two members, so they are declared first and exist for as
  // long as the server does.
  FakeHTTP srv_{[this](const FakeRequest& r) -> FakeAnswer {
    if (r.target == "/mcp/proof") {
      auto at = r.body.find("\"challenge\":\"");
      // 13 is the length of the text searched for, "challenge":" with its quotes and colon, so c
      // starts at the value and takes its 43 characters.
      std::string c = r.body.substr(at + 13, 43);
      return {proofStatus_, "{\"proof\":\"" + mcp::Prove(proofKey_, c) + "\"}", "Content-Type: application/json\r\n"};
    }
    return {200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "Content-Type: application/json\r\n"};
  }};
  testutil::TempDir dir_;

  void address(std::string listen, std::string key) {
    auto w = datadir::WriteAddress(dir_.path(), listen, "http://velmo.localhost:" + std::to_string(srv_.port()), key);
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(w) << w.error().Text();
  }
  std::string listen() { return "127.0.0.1:" + std::to_string(srv_.port()); }
  std::vector<std::string> send(std::string& err) {
    // The empty URL makes the bridge look in the data directory. Each call builds a new bridge, so
    // nothing carries over from one send to the next.
    Session r({"", dir_.path().string(), "tok"});
    auto out = r.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    err = r.err.str();
    return out;
  }
  // The requests that reached /mcp, which carry the token.
  std::size_t tokenRequests() {
    std::size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.target == "/mcp";
    return n;
  }
};

TEST_F(AddressFile, ProvesTheServerBeforeSendingTheToken) {
  address(listen(), Base64URL(key_));
  std::string err;
  EXPECT_EQ(send(err), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  EXPECT_EQ(err, "");
  auto got = srv_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/mcp/proof");
  EXPECT_EQ(header(got[0], "Authorization"), "(none)");
  EXPECT_EQ(header(got[0], "Host"), "velmo.localhost:" + std::to_string(srv_.port()));
  EXPECT_EQ(header(got[1], "Host"), "velmo.localhost:" + std::to_string(srv_.port()));
  EXPECT_EQ(header(got[1], "Authorization"), "Bearer tok");
  // Each message asks again, with a new challenge.
  send(err);
  got = srv_.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].target, "/mcp/proof");
  EXPECT_NE(got[0].body, got[2].body);
}

TEST_F(AddressFile, RefusesWhatCannotProveItself) {
  std::string err;
  std::string data = dir_.path().string();
  // No file.
  EXPECT_EQ(send(err).size(), 1u);
  EXPECT_EQ(err, "velmo mcp: Velmo isn't running (no address in " + data + "). Open the Velmo app and try again.\n");
  // Not this machine.
  address("192.168.1.20:4000", Base64URL(key_));
  send(err);
  EXPECT_EQ(err, "velmo mcp: The address in " + data +
                     " isn't this machine's (192.168.1.20:4000). Set VELMO_URL to Velmo's address.\n");
  // No key.
  address(listen(), "");
  send(err);
  EXPECT_EQ(err, "velmo mcp: Update Velmo: the version running at http://velmo.localhost:" +
                     std::to_string(srv_.port()) + " can't prove it's Velmo, so Claude can't find it on its own.\n");
  // Another program on the port: a wrong proof, or none.
  address(listen(), Base64URL(key_));
  // The address file keeps the right key, so the proof made with this one doesn't match it.
  proofKey_ = "another key";
  send(err);
  EXPECT_EQ(err, "velmo mcp: Something else is answering at " + listen() + ". Quit and reopen Velmo.\n");
  proofKey_ = key_;
  // The proof is right again, so the status alone causes this refusal.
  proofStatus_ = 404;
  send(err);
  EXPECT_EQ(err, "velmo mcp: Something else is answering at " + listen() + ". Quit and reopen Velmo.\n");
  // Counted over all the sends so far: the refusals came before any request to /mcp, and so before
  // the token was sent.
  EXPECT_EQ(tokenRequests(), 0u);
  // Nothing listening.
  address("127.0.0.1:1", Base64URL(key_));
  send(err);
  // This message names the address for people, while a failed proof names the listen address,
  // where the other program was found.
  EXPECT_EQ(err, "velmo mcp: Velmo isn't running at http://velmo.localhost:" + std::to_string(srv_.port()) +
                     ". Open the Velmo app and try again. If it's already open, set Claude up again in Velmo's "
                     "Settings → API tokens.\n");
}

TEST_F(AddressFile, OneBridgeReadsTheFileAndAsksForTheProofAtEveryMessage) {
  // A server that moved to another port, then another program on that port.
  std::string movedKey = key_;
  FakeHTTP moved([&](const FakeRequest& r) -> FakeAnswer {
    if (r.target == "/mcp/proof") {
      std::string c = r.body.substr(r.body.find("\"challenge\":\"") + 13, 43);
      return {200, "{\"proof\":\"" + mcp::Prove(movedKey, c) + "\"}", "Content-Type: application/json\r\n"};
    }
    return {200, R"({"jsonrpc":"2.0","id":1,"result":{"moved":true}})", "Content-Type: application/json\r\n"};
  });
  auto targets = [](FakeHTTP& srv) {
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) out.push_back(r.target);
    return out;
  };
  // One bridge for all three messages, unlike the fixture's send, so an address or a proof
  // remembered from an earlier message would show up here.
  Session one({"", dir_.path().string(), "tok"});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  address(listen(), Base64URL(key_));
  EXPECT_EQ(one.send(ping), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  address("127.0.0.1:" + std::to_string(moved.port()), Base64URL(key_));
  EXPECT_EQ(one.send(ping), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"moved":true}})"});
  // The old server saw only the first message's pair of requests; the second message went wholly
  // to the new port.
  EXPECT_EQ(targets(srv_), (std::vector<std::string>{"/mcp/proof", "/mcp"}));
  EXPECT_EQ(targets(moved), (std::vector<std::string>{"/mcp/proof", "/mcp"}));

  // The same bridge, the same file: the program now on that port can't prove itself.
  movedKey = "another key";
  auto refused = one.send(ping);
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(R"("code":-32000)"), std::string::npos) << refused[0];
  // The third message adds a proof request but no /mcp, so an earlier good proof doesn't vouch for
  // a later message.
  EXPECT_EQ(targets(moved), (std::vector<std::string>{"/mcp/proof", "/mcp", "/mcp/proof"}));
  // Comparing the whole text also shows that the two messages before it wrote nothing to standard
  // error.
  EXPECT_EQ(one.err.str(), "velmo mcp: Something else is answering at 127.0.0.1:" + std::to_string(moved.port()) +
                               ". Quit and reopen Velmo.\n");
}

TEST(BridgeRun, ForwardsLinesInOrderUntilTheInputEnds) {
  // Echoes the request body, so the output shows what was forwarded and in which order.
  FakeHTTP srv([](const FakeRequest& r) -> FakeAnswer {
    return {200, r.body, "Content-Type: application/json\r\n"};
  });
  // Blank lines are skipped without an answer, the carriage return is trimmed, and the last line
  // counts although no newline ends it. The [1] gets its parse error in its place between the two
  // answers and doesn't stop the run.
  std::istringstream in("\n   \n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\r\n[1]\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}");
  std::ostringstream out, err;
  Bridge b({srv.origin(), "", "tok"}, err);
  auto st = b.run(Context::Background(), in, out);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out.str(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n" +
                           rpcError("", -32700, "Parse error: each line must be one JSON-RPC message.") +
                           "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}\n");
  // Of the three lines with text, the two messages reached the server; the [1] was answered by the
  // bridge itself.
  EXPECT_EQ(srv.requests().size(), 2u);

  // One character over the limit, 8388609 in all. Unlike a line that can't be parsed, this ends
  // the run with an error.
  std::istringstream big(std::string(kMaxLine + 1, 'x') + "\n");
  auto failed = b.run(Context::Background(), big, out);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("reading stdin: ")) << failed.error().Text();
}

}  // namespace
}  // namespace velmo::cmd::bridge
