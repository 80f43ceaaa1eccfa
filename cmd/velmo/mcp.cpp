/*
 * Carries JSON-RPC messages between a program on standard input and output and a Velmo server over
 * HTTP. A reader thread hands lines to the loop in Bridge::run, which passes them one at a time to
 * forward; that finds the server through target, posts the line and returns the lines to print.
 * Without a configured URL, the server comes from the data directory's address file and must pass
 * prove before the token is sent to it. Failures become a line on standard error and, if the
 * message had an id, a JSON-RPC error. The only state kept between messages is the HTTP handle and
 * the protocol version learnt from initialize.
 */
#include "mcp.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/url.hpp"
#include "base/version.hpp"
#include "datadir/datadir.hpp"
#include "http/http.hpp"
#include "mcp/mcp.hpp"

namespace velmo::cmd {

namespace bridge {

namespace json = boost::json;

namespace {

constexpr std::string_view kWhite = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kWhite);
  // Text that is all white has to leave here, since substr throws on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

// A failure whose text is a finished sentence for the person.
struct Sentence {};
Error sentence(std::string text) { return Error::WithDetail(std::move(text), Sentence{}); }

// One object for the whole process, never destroyed. target uses it to tell a server that answered
// wrongly from one that couldn't be reached.
const Error& ErrRefused() {
  static const Error& e = *new Error(Error::New("refused"));
  return e;
}

std::string userAgent() { return fmt::format("velmo-mcp/{}", BuildVersion()); }

// A member of an object by name, in any case; an exact match wins.
const json::value* member(const json::object& o, std::string_view name) {
  if (auto* v = o.if_contains(name)) return v;
  const json::value* found = nullptr;
  // Among names that differ only in case the last one wins: in {"ID":1,"Id":2}, looking for "id"
  // finds 2.
  for (const auto& [k, v] : o)
    if (http::EqualFold(k, name)) found = &v;
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// The HTTP client: one connection at a time, 120 s a request, no redirects.

struct Answer {
  long status = 0;
  std::string contentType;
  std::string body;
  // Set on an answer that Post returns as a success; body then holds only the pieces that still
  // fitted.
  bool tooLarge = false;
};

// Owns one curl handle and uses it for every request, so that a connection can serve the next
// message too. It isn't copyable, because two owners would clean up the same handle twice.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() {
    if (h_) curl_easy_cleanup(h_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a POST; `got` is set when an answer began to arrive. A body
  // longer than `max` stops the read and sets tooLarge.
  Result<Answer> Post(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                      std::string_view body, std::size_t max, bool& got) {
    got = false;
    if (!h_) return Fail("curl: no handle");
    // Clears the previous request's options, which point at locals of that call, but keeps the
    // open connection.
    curl_easy_reset(h_);
    Answer a;
    struct sink {
      Answer* a;
      std::size_t max;
      const Context* ctx;
    } s{&a, max, &ctx};
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
    // A header with no value removes the one curl may add itself; otherwise a larger body could
    // wait for the server's "100 Continue".
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    // curl doesn't copy the body, so it must stay alive until curl_easy_perform returns. The size
    // is given because a string_view has no closing zero to measure by.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 120L);
    // Keeps curl from using signals for its timeouts, as the reader thread runs in the same
    // process.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    // As with the platform's other clients, a proxy from the environment is
    // never used for this machine: the server found through the address file
    // is always dialled on the loopback.
    if (auto u = ParseUri(url); u && config::Loopback(std::string(u->encoded_host()) + ":0"))
      curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) -> size_t {
      auto* s = static_cast<sink*>(u);
      // Checked before the piece is added, so body never grows past max. Returning 0 for a piece
      // that isn't empty makes curl stop with CURLE_WRITE_ERROR, which is accepted below when
      // tooLarge is set.
      if (s->a->body.size() + n > s->max) {
        s->a->tooLarge = true;
        return 0;
      }
      s->a->body.append(p, n);
      return n;
    });
    // The progress callback is off by default. It is switched on here only to look at the context:
    // a result other than 0 aborts the transfer, so a cancelled command needn't sit out the 120
    // seconds.
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, &s);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION,
                     +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       return static_cast<sink*>(u)->ctx->Err() ? 1 : 0;
                     });
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(list);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &a.status);
    // The status is 0 until a response line has come in, so got can be true even when the request
    // then fails. forward words its message by it: "stopped answering" or "isn't running".
    got = a.status != 0;
    if (char* ct = nullptr; curl_easy_getinfo(h_, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) a.contentType = ct;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.tooLarge)) {
      // A cancelled context shows up in curl as an aborted callback, so the context's own error is
      // preferred to curl's text.
      if (auto e = ctx.Err()) return Fail(*e);
      return Fail(Errorf("{}", curl_easy_strerror(rc)));
    }
    return a;
  }

 private:
  CURL* h_;
};

