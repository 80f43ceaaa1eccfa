/*
 * Drives the MCP HTTP handler in process: a built request goes straight into it and a Recorder
 * keeps the status, headers and body. The fixture opens a database in a temporary directory,
 * registers two small tools over it and accepts one bearer token. Its helpers build on one
 * another: one posts a raw body, the next parses the answer, the last unwraps a tool's result. The
 * tests after the fixture's own need no database and call the proof, proof handler and escaping
 * functions directly.
 */
#include "mcp/mcp.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "api/recorder_test.hpp"
#include "ratelimit/ratelimit.hpp"
#include "testutil/testutil.hpp"

namespace velmo::mcp {
namespace {

namespace json = boost::json;
using api::testing::MakeRequest;
using api::testing::Recorder;

// The tool's arguments. Its description macro is what reflection reads, so a field missing from
// that list would not be seen as an argument.
struct GetArgs {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetArgs, (), (id))
struct NoArgs {};
// The empty lists describe a type without members, so whatever member a caller sends to this tool
// is refused as unknown.
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

constexpr std::string_view kOrigin = "http://velmo.localhost:4000";

class MCPTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the registry needs the open database, and the handler needs the
  // registry. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    std::vector<tools::Tool> list{
        tools::New<GetArgs>("get_note", "Get a note", "One note.", {{"id", "The note's id."}},
                            [](const Context&, const db::Tx&, const GetArgs& a) -> Result<api::RawJSON> {
                              // The id selects the outcome, so one tool covers the different ways
                              // a call can end. This one is an API error with its own status and
                              // details.
                              if (a.id == "missing")
                                return Fail(api::Error{.Status = 404, .Code = "not_found", .Message = "Not found.",
                                                       .Details = {{"id", {"gone"}}}});
                              // A plain error without a status. Its text must not reach the
                              // client, which ToolResults checks.
                              if (a.id == "broken") return Fail(Error::New("disk on fire"));
                              if (a.id == "bad")
                                return Fail(api::ParamError("id", "must be an id"));
                              // Returned as a success although the JSON stops inside a string, so
                              // only a check of the tool's output can catch it.
                              if (a.id == "cut") return api::RawJSON(R"({"title":"A)");
                              // Holds the characters that have to be escaped on the way out. The
                              // id is inserted as it stands, so it must be plain text for the
                              // result to remain valid JSON.
                              return api::RawJSON(R"({"title":"A & B <b>)" + a.id + "\u2028\"}");
                            }),
        tools::New<NoArgs>("today", "Today", "The day.", {},
                           [](const Context&, const db::Tx&, const NoArgs&) -> Result<api::RawJSON> {
                             // Valid JSON but not an object, which decides whether the answer can
                             // carry structured content.
                             return api::RawJSON(R"([1,2])");
                           }),
    };
    // The handler's options take a plain pointer to the registry, so it lives on the heap, owned
    // by the fixture, for as long as the handler may use it.
    reg_ = std::make_unique<tools::Registry>(tools::NewRegistry(*db_, std::move(list)));
    Options o;
    o.Registry = reg_.get();
    o.Origin = std::string(kOrigin);
    o.Version = "1.2.3";
    // An empty Status lets the request through. Only the Authorization header is looked at, so a
    // session cookie cannot stand in for the token.
    o.Bearer = [this](http::Request& r) -> Status {
      ++bearerCalls_;
      if (r.header.Get("Authorization") != "Bearer good")
        return Fail(api::Error{.Status = 401, .Code = "unauthorized", .Message = "This token has been revoked."});
      return {};
    };
    handler_ = Handler(std::move(o));
  }

  // Sends one request that is acceptable by default: a good token and both accepted media types. A
  // test therefore names only the header it wants to differ.
  Recorder post(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string method = "POST") {
    auto r = MakeRequest(std::move(method), "/mcp", std::move(body));
    r.ctx = Context::Background();
    r.header.Set("Authorization", "Bearer good");
    r.header.Set("Accept", "application/json, text/event-stream");
    // Runs after the defaults so that it can override them. An empty value removes the header
    // altogether, which lets a case leave out a default instead of sending it blank.
    for (const auto& [k, v] : headers) {
      if (v.empty()) r.header.Del(k);
      else r.header.Set(k, v);
    }
    Recorder w;
    handler_(w, r);
    return w;
  }
  // The answer's JSON-RPC message.
  json::object rpc(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The status is not checked here, only shown when parsing fails. A body that is no JSON object
    // gives an empty object, so callers may have to look for a member before using it.
    auto w = post(std::move(body), std::move(headers));
    json::error_code ec;
    auto v = json::parse(w.body, ec);
    EXPECT_FALSE(ec) << w.status << " " << w.body;
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }
  // The result of a tools/call; empty args send no arguments member.
  json::object callTool(std::string_view name, std::string_view args) {
    // The comma belongs to the fragment, so leaving the fragment out still gives valid JSON. With
    // args null, the params end in ,"arguments":null after the name.
    std::string arguments = args.empty() ? "" : fmt::format(R"(,"arguments":{})", args);
    // Doubled braces are literal ones in a fmt string. The name and args are pasted in unescaped,
    // so they must already be fit for JSON.
    auto m = rpc(fmt::format(R"({{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{{"name":"{}"{}}}}})", name,
                             arguments));
    // Looked up before the subscript below, because operator[] would insert a null for a missing
    // member and hide the error message being reported.
    if (!m.contains("result")) {
      ADD_FAILURE() << json::serialize(m);
      return {};
    }
    return m["result"].as_object();
  }

  // Members are destroyed in reverse order: the handler before the registry it points to, the
  // registry before its database, and the database before the directory holding its file. Keep
  // this order when adding members.
  testutil::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<tools::Registry> reg_;
  http::Handler handler_;
  int bearerCalls_ = 0;
};

