// The HTTP vocabulary of the server: headers, requests, response writers,
// handlers, cookies and query values. Free of any networking library, so
// domain code includes it freely; the engine behind it lives in server.hpp.
//
//   void Show(http::ResponseWriter& w, http::Request& r) {
//     auto id = r.PathValue("id");
//     w.header().Set("Content-Type", "application/json");
//     w.WriteHeader(200);
//     (void)w.Write(body);
//   }
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace velmo::http {

class File;  // files.hpp

// ---------------------------------------------------------------------------
// Header: fields with case-insensitive names; a name may repeat; the order in
// which fields were added is kept (and is the order they are sent in).

struct Field {
  std::string name;
  std::string value;
};

class Header {
 public:
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  // The same, as it lies in the header: valid until the header changes.
  std::string_view View(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with this one (kept at the place of the
  // first old value, else appended).
  void Set(std::string_view name, std::string_view value);
  // Appends one more value.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, the rule for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Query values ("a=1&b=2&a=3"): names may repeat; order is kept.

class Values {
 public:
  std::string Get(std::string_view name) const;  // first value or ""
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // Form encoding with the names sorted (values of a name in their order).
  std::string Encode() const;

 private:
  std::vector<Field> fields_;
};

// Parses a query or form body; pairs with bad escapes are left out.
Values ParseQuery(std::string_view raw);
// Form/query escaping: blanks as "+", everything but unreserved characters %XX.
std::string QueryEscape(std::string_view s);
// Path-segment escaping (blanks as %20, "/" escaped).
std::string PathEscape(std::string_view s);
// Undoes %XX (and "+" as a blank when `plus_is_space`); none on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// ---------------------------------------------------------------------------
// Request bodies. The server gathers a body before its handler runs (a
// request may first be admitted on its header alone: Request::admitting),
// so reading one never waits for the client.

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body. After the bytes
  // that arrived, fails as gathering did: the client stopped sending,
  // vanished or missed the read deadline (ErrTimeout()), the framing broke
  // (ErrMalformedBody()), or the body passed its limit (ErrBodyTooLarge()).
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Reads the rest of `body`; fails with ErrBodyTooLarge() beyond `max` bytes.
Result<std::string> ReadAll(Body& body, std::size_t max = SIZE_MAX);

// "i/o timeout": a read or write outlived its deadline.
const Error& ErrTimeout();
// "unexpected EOF": the client ended the connection inside a request body.
const Error& ErrUnexpectedEOF();
// "http: malformed request body": the body's framing is broken (a bad chunk).
const Error& ErrMalformedBody();
// "http: request body too large".
const Error& ErrBodyTooLarge();
// "http: use of closed connection": the connection ended under the call.
const Error& ErrConnClosed();
// "feature not supported": the writer chain has no connection control.
const Error& ErrNotSupported();
// "http: request method or response status code does not allow body".
const Error& ErrBodyNotAllowed();
// "http: wrote more than the declared Content-Length".
const Error& ErrContentLength();

// ---------------------------------------------------------------------------
// Cookies.

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<Time> expires;
  // 0: no Max-Age attribute; below 0: "Max-Age=0" (delete now); above 0: seconds.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::Default;

  // The Set-Cookie value; empty when the name is not a valid cookie name.
  std::string String() const;
};

// Reads the name=value pairs of "Cookie" header values (invalid pairs skipped).
std::vector<Cookie> ParseCookies(const Header& h);

// ---------------------------------------------------------------------------
// Request.

struct Request {
  std::string method;      // "GET"
  std::string target;      // as received: "/api/v1/tasks?limit=5"
  std::string path;        // the target's path, percent-decoded: "/api/v1/tasks"
  std::string raw_path;    // the target's path as received (escapes kept)
  std::string raw_query;   // "limit=5" (no "?")
  std::string proto = "HTTP/1.1";
  Header header;
  std::string host;         // the Host header (or the target's authority)
  std::string remote_addr;  // "127.0.0.1:53122", "[::1]:53122", or a stream's name
  bool tls = false;
  // Declared body length; -1 when unknown (chunked), 0 when there is no body.
  std::int64_t content_length = 0;
  // The body; null when the request has none. Wrappers may replace it.
  std::shared_ptr<Body> body;
  // Ends when the client goes away or the server closes the connection.
  Context ctx;
  // Set while the handler sees the request on its header alone, before the
  // server gathers the body (ServerOptions::admission): a wrapper refuses the
  // request by answering it, and the body is never read; answering nothing
  // admits it, and the handler runs again with the body. The header fields
  // set meanwhile stay on the response, and the context the request ends
  // with is the one the second run begins with.
  bool admitting = false;

  // The query values, parsed from raw_query on each call.
  Values Query() const;
  // The value of a wildcard of the matched route pattern, or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // Cookies sent with the request, and the value of one by name.
  std::vector<Cookie> Cookies() const { return ParseCookies(header); }
  std::optional<std::string> CookieValue(std::string_view name) const;
  // Reads from the body (0 at the end, or at once when there is none).
  Result<std::size_t> Read(std::span<char> buf);

  std::vector<std::pair<std::string, std::string>> path_values;
};

// ---------------------------------------------------------------------------
// Response writers. The server's own writer sits at the bottom; wrappers
// (compression, status capture) override what they change and return the
// writer they wrap from Unwrap(), so connection control reaches the bottom.

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sends the status and header (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending status 200 first when none was sent).
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered to the client now.
  virtual Status Flush() = 0;
  // The writer this one wraps; null at the bottom.
  virtual ResponseWriter* Unwrap() { return nullptr; }

  // Connection control, reaching the bottom writer through Unwrap():
  // the deadline of further body reads (none clears it). ErrNotSupported()
  // when no writer in the chain controls a connection.
  virtual Status SetReadDeadline(std::optional<SteadyTime> t) {
    if (auto* inner = Unwrap()) return inner->SetReadDeadline(t);
    return Fail(ErrNotSupported());
  }
  // The most bytes of the request's body the connection gathers: a longer
  // body fails its read with ErrBodyTooLarge(), as soon as its declared
  // length or a chunk's size says so. Like the read deadline, it matters
  // while the request is being admitted, before its body is gathered.
  virtual Status SetBodyLimit(std::int64_t max) {
    if (auto* inner = Unwrap()) return inner->SetBodyLimit(max);
    return Fail(ErrNotSupported());
  }
  // Copies `src` to the response to its end.
  virtual Status ReadFrom(Body& src);
  // Writes `length` bytes of `file` from `offset`, as Write would. The
  // server's own writers keep the file and read it only as the client takes
  // the answer, after the handler has returned, so that a client that stops
  // reading holds no thread; by default the bytes are read and written now.
  // Wrappers that pass the bytes on unchanged pass the call on too. A file
  // that ends early or fails ends the connection.
  virtual Status WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length);
};

// Thrown by a handler to abandon its response: the server closes the
// connection without a further answer and logs nothing.
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Appends a Set-Cookie header (an invalid cookie is dropped).
void SetCookie(ResponseWriter& w, const Cookie& c);

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int code);