// ---------------------------------------------------------------------------

Bridge::Bridge(config::MCP settings, std::ostream& err)
    : s_(std::move(settings)), err_(err), client_(std::make_unique<Client>()) {}
Bridge::~Bridge() = default;

Result<std::string> loopbackListen(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("{}: missing port in address", listen));
  std::string host(listen.substr(0, colon));
  std::string port(listen.substr(colon + 1));
  // An IPv6 host needs its brackets: "::1:8080" would split into "::1" and "8080", but could as
  // well be an address without a port, so it is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return Fail(Errorf("{}: too many colons in address", listen));
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == 0) return "127.0.0.1:" + port;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    if (std::memcmp(&v6, &any, sizeof v6) == 0) return "[::1]:" + port;
    // ::ffff:0.0.0.0, the IPv4 unspecified address in its mapped form.
    static const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    if (std::memcmp(&v6, mapped, 16) == 0) return "127.0.0.1:" + port;
  }
  if (config::Loopback(listen)) return std::string(listen);
  return Fail(Errorf("{} isn't on the loopback", listen));
}

// Runs again for every message, so a server that restarted at another address is found without
// restarting the bridge. A configured URL is used as given, with no address file and no proof.
Result<Target> Bridge::target(const Context& ctx) {
  if (!s_.URL.empty()) return Target{s_.URL, "", s_.URL};
  auto addr = datadir::ReadAddress(s_.Data);
  if (!addr) {
    if (addr.error().Is(datadir::ErrNoAddress()))
      return Fail(sentence(fmt::format(
          "Velmo isn't running (no address in {}). Open the Velmo app and try again.", s_.Data)));
    return Fail(sentence(addr.error().Text()));
  }
  auto dial = loopbackListen(addr->Listen);
  auto origin = ParseAbsoluteUri(addr->Origin);
  if (!dial || !origin || origin->encoded_host().empty())
    return Fail(sentence(fmt::format("The address in {} isn't this machine's ({}). Set VELMO_URL to Velmo's address.",
                                     s_.Data, addr->Listen)));
  auto key = DecodeBase64URL(addr->Key);
  if (addr->Key.empty() || !key || key->empty())
    return Fail(sentence(fmt::format(
        "Update Velmo: the version running at {} can't prove it's Velmo, so Claude can't find it on its own.",
        addr->Origin)));
  // The connection goes to the loopback over plain http, while the Host header carries the name
  // from the server's origin. The third value is only for messages to the person.
  Target t{"http://" + *dial, std::string(origin->encoded_host_and_port()), addr->Origin};
  // Must come before the target is returned, because forward sends the token to whatever address
  // it gets from here.
  if (auto st = prove(ctx, t.base, t.host, *key); !st) {
    if (st.error().Is(ErrRefused()))
      return Fail(sentence(fmt::format("Something else is answering at {}. Quit and reopen Velmo.", addr->Listen)));
    if (ctx.Err()) return Fail(st.error());
    return Fail(sentence(fmt::format("Velmo isn't running at {}. Open the Velmo app and try again. If it's already "
                                     "open, set Claude up again in Velmo's Settings → API tokens.",
                                     addr->Origin)));
  }
  return t;
}

