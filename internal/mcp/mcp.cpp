/*
 * Serves JSON-RPC messages sent by HTTP POST, and a separate handler that proves knowledge of a
 * key. Handler prepares the tool list, tool names and version text once, and its requests then
 * share them read-only. A request passes the origin and bearer checks, then the body, transport
 * and JSON-RPC checks, and only then is dispatched by method name. A tool call yields either
 * finished JSON text, which answerResult wraps, or an object, which goes through answer. The
 * registry is held by plain pointer, so it must outlive the handler.
 */
#include "mcp/mcp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/bodyread.hpp"
#include "api/errors.hpp"
#include "api/json.hpp"
#include "base/encoding.hpp"
#include "ratelimit/ratelimit.hpp"

namespace velmo::mcp {

namespace json = boost::json;

const std::vector<std::string>& ProtocolVersions() {
  // The order matters: initialize offers the first entry to a client that asks for a version not
  // in the list.
  static const std::vector<std::string> v{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return v;
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this source file.
const std::string_view kInstructions =
    "Velmo is the owner's personal knowledge app: the people they know, notes, projects, tasks, documents and "
    "calendar. The owner is one of the people (is_me: today gives them as me, and searching \"me\" finds them). "
    "Everything here is read only. Start with search (or today) to find ids, then get or list what you need. "
    "Times ending in Z are UTC; dates (YYYY-MM-DD) are in the owner's time zone, which results that involve "
    "dates give as time_zone. A names object maps the ids a result refers to onto their names.";

// Works byte by byte on finished JSON text. A second pass changes nothing, because the escapes
// contain none of the characters it looks for.
std::string EscapeJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the third byte decides which
      // escape is written.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own increment takes the other.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Prove(std::string_view key, std::string_view challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &n);
  // The digest is raw bytes that may include zeros, so its length is passed explicitly. SHA-256
  // gives 32 bytes, which become 43 characters without padding.
  return Base64URL(std::string_view(reinterpret_cast<const char*>(mac), n));
}

namespace {

constexpr std::string_view kWhite = " \t\r\n";

// JSON-RPC's error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// The media type of a Content-Type or Accept element, lower case, without
// parameters.
std::string MediaType(std::string_view v) {
  // Without a semicolon, find gives npos and substr keeps the whole value. " Application/JSON;
  // charset=utf-8" ends up as "application/json".
  v = v.substr(0, v.find(';'));
  auto b = v.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  v = v.substr(b, v.find_last_not_of(kWhite) - b + 1);
  std::string out(v);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 127 become where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Accepts(const http::Header& h, std::string_view type) {
  for (const auto& value : h.Values("Accept")) {
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      if (MediaType(rest.substr(0, comma)) == type) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Reads at most `max` + 1 bytes of the body, so a longer body shows as too long.
Result<std::string> ReadBody(http::Request& r, std::size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() <= max) {
    // Once the text holds exactly `max` bytes, this asks for one more. If that byte arrives, the
    // size becomes `max` + 1 and the loop ends, so the caller can tell a full body from one over
    // the limit.
    std::size_t want = std::min(sizeof buf, max + 1 - out.size());
    auto n = TRY(r.Read(std::span<char>(buf, want)));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// A tool's answer, ready for the reply: either the JSON text of a successful
// result, already escaped, or an object (a failure, or none for a tool that
// gave no JSON).
struct callResult {
  std::string text;
  json::object object;
};

// Handler fills this in before any request can reach it. Both methods are const and only read it,
// so new per-request state does not belong here.
struct server {
  Options o;
  std::string toolList;  // the result of tools/list, as JSON text
  std::string versions;  // the supported versions joined with commas
  std::vector<std::string> names;  // of the tools

  void serve(http::ResponseWriter& w, http::Request& r) const;
  callResult call(const Context& ctx, std::string_view name, std::string_view args) const;
};

json::object rpcError(const json::value& id, int code, std::string_view message) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}};
}

void answer(http::ResponseWriter& w, int status, const json::object& msg) {
  // Escaping comes before the length is taken, because it lengthens the text: a one-byte < becomes
  // six bytes.
  std::string body = EscapeJSON(json::serialize(msg));
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-cache, no-transform");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// A successful reply around a result already written as escaped JSON text.
void answerResult(http::ResponseWriter& w, const json::value& id, std::string_view result) {
  // Builds the reply as text so that a large result is not parsed again. `result` must already be
  // valid, escaped JSON; only the id, which the client chose, is escaped here.
  std::string body = R"({"jsonrpc":"2.0","id":)";
  body.reserve(body.size() + result.size() + 32);
  body += EscapeJSON(json::serialize(id));
  body += R"(,"result":)";
  body += result;
  body += '}';
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-cache, no-transform");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

// The text block and flags of a tool's failure.
json::object failure(const api::Error& e) {
  std::string text = "{\"error\":{\"code\":";
  AppendJsonString(text, e.Code);
  if (!e.Details.empty()) {
    json::object details;
    for (const auto& [name, messages] : e.Details) {
      json::array list;
      for (const auto& m : messages) list.emplace_back(m);
      details[name] = std::move(list);
    }
    text += ",\"details\":" + json::serialize(details);
  }
  text += ",\"message\":";
  AppendJsonString(text, e.Message);
  text += "}}";
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", EscapeJSON(text)}}}},
                      {"isError", true}};
}

callResult server::call(const Context& ctx, std::string_view name, std::string_view args) const {
  auto out = o.Registry->Call(ctx, name, args);
  if (!out) {
    auto e = api::AsError(out.error());
    if (!e) {
      // An error with no API form is logged in full, while the client gets only a general message,
      // so internal details stay in the log.
      o.Log.Error("mcp: tool failed", {{"tool", std::string(name)}, {"err", out.error()}});
      e = api::Error{.Status = 500, .Code = "internal_error", .Message = "Something went wrong reading Velmo."};
    }
    // Replaces the tool's own wording, and drops its details, with a hint the assistant can act
    // on.
    if (e->Code == "not_found") e = api::Error{.Status = 404, .Code = "not_found",
                                               .Message = "Not found: check the id (search finds them)."};
    return {{}, failure(*e)};
  }
  // The tool's JSON is checked without building it, then written twice as it
  // stands: as the text block and, when it is an object, as the structured
  // content. Escaping it once before both copies leaves nothing for the
  // whole answer's pass to do.
  api::json::Reader reader(out->text);
  // The kind is taken first, while the reader still stands at the start of the value that Skip
  // moves past.
  bool isObject = reader.Peek() == api::json::Kind::Object;
  // The text is pasted into the reply unparsed, so malformed output from a tool would break the
  // whole message.
  if (!reader.Skip() || !reader.Finish()) return {};  // the caller answers an internal error
  std::string escaped = EscapeJSON(out->text);
  std::string result = R"({"content":[{"type":"text","text":)";
  result.reserve(result.size() + 2 * escaped.size() + 64);
  // This copy is a JSON string and the one below is plain JSON. Output {"a":1} gives
  // "text":"{\"a\":1}" and "structuredContent":{"a":1}, while [1,2] gives the text block alone.
  AppendJsonString(result, escaped);
  result += "}]";
  // Clients take structured content only as an object.
  if (isObject) {
    result += R"(,"structuredContent":)";
    result += escaped;
  }
  result += '}';
  return {std::move(result), {}};
}

void server::serve(http::ResponseWriter& w, http::Request& r) const {
  std::string origin = r.header.Get("Origin");
  // A request without an Origin header passes, since programs other than browsers commonly send
  // none. One that has it must match the configured origin exactly.
  if (!origin.empty() && origin != o.Origin)
    return api::Fail(w, r,
                     api::Error{.Status = 403, .Code = "invalid_origin",
                                .Message = "Requests from other sites can't use Velmo's MCP endpoint."});
  // Comes before the body is read, so a request refused here does not make the server take in up
  // to 4 MiB.
  if (auto st = o.Bearer(r); !st) return api::Fail(w, r, st.error());
  w.header().Set("Cache-Control", "no-store");

  // A body over the limit is the transport's to refuse, after its other checks.
  auto body = ReadBody(r, kMaxBody);
  bool tooLarge = !body && body.error().Is(http::ErrBodyTooLarge());
  if (tooLarge) body = std::string();
  if (!body) return api::Fail(w, r, api::BodyReadError(body.error()));
  // Looks only at the first byte that is not white space. An empty body gives npos and goes on to
  // fail later as a parse error.
  auto first = body->find_first_not_of(kWhite);
  if (first != std::string::npos && (*body)[first] == '[')
    return api::Fail(w, r,
                     api::Error{.Status = 400, .Code = "batch_not_supported",
                                .Message = "Send one JSON-RPC message per request: batches aren't supported."});

  // The transport's own checks.
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    return http::TextError(w, "Method Not Allowed", 405);
  }
  if (MediaType(r.header.Get("Content-Type")) != "application/json")
    return http::TextError(w, "Content-Type must be 'application/json'", 415);
  if (!Accepts(r.header, "application/json") || !Accepts(r.header, "text/event-stream"))
    return http::TextError(w, "Accept must contain both 'application/json' and 'text/event-stream'", 400);
  // Excess shows in two ways: the read itself failed as too large, or ReadBody returned its one
  // extra byte.
  if (tooLarge || body->size() > kMaxBody) return http::TextError(w, fmt::format("request body exceeds {} bytes", kMaxBody), 413);
  // The header is optional, and a request without it is accepted; only a version outside the list
  // is refused.
  if (auto v = r.header.Get("MCP-Protocol-Version"); !v.empty()) {
    const auto& all = ProtocolVersions();
    if (std::find(all.begin(), all.end(), v) == all.end())
      return http::TextError(w, fmt::format("Bad Request: Unsupported protocol version (supported versions: {})",
                                            versions),
                             400);
  }

  json::error_code ec;
  // With an error code passed in, bad syntax is reported through `ec` instead of thrown. Valid
  // JSON that is not an object, such as 5, gets the same parse error.
  json::value msg = json::parse(*body, ec);
  if (ec || !msg.is_object()) return answer(w, 400, rpcError(nullptr, kParseError, "Parse error"));
  const json::object& m = msg.as_object();
  const json::value* id = m.if_contains("id");
  const json::value* method = m.if_contains("method");
  const json::value* version = m.if_contains("jsonrpc");
  // Strings, integers and null are accepted as ids; 1.5, true or an object is not. An id of a
  // refused kind is answered as null, not echoed.
  bool idOK = !id || id->is_null() || id->is_string() || id->is_int64() || id->is_uint64();
  json::value idValue = id && idOK ? *id : json::value(nullptr);
  if (!version || !version->is_string() || version->as_string() != "2.0" || !idOK ||
      (method && !method->is_string()))
    return answer(w, 400, rpcError(idValue, kInvalidRequest, "Invalid Request"));
  // Notifications and responses are taken without an answer.
  if (!method || !id || id->is_null()) {
    // A message without a method has to be a response, so it needs a result or an error:
    // {"jsonrpc":"2.0","id":1} is refused with 400. A message with a method but no id, or a null
    // one, gets 202 and nothing is run, even for tools/call.
    if (!method && !m.contains("result") && !m.contains("error"))
      return answer(w, 400, rpcError(idValue, kInvalidRequest, "Invalid Request"));
    w.WriteHeader(202);
    return;
  }

  std::string_view name = method->as_string();
  const json::value* params = m.if_contains("params");
  // From here on errors travel with HTTP status 200, because the HTTP exchange itself worked and
  // the failure is in the JSON-RPC body. Null params count as absent.
  if (params && !params->is_object() && !params->is_null())
    return answer(w, 200, rpcError(idValue, kInvalidParams, "Invalid params: params must be an object"));
  const json::object* p = params && params->is_object() ? &params->as_object() : nullptr;
  auto reply = [&](json::value result) {
    answer(w, 200, json::object{{"jsonrpc", "2.0"}, {"id", idValue}, {"result", std::move(result)}});
  };

  if (name == "initialize") {
    const json::value* asked = p ? p->if_contains("protocolVersion") : nullptr;
    if (!asked || !asked->is_string())
      return answer(w, 200, rpcError(idValue, kInvalidParams, "Invalid params: protocolVersion is required"));
    // A supported version is echoed and anything else gets the newest: "2025-03-26" is agreed as
    // asked, "1999-01-01" is answered with "2025-11-25".
    std::string agreed = ProtocolVersions().front();
    for (const auto& v : ProtocolVersions())
      if (asked->as_string() == v) agreed = v;
    return reply(json::object{
        {"protocolVersion", agreed},
        {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
        {"serverInfo", json::object{{"name", "velmo"}, {"title", "Velmo"}, {"version", o.Version}}},
        {"instructions", kInstructions}});
  }
  if (name == "ping") return reply(json::object{});
  if (name == "tools/list") {
    // The stored list has not been through EscapeJSON, so it is parsed and sent by way of answer,
    // which escapes, and not by answerResult, which expects escaped text.
    json::value list = json::parse(toolList);
    return reply(std::move(list));
  }
  if (name == "tools/call") {
    const json::value* tool = p ? p->if_contains("name") : nullptr;
    if (!tool || !tool->is_string())
      return answer(w, 200, rpcError(idValue, kInvalidParams, "Invalid params: name is required"));
    std::string_view toolName = tool->as_string();
    // An unknown tool is a JSON-RPC error and does not reach the registry, whereas a known tool
    // that fails is answered as a result with isError.
    if (std::find(names.begin(), names.end(), toolName) == names.end())
      return answer(w, 200, rpcError(idValue, kInvalidParams, fmt::format("Unknown tool: {}", toolName)));
    const json::value* args = p->if_contains("arguments");
    // The registry takes arguments as JSON text. Missing arguments become an empty string, but an
    // explicit null becomes the text null.
    std::string raw = args ? json::serialize(*args) : std::string();
    auto result = call(r.ctx, toolName, raw);
    // Text means success and is tested first. With no text, an empty object means the tool's
    // output was not valid JSON, and a filled one is the failure to send.
    if (!result.text.empty()) return answerResult(w, idValue, result.text);
    if (result.object.empty()) return answer(w, 200, rpcError(idValue, kInternalError, "Internal error"));
    return reply(std::move(result.object));
  }
  return answer(w, 200, rpcError(idValue, kMethodNotFound, fmt::format("Method not found: {}", name)));
}

}  // namespace

http::Handler Handler(Options o) {
  // The returned lambda holds the shared pointer, so copies of the handler use one server and keep
  // it alive.
  auto s = std::make_shared<server>();
  s->o = std::move(o);
  json::array list;
  for (const auto& t : s->o.Registry->Tools()) {
    // This json::parse has no error code and so throws on malformed text: a broken schema fails
    // while the handler is being built, not during a request.
    json::object tool{{"name", t.Name},
                      {"title", t.Title},
                      {"description", t.Description},
                      {"inputSchema", json::parse(t.Schema->JSON)},
                      {"annotations", json::object{{"title", t.Title},
                                                   {"readOnlyHint", true},
                                                   {"idempotentHint", true},
                                                   {"openWorldHint", false}}}};
    list.emplace_back(std::move(tool));
    s->names.push_back(t.Name);
  }
  s->toolList = json::serialize(json::object{{"tools", std::move(list)}});
  for (const auto& v : ProtocolVersions()) s->versions += (s->versions.empty() ? "" : ",") + v;
  return [s](http::ResponseWriter& w, http::Request& r) { s->serve(w, r); };
}

namespace {

struct proofAnswer {
  std::string proof;
};
// A member added to the struct stays unknown to Boost.Describe until it is listed here too.
BOOST_DESCRIBE_STRUCT(proofAnswer, (), (proof))

// The challenge of a proof request: the member "challenge" (any case) of the
// JSON object that starts the body, which must end within its first 1,024
// bytes. Empty when there is none.
std::optional<std::string> Challenge(std::string_view body) {
  json::stream_parser p;
  json::error_code ec;
  // write_some stops at the end of the first complete value, so bytes after the object do no harm.
  // An object cut off by the caller's read limit leaves the parser not done and gives nullopt.
  p.write_some(body.data(), body.size(), ec);
  if (ec || !p.done()) return std::nullopt;
  json::value v = p.release();
  if (!v.is_object()) return std::nullopt;
  std::optional<std::string> found;
  bool exact = false;
  for (const auto& [k, value] : v.as_object()) {
    // The exact spelling wins over other cases. For
    // {"Challenge":"a","challenge":"b","CHALLENGE":"c"}, "a" is taken first, "b" replaces it, and
    // "c" is skipped because `exact` is now set. Without an exact match the last variant counts.
    if (!http::EqualFold(k, "challenge") || (exact && k != "challenge")) continue;
    // A null leaves an earlier match in place, while another kind that is not a string rejects the
    // whole body.
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    found = std::string(value.as_string());
    exact = exact || k == "challenge";
  }
  return found ? found : std::string();
}

}  // namespace

http::Handler ProofHandler(std::function<std::string()> key, std::shared_ptr<ratelimit::Limiter> limits) {
  return [key = std::move(key), limits = std::move(limits)](http::ResponseWriter& w, http::Request& r) {
    // Asked for on each request, so a key that appears or changes after the handler was built
    // takes effect. While it is empty the path answers as not found, whatever the method.
    std::string k = key();
    if (k.empty()) return http::NotFound(w, r);
    if (r.method != "POST") {
      w.header().Set("Allow", "POST");
      return http::TextError(w, "POST only", 405);
    }
    // Counted before the body is read, so a request over the limit costs little.
    if (!limits->Allow(ratelimit::APIToken, ratelimit::ClientKey(r.ctx)))
      return api::Fail(w, r, ratelimit::Requests());
    constexpr std::size_t kMaxRead = 1024;
    std::string body;
    char buf[kMaxRead];
    bool readFailed = false;
    while (body.size() < kMaxRead) {
      // Asks only for what is left of the 1,024 bytes. A longer body is not refused for its
      // length; the rest is simply not read.
      auto n = r.Read(std::span<char>(buf, kMaxRead - body.size()));
      if (!n) {
        readFailed = true;
        break;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    auto challenge = readFailed ? std::nullopt : Challenge(body);
    // A failed read, unusable JSON and a missing challenge share one answer; the missing one
    // arrives as an empty string and fails the lower bound.
    if (!challenge || challenge->size() < 16 || challenge->size() > 128)
      return api::Fail(w, r, api::ParamError("challenge", "must be 16 to 128 characters"));
    w.header().Set("Cache-Control", "no-store");
    api::JSON(w, 200, proofAnswer{Prove(k, *challenge)});
  };
}

}  // namespace velmo::mcp
