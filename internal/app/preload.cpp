/*
 * Answers page requests and runs a fixed set of API reads inside the process to embed their
 * answers. serveWeb tries static files first, then lets the account service decide, and only then
 * builds the page. preload starts one task per read, and each goes through a.api by way of
 * preloadOne with the page request's headers and context. A read that fails is left out and
 * doesn't spoil the page.
 */
#include "app/preload.hpp"

#include <future>
#include <vector>

#include <boost/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "base/crash.hpp"
#include "base/encoding.hpp"
#include "api/context.hpp"
#include "base/log.hpp"
#include "web/html.hpp"
#include "web/web.hpp"

namespace velmo::app {

namespace {

constexpr std::string_view kPreloads[] = {
    "/me",    "/appearance",  "/sounds", "/views", "/vocabulary", "/system",
    "/task_counts", "/now", "/documents?unsorted=true&limit=1&count=true",
};

// Records an in-process answer.
class bodyRecorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int code) override { status = code; }
  Status Write(std::string_view data) override {
    body.append(data);
    return {};
  }
  Status Flush() override { return {}; }

  int status = 200;
  std::string body;

 private:
  http::Header header_;
};

// Matches whole path segments: "/up" and "/up/x" are excluded, while "/update" still gets the
// page.
bool Excluded(std::string_view path) {
  for (std::string_view prefix : {"/api", "/assets", "/up", "/.well-known"}) {
    if (path == prefix) return true;
    if (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/') return true;
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string preloadKey(std::string_view address) {
  auto q = address.find('?');
  if (q == std::string_view::npos) return std::string(address);
  // Parsing and encoding again gives one spelling for the same query, so the key doesn't depend on
  // the order in which the list above names the parameters.
  return std::string(address.substr(0, q)) + "?" + http::ParseQuery(address.substr(q + 1)).Encode();
}

std::optional<std::string> preloadOne(App& a, const http::Request& page, std::string_view path) {
  http::Request r;
  r.method = "GET";
  r.target = "/api/v1" + std::string(path);
  auto q = r.target.find('?');
  r.path = r.raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  // The page's own headers go along, so the read is signed in as the page is.
  r.header = page.header;
  r.header.Set("Accept", "application/json");
  // Without this the answer could come back compressed, and the parse below would refuse it.
  r.header.Del("Accept-Encoding");
  r.host = page.host;
  r.remote_addr = page.remote_addr;
  r.tls = page.tls;
  r.ctx = page.ctx;
  bodyRecorder rec;
  try {
    a.api(rec, r);
  } catch (const http::AbortHandler&) {
    return std::nullopt;
  } catch (...) {
    api::Logger(page.ctx).Error("panic", {{"err", DescribeException(std::current_exception())}, {"preload", path}});
    return std::nullopt;
  }
  if (rec.status != 200) return std::nullopt;
  std::string_view body = TrimBlanks(rec.body);
  boost::system::error_code ec;
  // Parsed only as a check, and the result is dropped: the text is embedded as it stands, so one
  // malformed body would break the whole object.
  boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  return std::string(body);
}

std::string preload(App& a, const http::Request& r) {
  std::vector<std::future<std::optional<std::string>>> reads;
  // A future from std::async waits for its task when destroyed, so the references to a and r stay
  // valid even if this function leaves early.
  for (std::string_view path : kPreloads)
    reads.push_back(std::async(std::launch::async, [&a, &r, path] { return preloadOne(a, r, path); }));
  std::string obj;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Collected in list order, whichever read finishes first.
    auto body = reads[i].get();
    if (!body) continue;
    obj += obj.empty() ? "{" : ",";
    AppendJsonString(obj, preloadKey("/api/v1" + std::string(kPreloads[i])));
    obj += ':';
    obj += *body;
  }
  if (obj.empty()) return "";
  obj += '}';
  std::string escaped;
  web::EscapeScriptJSON(escaped, obj);
  return escaped;
}

void serveWeb(App& a, http::ResponseWriter& w, http::Request& r) {
  if (a.web->Static(w, r)) return;
  if ((r.method == "GET" || r.method == "HEAD") && !Excluded(r.path)) {
    // The account service fills the CSRF token and the appearance, or
    // answers itself (set-up, sign-in).
    auto gate = a.Auth->App(w, r);
    if (!gate) return;
    web::Page page = std::move(*gate);
    // HEAD gets no preload, as its answer carries no body.
    if (r.method == "GET") page.Preload = preload(a, r);
    return a.web->Index(w, std::move(page));
  }
  http::TextError(w, "404 page not found", 404);
}

}  // namespace velmo::app