// Sends a random challenge and accepts the server only if its reply matches what the shared key
// gives for it. ErrRefused means that something answered, but wrongly; a failed connection keeps
// its own error, and target words the two differently.
Status Bridge::prove(const Context& ctx, const std::string& base, const std::string& host, std::string_view key) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("no random bytes for the challenge");
  // Base64url has no quotes or backslashes, so the text can go into the JSON body below without
  // escaping.
  std::string challenge = Base64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  std::vector<std::string> headers{"Content-Type: application/json", "User-Agent: " + userAgent()};
  if (!host.empty()) headers.push_back("Host: " + host);
  bool got = false;
  constexpr std::size_t kProofRead = 4096;
  auto a = TRY(client_->Post(ctx, base + "/mcp/proof", headers, "{\"challenge\":\"" + challenge + "\"}", 2 * kProofRead,
                             got));
  if (a.status != 200) return Fail(ErrRefused());
  std::string_view body = std::string_view(a.body).substr(0, kProofRead);
  json::stream_parser p;
  json::error_code ec;
  // write_some stops after the first complete value and leaves what follows, so trailing text does
  // no harm. A value cut off at 4096 bytes isn't done and is refused.
  p.write_some(body.data(), body.size(), ec);
  if (ec || !p.done()) return Fail(ErrRefused());
  json::value v = p.release();
  const json::value* proof = v.is_object() ? member(v.as_object(), "proof") : nullptr;
  if (!proof || !proof->is_string()) return Fail(ErrRefused());
  std::string want = mcp::Prove(key, challenge);
  std::string_view given = proof->as_string();
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must be equal first; its
  // running time doesn't show where the two differ.
  if (given.size() != want.size() || CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0)
    return Fail(ErrRefused());
  return {};
}