// Checks made around the JSON-RPC dispatch, and their order. A GET without a batch is a 405, but a
// GET carrying [] is a 400, so the batch check comes before the method check. Unknown methods and
// unknown tools are answered with status 200 and an error object, while malformed messages get a
// 400.
TEST_F(MCPTest, AnswersBeforeTheProtocol) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Each row changes one thing about a good request. The too large row puts kMaxBody filler
  // characters inside a ping, so the JSON around them takes it over the limit of 4194304 bytes.
  struct Case {
    std::string name, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string want;  // a part of the body
  } cases[] = {
      {"same origin", ping, {{"Origin", std::string(kOrigin)}}, "POST", 200, R"("result":{})"},
      {"other port", ping, {{"Origin", "http://velmo.localhost:4001"}}, "POST", 403, "invalid_origin"},
      {"other scheme", ping, {{"Origin", "https://velmo.localhost:4000"}}, "POST", 403, "invalid_origin"},
      {"no token", ping, {{"Authorization", ""}}, "POST", 401, "This token has been revoked."},
      {"session cookie only", ping, {{"Authorization", ""}, {"Cookie", "velmo_session=abc"}}, "POST", 401,
       "unauthorized"},
      {"GET", "", {}, "GET", 405, "Method Not Allowed"},
      {"batch", " \r\n\t [" + ping + "]", {}, "POST", 400, "batch_not_supported"},
      {"batch on GET", "[]", {}, "GET", 400, "batch_not_supported"},
      {"form", ping, {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST", 415,
       "Content-Type must be 'application/json'"},
      {"json with charset", ping, {{"Content-Type", "Application/JSON; charset=utf-8"}}, "POST", 200, "result"},
      {"accept json only", ping, {{"Accept", "application/json"}}, "POST", 400,
       "Accept must contain both 'application/json' and 'text/event-stream'"},
      {"accept in two headers", ping, {{"Accept", "text/event-stream;q=1, application/json"}}, "POST", 200, "result"},
      {"old version", ping, {{"MCP-Protocol-Version", "2024-10-07"}}, "POST", 400,
       "Bad Request: Unsupported protocol version (supported versions: 2025-11-25,2025-06-18,2025-03-26,2024-11-05)"},
      {"known version", ping, {{"MCP-Protocol-Version", "2025-03-26"}}, "POST", 200, "result"},
      {"too large", R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")" + std::string(kMaxBody, 'x') + "\"}", {},
       "POST", 413, "request body exceeds 4194304 bytes"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, "POST", 202, ""},
      {"response", R"({"jsonrpc":"2.0","id":9,"result":{}})", {}, "POST", 202, ""},
      {"not json", "{nope", {}, "POST", 400, R"("code":-32700)"},
      {"not an object", "\"ping\"", {}, "POST", 400, R"("code":-32700)"},
      {"not 2.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", {}, "POST", 400, R"({"code":-32600)"},
      {"no version", R"({"id":1,"method":"ping"})", {}, "POST", 400, R"({"code":-32600)"},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", {}, "POST", 400, R"("id":null)"},
      {"unknown method", R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", {}, "POST", 200,
       R"("id":"a","error":{"code":-32601)"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"drop_everything"}})", {},
       "POST", 200, R"("error":{"code":-32602,"message":"Unknown tool: drop_everything"})"},
  };
  for (const auto& c : cases) {
    auto w = post(c.body, c.headers, c.method);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body.substr(0, 300);
    // A substring match, so a row pins only the part of the answer it is about.
    EXPECT_NE(w.body.find(c.want), std::string::npos) << c.name << ": " << w.body.substr(0, 300);
    // HTTP requires a 405 to name the methods that are allowed.
    if (c.status == 405) { EXPECT_EQ(w.h.Get("Allow"), "POST") << c.name; }
  }
}