// Dates as HTTP writes them: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);
// Reads the three date forms HTTP allows; none when it is none of them.
std::optional<Time> ParseHTTPDate(std::string_view s);
// The media type of content by its first bytes (at most 512 are looked at):
// HTML, XML, PDF, common images, archives and fonts, else "text/plain;
// charset=utf-8" for text or "application/octet-stream".
std::string DetectContentType(std::string_view data);

// A plain-text answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and `text` with a line feed.
void TextError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Whether a file that may well be there could not be opened for want of
// descriptors or memory, which passes, unlike a missing file.
bool OutOfRoom(const Error& open_err);
// 503 "503 Service Unavailable" with "Retry-After: 10", for such a file.
void Unavailable(ResponseWriter& w);
// Redirects to `url` with `status` (a short HTML body for GET and HEAD).
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// ---------------------------------------------------------------------------
// Mux: routes by method and path pattern.
//
//   "GET /api/v1/tasks/{id}"  method GET (and HEAD), one segment as "id"
//   "/files/{path...}"        any method, the rest of the path as "path"
//   "/api/v1/"                any method, every path under /api/v1/
//   "/{$}"                    exactly "/"
//
// The most specific matching pattern wins (a literal segment beats a
// wildcard, a wildcard beats the rest of the path; with equal paths a
// pattern with a method beats one without). No match: 404, or 405 with
// "Allow" when the path matches with another method. Unclean paths
// ("//a", "/a/../b") and a missing trailing slash of a subtree are
// redirected with 301, as the standard library's mux does.

struct RouteOptions {
  // The handler takes part in admission (Request::admitting); without it the
  // mux lets a request being admitted through without calling the handler.
  bool admits = false;
  // The handler answers without blocking (no database, no waiting on other
  // threads), so the server may run it on the event loop that read it.
  bool nonblocking = false;
};

class Mux {
 public:
  Mux();

  // Registers `h` for `pattern`; throws std::invalid_argument on a bad or
  // duplicate pattern (a programming error found at start).
  void Handle(std::string_view pattern, Handler h, RouteOptions o = {});
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // Whether the route `r` goes to was registered as non-blocking (an
  // unclean path, which is redirected, is not).
  bool NonBlocking(const Request& r) const;
  // The mux as a handler; it shares the routes (later Handle calls show).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmo::http