// Returns the lines to print for one message; an empty result means that nothing is to be
// answered. The line is posted as it was read: the parsed value serves only to check it and to
// find its id and method.
std::vector<std::string> Bridge::forward(const Context& ctx, std::string_view line) {
  // The message's id (raw) and method.
  json::error_code ec;
  json::value v = json::parse(line, ec);
  const json::value* method = nullptr;
  const json::value* idv = nullptr;
  if (!ec && v.is_object()) {
    method = member(v.as_object(), "method");
    idv = member(v.as_object(), "id");
  }
  // A missing or null method passes, as a client's reply to the server has none. An array or a
  // method that is a number doesn't, and is answered with a null id.
  if (ec || !v.is_object() || (method && !method->is_string() && !method->is_null()))
    return {rpcError("", -32700, "Parse error: each line must be one JSON-RPC message.")};
  // Kept as JSON text, so the error repeats it in its own type: 7 stays 7 and "7" keeps its
  // quotes. A missing or null id gives an empty string, which marks a message that expects no
  // reply.
  std::string id = idv && !idv->is_null() ? json::serialize(*idv) : std::string();
  std::string methodName = method && method->is_string() ? std::string(method->as_string()) : std::string();

  auto report = [&](const std::string& message) -> std::vector<std::string> {
    err_ << "velmo mcp: " << message << "\n";
    err_.flush();
    if (id.empty()) return {};
    return {rpcError(id, -32000, message)};
  };

  auto t = target(ctx);
  if (!t) {
    // When the command is being stopped, silence is right: the failure comes from the
    // cancellation, not from the server.
    if (ctx.Err()) return {};
    return report(t.error().Text());
  }
  std::vector<std::string> headers{"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                   "Authorization: Bearer " + s_.Token, "User-Agent: " + userAgent()};
  if (!protocol_.empty()) headers.push_back("MCP-Protocol-Version: " + protocol_);
  if (!t->host.empty()) headers.push_back("Host: " + t->host);
  bool got = false;
  auto a = client_->Post(ctx, t->base + "/mcp", headers, line, kMaxAnswer, got);
  if (!a) {
    if (ctx.Err()) return {};
    if (got) return report(fmt::format("Velmo at {} stopped answering. Try again.", t->show));
    return report(fmt::format("Velmo isn't running at {}. Open the Velmo app and try again. If it's already open, "
                              "set Claude up again in Velmo's Settings → API tokens.",
                              t->show));
  }
  // Comes before the status checks, because a body that was cut off can't be used whatever the
  // status.
  if (a->tooLarge) return report("Velmo's answer was too large.");
  long status = a->status;
  if (status >= 300 && status <= 399)
    return report(fmt::format("Velmo at {} answered with a redirect ({}), which isn't followed. Set VELMO_URL to the "
                              "address you open Velmo at.",
                              t->show, status));
  // The server took the message and has nothing to say, as for a notification.
  if (status == 202) return {};
  if (status == 401) return report("The token was refused. Make a new one in Velmo's Settings → API tokens.");
  if (status == 429) return report("Too many requests to Velmo. Try again in a minute.");
  if (status == 404)
    return report(
        fmt::format("{} doesn't serve MCP. Check it's Velmo's address, and that Velmo is up to date.", t->show));
  if (status != 200) return report(fmt::format("Velmo refused the request ({}): {}", status, problem(a->body)));
  auto out = answers(a->contentType, a->body);
  if (out.empty()) return report("Velmo's answer wasn't JSON-RPC.");
  if (methodName == "initialize") {
    // Remembers the version the server chose, which later requests send as MCP-Protocol-Version.
    // If the answer is an error or has no version, the earlier value stays.
    json::value first = json::parse(out.front(), ec);
    if (!ec && first.is_object())
      if (auto* result = first.as_object().if_contains("result"); result && result->is_object())
        if (auto* pv = result->as_object().if_contains("protocolVersion"); pv && pv->is_string() && !pv->as_string().empty())
          protocol_ = std::string(pv->as_string());
  }
  return out;
}

// Handles one message at a time, so answers come out in the order of the lines. A read from
// standard input can't be interrupted, so the reader is detached, never joined: it shares
// ownership of the channel, and the input's buffer has to outlive it.
Status Bridge::run(const Context& ctx, std::istream& in, std::ostream& out) {
  // The reader hands one line at a time to the loop below; it stays at most
  // one line ahead.
  struct channel {
    std::mutex mu;
    // The _any kind, because its wait accepts a stop token and so wakes up on cancellation without
    // a notify.
    std::condition_variable_any cv;
    // Full from when the reader puts a line in until the loop takes it; both sides wait on this
    // one slot.
    std::optional<std::string> line;
    bool closed = false;
    std::optional<Error> err;
  };
  auto ch = std::make_shared<channel>();
  std::stop_token stop = ctx.StopToken();
  // The reader takes the bytes from the stream's buffer itself: an input
  // operation on the stream would first flush the stream it is tied to (as
  // std::cin flushes std::cout), from this thread, while the loop below
  // writes its answers there, and a line could go out twice.
  std::thread([ch, buf = in.rdbuf(), stop] {
    using traits = std::streambuf::traits_type;
    std::string line;
    std::optional<Error> failed;
    while (buf) {
      line.clear();
      traits::int_type c = traits::eof();
      // Lets in one byte more than kMaxLine, which is how the next check tells a line that just
      // fits from one that is too long. With a limit of 4, "abcd" ends at its newline with size 4,
      // while "abcde" reaches 5 and fails.
      while ((c = buf->sbumpc()) != traits::eof() && c != '\n' && line.size() <= kMaxLine)
        line.push_back(traits::to_char_type(c));
      if (line.size() > kMaxLine) {
        failed = Error::New(fmt::format("a line longer than {} bytes", kMaxLine));
        break;
      }
      // A last line without a newline is still handed over; the next round then finds the end with
      // nothing read and stops.
      if (c == traits::eof() && line.empty()) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::unique_lock lock(ch->mu);
      ch->cv.wait(lock, stop, [&] { return !ch->line; });
      if (stop.stop_requested()) return;
      ch->line = std::move(line);
      ch->cv.notify_all();
      // Wait until the loop took it: no buffer between the two.
      ch->cv.wait(lock, stop, [&] { return !ch->line; });
      if (stop.stop_requested()) return;
    }
    std::lock_guard lock(ch->mu);
    // Set under the same lock as the error, so the loop can't see the end without its reason.
    ch->closed = true;
    ch->err = failed;
    ch->cv.notify_all();
  }).detach();

  for (;;) {
    std::string line;
    {
      std::unique_lock lock(ch->mu);
      ch->cv.wait(lock, stop, [&] { return ch->line || ch->closed; });
      if (stop.stop_requested()) return {};
      // The reader closes only after its last line was taken, so an empty slot here is truly the
      // end: an error if a line was too long, otherwise a normal finish.
      if (!ch->line) {
        if (ch->err) return Fail(Errorf("reading stdin: {}", *ch->err));
        return {};
      }
      line = std::move(*ch->line);
      ch->line.reset();
      ch->cv.notify_all();
    }
    std::string_view msg = trim(line);
    if (msg.empty()) continue;
    // Each answer must fit on one line, which compact and rpcError provide for. The flush lets the
    // client see the answer before it sends more.
    for (const auto& l : forward(ctx, msg)) out << l << '\n';
    out.flush();
    if (!out) return Fail("writing stdout: write error");
  }
}

// Removes the white space between tokens instead of writing the parsed value out again, so
// numbers, escapes and the order of members stay as the server sent them: {"a": 1.0, "b": "x y"}
// becomes {"a":1.0,"b":"x y"}. A raw line break inside a string isn't valid JSON and fails the
// parse, so the result is one line. Invalid text gives nullopt.
std::optional<std::string> compact(std::string_view text) {
  json::error_code ec;
  (void)json::parse(text, ec);
  if (ec) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in = false, esc = false;
  for (char c : text) {
    if (in) {
      out += c;
      // The character after a backslash is taken as it is, so \" doesn't end the string. In "a\\"
      // the second backslash clears esc, and the quote after it does end it.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in = false;
    } else if (c == '"') {
      in = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Cuts a response body into single-line messages. The media type is compared without its
// parameters and in lower case, so "Text/Event-Stream; charset=utf-8" is read as an event stream;
// any other type is taken as one message. Pieces that aren't JSON are dropped, and forward reports
// an answer that has nothing left.
std::vector<std::string> answers(std::string_view contentType, std::string_view body) {
  std::string type(trim(contentType.substr(0, contentType.find(';'))));
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> raw;
  if (type == "text/event-stream") {
    std::string all(body);
    // An event is handed on at the blank line after it, so this closes a last event that the
    // server left open. An extra blank line adds nothing, as data is empty by then.
    all += "\n\n";
    std::string data;
    std::size_t at = 0;
    while (at < all.size()) {
      auto nl = all.find('\n', at);
      if (nl == std::string::npos) nl = all.size();
      std::string_view line(all.data() + at, nl - at);
      at = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (!data.empty()) raw.push_back(std::move(data));
        // A string that was moved from has no promised content, so it is cleared before the next
        // event.
        data.clear();
      } else if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // The data lines of one event are put together with nothing between them: {"a": and 1}
        // give {"a":1}. Other fields of the event are passed over.
        data += line;
      }
    }
  } else {
    raw.emplace_back(body);
  }
  std::vector<std::string> out;
  for (const auto& m : raw)
    if (auto c = compact(m)) out.push_back(std::move(*c));
  return out;
}

// Finds the best reason in a refused request's body: the message inside a JSON error object, else
// the first line of the text, else a fixed phrase. "Bad Gateway", a line break and more text give
// "Bad Gateway".
std::string problem(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object())
    if (auto* e = member(v.as_object(), "error"); e && e->is_object())
      if (auto* m = member(e->as_object(), "message"); m && m->is_string() && !m->as_string().empty())
        return std::string(m->as_string());
  std::string_view t = trim(body);
  t = t.substr(0, t.find('\n'));
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  if (!t.empty()) return std::string(t);
  return "no reason given";
}

// The id goes in unquoted, so it must already be JSON text, as forward's serialized one is; an
// empty id becomes null. The message is plain text and is escaped here. The doubled braces are
// fmt's way of writing single ones.
std::string rpcError(std::string_view id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.empty() ? std::string_view("null") : id;
  out += fmt::format(",\"error\":{{\"code\":{},\"message\":", code);
  AppendJsonString(out, message);
  out += "}}";
  return mcp::EscapeJSON(out);
}

}  // namespace bridge

Status runMCP(const Context& ctx, std::span<const std::string> args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  auto settings = TRY(config::ParseMCP(args, err));
  // The bridge may live on the stack although the reader can outlast it: that thread captures the
  // channel, the input's buffer and the stop token, but nothing of the bridge.
  bridge::Bridge b(std::move(settings), err);
  return b.run(ctx, in, out);
}

}  // namespace velmo::cmd