// An answered request may be stored but must be revalidated and not transformed. The refused GET
// and the accepted notification must not be stored at all.
TEST_F(MCPTest, CacheHeaders) {
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").h.Get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(post("", {}, "GET").h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").h.Get("Cache-Control"), "no-store");
}

// Version negotiation: a supported version is echoed, and an unknown one such as 1999-01-01 is
// answered with 2025-11-25 instead of an error. This differs from the MCP-Protocol-Version header,
// where an unsupported value is a 400.
TEST_F(MCPTest, Handshake) {
  struct Case {
    std::string asked, agreed;
  } cases[] = {{"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    auto m = rpc(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + c.asked +
                 R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    // A reference into m, so m has to stay alive while the result is examined.
    auto& result = m["result"].as_object();
    EXPECT_EQ(result["protocolVersion"].as_string(), c.agreed);
    EXPECT_EQ(json::serialize(result["serverInfo"]), R"({"name":"velmo","title":"Velmo","version":"1.2.3"})");
    EXPECT_EQ(result["instructions"].as_string(), kInstructions);
    EXPECT_TRUE(result["capabilities"].as_object().contains("tools"));
  }
  // The instructions' quotes reach the client as they stand.
  EXPECT_NE(post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")
                .body.find(R"(searching \"me\" finds them)"),
            std::string::npos);
}

TEST_F(MCPTest, ListsTheRegistrysToolsInOrder) {
  auto m = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  auto& list = m["result"].as_object()["tools"].as_array();
  ASSERT_EQ(list.size(), 2u);
  // Comparing the serialized text also pins the member order. The schema's property comes from the
  // described field of GetArgs, and its description from the pair given to tools::New in SetUp.
  EXPECT_EQ(json::serialize(list[0]),
            R"({"name":"get_note","title":"Get a note","description":"One note.",)"
            R"("inputSchema":{"type":"object","properties":{"id":{"type":"string","description":"The note's id."}},"required":["id"],"additionalProperties":false},)"
            R"("annotations":{"title":"Get a note","readOnlyHint":true,"idempotentHint":true,"openWorldHint":false}})");
  EXPECT_EQ(list[1].as_object().at("name").as_string(), "today");
}

TEST_F(MCPTest, ToolResults) {
  // Success: the same JSON as text and as structured content, with the
  // characters that matter to HTML escaped in both.
  auto w = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_note","arguments":{"id":"x"}}})");
  EXPECT_NE(w.body.find(R"("structuredContent":{"title":"A \u0026 B \u003cb\u003ex\u2028"})"), std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find(R"("text":"{\"title\":\"A \\u0026 B \\u003cb\\u003ex\\u2028\"}")"), std::string::npos)
      << w.body;
  // Covers the whole body, so a raw ampersand outside the two places above would fail as well.
  EXPECT_EQ(w.body.find('&'), std::string::npos);
  // The request's id is escaped as well; a tool whose answer is no JSON is an internal error.
  auto named = post(R"({"jsonrpc":"2.0","id":"<&>","method":"tools/call","params":{"name":"get_note","arguments":{"id":"x"}}})");
  EXPECT_NE(named.body.find(R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e","result":{"content":)"), std::string::npos)
      << named.body;
  auto cut = rpc(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_note","arguments":{"id":"cut"}}})");
  // JSON-RPC's internal error code. The truncated output fails the request itself, unlike the
  // failures below, which are results marked isError.
  EXPECT_EQ(cut["error"].as_object()["code"].as_int64(), -32603) << json::serialize(cut);

  // Failures the caller of a tool can read, each as JSON text inside an ordinary result. The 404
  // gets a hint in place of its own message and loses its details, and "disk on fire" is replaced
  // by a general message. An empty arguments object and an absent one give the same "is required"
  // error. Arguments that are no object are reported under base, as there is no argument to blame.
  struct Case {
    std::string name, args, text;
  } cases[] = {
      {"get_note", R"({"id":"missing"})",
       R"({"error":{"code":"not_found","message":"Not found: check the id (search finds them)."}})"},
      {"get_note", R"({"id":"broken"})",
       R"({"error":{"code":"internal_error","message":"Something went wrong reading Velmo."}})"},
      {"get_note", R"({"id":"bad"})",
       R"({"error":{"code":"invalid_arguments","details":{"id":["must be an id"]},"message":"Invalid arguments: id must be an id."}})"},
      {"get_note", R"({"id":5})",
       R"({"error":{"code":"invalid_arguments","details":{"id":["must be a string"]},"message":"Invalid arguments: id must be a string."}})"},
      {"get_note", R"({})",
       R"({"error":{"code":"invalid_arguments","details":{"id":["is required"]},"message":"Invalid arguments: id is required."}})"},
      {"get_note", "",
       R"({"error":{"code":"invalid_arguments","details":{"id":["is required"]},"message":"Invalid arguments: id is required."}})"},
      {"today", R"({"x":1})",
       R"({"error":{"code":"invalid_arguments","details":{"x":["isn't an argument of this tool"]},"message":"Invalid arguments: x isn't an argument of this tool."}})"},
      {"today", R"("text")",
       R"({"error":{"code":"invalid_arguments","details":{"base":["The arguments must be a JSON object"]},"message":"Invalid arguments: The arguments must be a JSON object."}})"},
  };
  for (const auto& c : cases) {
    auto r = callTool(c.name, c.args);
    EXPECT_TRUE(r["isError"].as_bool()) << c.args;
    EXPECT_EQ(r["content"].as_array()[0].as_object()["text"].as_string(), c.text) << c.args;
    // Failures travel as text alone, so a client can't mistake an error for the tool's structured
    // output.
    EXPECT_FALSE(r.contains("structuredContent")) << c.args;
  }
  // A result that is no object goes as text only.
  auto list = callTool("today", "null");
  // Null arguments are accepted here, whereas the string "text" was refused above.
  EXPECT_EQ(list["content"].as_array()[0].as_object()["text"].as_string(), "[1,2]");
  EXPECT_FALSE(list.contains("structuredContent"));
  // Success leaves the flag out instead of sending false.
  EXPECT_FALSE(list.contains("isError"));
}

TEST(Prove, IsTheHMACOfTheChallenge) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Prove("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
  // A 32-byte digest is 256 bits, which takes 43 base64 characters at 6 bits each. Padding would
  // make it 44.
  EXPECT_EQ(Prove("k", "c").size(), 43u);
}

// Covers the challenge's length limits, the fixed error body, repeatability, and what happens when
// the key is taken away.
TEST(ProofHandler, Answers) {
  std::string key = "0123456789abcdef0123456789abcdef";
  auto limits = std::make_shared<ratelimit::Limiter>([] { return SystemNow(); });
  // The key is captured by reference and fetched through the callback, so clearing it later in the
  // test changes what this same handler does.
  auto h = ProofHandler([&key] { return key; }, limits);
  auto send = [&](std::string method, std::string body) {
    auto r = MakeRequest(std::move(method), "/mcp/proof", std::move(body));
    r.ctx = Context::Background();
    Recorder w;
    h(w, r);
    return w;
  };
  // Sixteen characters of two bytes each in UTF-8, 32 bytes in all.
  std::string two16;
  for (int i = 0; i < 16; ++i) two16 += "\u00e9";
  // Lengths 15 and 129 fail where 16 and 128 pass. The member name matches in a different case,
  // and text after the closing brace is ignored. In the last row a 20-character challenge is
  // refused once 1000 characters of padding are added, so the body's size is limited too.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"challenge":")" + std::string(15, 'a') + "\"}", 400},
      {R"({"challenge":")" + std::string(16, 'a') + "\"}", 200},
      {R"({"challenge":")" + std::string(128, 'a') + "\"}", 200},
      {R"({"challenge":")" + std::string(129, 'a') + "\"}", 400},
      {R"({"challenge":")" + two16 + "\"}", 200},
      {R"({"Challenge":")" + std::string(20, 'a') + R"(","other":1} and then anything)", 200},
      {"", 400},
      {"[]", 400},
      {R"({"challenge":12345678901234567890})", 400},
      {R"({"challenge":")" + std::string(20, 'a') + R"(","pad":")" + std::string(1000, 'p') + "\"}", 400},
  };
  for (const auto& c : cases) {
    auto w = send("POST", c.body);
    EXPECT_EQ(w.status, c.status) << c.body.substr(0, 60) << ": " << w.body;
    if (c.status == 400) {
      // Whatever was wrong with the body, the answer is the same, down to the newline at its end.
      EXPECT_EQ(w.body,
                R"({"error":{"code":"invalid_parameter","message":"challenge must be 16 to 128 characters.","details":{"challenge":["must be 16 to 128 characters"]}}})"
                "\n");
    }
  }
  auto a = send("POST", R"({"challenge":"abcdefghijklmnopq"})");
  EXPECT_EQ(a.body, "{\"proof\":\"" + Prove(key, "abcdefghijklmnopq") + "\"}\n");
  EXPECT_EQ(a.h.Get("Cache-Control"), "no-store");
  // The proof depends on the key and challenge alone, so asking again gives the same answer.
  EXPECT_EQ(send("POST", R"({"challenge":"abcdefghijklmnopq"})").body, a.body);

  auto g = send("GET", "");
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(g.h.Get("Allow"), "POST");
  EXPECT_NE(g.body.find("POST only"), std::string::npos);

  // Without a key the endpoint answers as if it did not exist. GET changes from 405 to 404, so the
  // key is checked before the method.
  key.clear();
  EXPECT_EQ(send("GET", "").status, 404);
  EXPECT_EQ(send("POST", R"({"challenge":"abcdefghijklmnopq"})").status, 404);
}

TEST(ProofHandler, SharesTheTokenRateLimit) {
  auto limits = std::make_shared<ratelimit::Limiter>([] { return SystemNow(); });
  // Uses up 299 calls of the token budget under the key of a background context. The requests
  // below carry the same kind of context, so they draw on the same count.
  for (int i = 0; i < 299; ++i) ASSERT_TRUE(limits->Allow(ratelimit::APIToken, ratelimit::ClientKey(Context::Background())));
  auto h = ProofHandler([] { return std::string("k"); }, limits);
  auto send = [&] {
    auto r = MakeRequest("POST", "/mcp/proof", R"({"challenge":"abcdefghijklmnopq"})");
    r.ctx = Context::Background();
    Recorder w;
    h(w, r);
    return w.status;
  };
  // The 300th use is the last one allowed and the 301st is refused, so the order of these two
  // matters.
  EXPECT_EQ(send(), 200);
  EXPECT_EQ(send(), 429);
}

// U+2027 is the near miss: in UTF-8 it shares its first two bytes with U+2028 and U+2029, so a
// match on those bytes alone would escape it too. The quotes that form the JSON stay as they are.
TEST(EscapeJSON, OnlyTheFiveCharacters) {
  EXPECT_EQ(EscapeJSON("{\"a\":\"<&>\u2028\u2029\u2027é\"}"),
            "{\"a\":\"\\u003c\\u0026\\u003e\\u2028\\u2029\u2027é\"}");
}

}  // namespace
}  // namespace velmo::mcp
