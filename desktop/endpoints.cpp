/*
 * Talks to the local server child over HTTP and turns its JSON answers into typed results or
 * failure texts. DesktopRequest sends the sign-in and owner POSTs and hands back the raw body once
 * it is known to be a JSON object; RequestSignInCode and CreateOwner then pull one member out of
 * it with DecodeMember. The error-report calls take a shorter path through ExchangeErrorReports,
 * which needs just an origin and a secret and reports plain strings. JSON read here ends in
 * Finish, which rejects trailing input and adds the position to the message.
 */
#include "desktop/endpoints.hpp"

#include <fmt/format.h>

#include "api/json.hpp"
#include "desktop/jsonread.hpp"

namespace velmo::desktop {

using jr::RR;

std::string NewOwnerJSON(const NewOwner& o) {
  std::string out;
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("name"), w.String(o.name);
  w.KeyLiteral("username"), w.String(o.username);
  w.KeyLiteral("time_zone"), w.String(o.time_zone);
  // Tests presence, not value: an optional holding false still writes "error_reports":false. The
  // comma operator keeps key and value under the one condition, so neither can be written alone.
  if (o.error_reports) w.KeyLiteral("error_reports"), w.Bool(*o.error_reports);
  w.EndObject();
  return out;
}

namespace {

// Null succeeds and clears the value, so it ends up the same as a missing member. On a failed
// read, out keeps what it held before.
RR OptBool(ajson::Reader& r, std::optional<bool>& out) {
  if (r.ConsumeNull()) return out.reset(), RR{};
  bool b = false;
  auto st = jr::Bool(r, b);
  if (st) out = b;
  return st;
}

// The end-of-input check runs only if reading succeeded, so the first error is the one reported.
// json must be the same text the reader was built on, since the error's offset is turned into a
// line and column in it.
Result<void> Finish(std::string_view json, ajson::Reader& r, RR st) {
  if (st) st = r.Finish();
  if (!st) {
    const auto& e = st.error();
    return Fail((e.path.empty() ? e.what : e.path + ": " + e.what) + " at " + LineColumn(json, e.offset));
  }
  return {};
}

}  // namespace

Result<NewOwner> ReadNewOwner(std::string_view json) {
  NewOwner o;
  ajson::Reader r(json);
  RR st;
  if (r.Peek() == ajson::Kind::Array) {
    st = r.BeginArray();
    // Position picks the member. ["Ann","ann"] fills name and username, then the third NextElement
    // reports no more and time_zone stays empty. A fifth value arrives with i == 4, falls to
    // default, and the error ends the loop.
    for (std::size_t i = 0; st; ++i) {
      bool more = false;
      st = r.NextElement(i == 0, more);
      if (!st || !more) break;
      switch (i) {
        case 0: st = jr::Text(r, o.name); break;
        case 1: st = jr::Text(r, o.username); break;
        case 2: st = jr::Text(r, o.time_zone); break;
        case 3: st = OptBool(r, o.error_reports); break;
        default: st = jr::Err(r, "invalid length, expected at most 4 elements"); break;
      }
    }
  } else {
    st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
      if (n == "name") return jr::Text(r, o.name);
      if (n == "username") return jr::Text(r, o.username);
      if (n == "time_zone") return jr::Text(r, o.time_zone);
      if (n == "error_reports") return OptBool(r, o.error_reports);
      return std::nullopt;
    });
  }
  TRY(Finish(json, r, st));
  return o;
}

std::expected<std::string, RequestFailure> DesktopRequest(const Context& ctx, const ServerChild& child,
                                                          const HttpClient& http, std::string_view path,
                                                          std::string_view label,
                                                          const std::optional<std::string>& body,
                                                          std::chrono::milliseconds explainWithin) {
  HttpRequest req;
  req.method = "POST";
  req.url = child.origin + std::string(path);
  req.headers.push_back("Authorization: Bearer " + child.secret);
  if (body) {
    req.headers.push_back("Content-Type: application/json");
    req.body = *body;
  }
  req.timeout = std::chrono::seconds(600);
  auto exit = child.exit;
  // The callback captures its own copy of the exit handle and so does not refer back to child.
  req.abandon = [exit] { return exit->Present(); };
  auto resp = http.Send(ctx, req);
  std::string message;
  if (!resp) {
    const auto* f = resp.error().As<HttpFailure>();
    // When the send was aborted and an exit report is there, that report is the answer and the
    // transport error is dropped. Without a report, control falls through to the checks below.
    if (f && f->aborted)
      if (auto r = exit->Get()) return std::unexpected(RequestFailure{r->text, r->kind});
    // Comes before ExplainServerFailure, so quitting the app is not put down to the server.
    if (ctx.Done()) return std::unexpected(RequestFailure{"the app is quitting", FailureKind::Other});
    // The wording shows how far the request got: "reading the owner: ..." once a status had
    // arrived, "asking for the owner: ..." before that or when the error is not an HttpFailure.
    message = fmt::format("{} {}: {}", f && f->status_arrived ? "reading" : "asking for", label, resp.error().Text());
  } else if (resp->status < 200 || resp->status > 299) {
    message = fmt::format("asking for {}: {}", label, StatusText(resp->status));
  } else {
    // Valid checks the whole body; Peek then looks at the outermost value. A body of [1] is valid
    // but not an object, so it gets the same "expected a JSON object" text as malformed, non-empty
    // input.
    if (ajson::Valid(resp->body)) {
      ajson::Reader r(resp->body);
      if (r.Peek() == ajson::Kind::Object) return std::move(resp->body);
    }
    message = fmt::format("reading {}: {}", label,
                          resp->body.empty() ? "EOF while parsing a value at line 1 column 0" : "expected a JSON object");
  }
  ExitReport r = ExplainServerFailure(child, std::move(message), explainWithin);
  return std::unexpected(RequestFailure{std::move(r.text), r.kind});
}

namespace {

// Reads one member of an answer object by the answer rules: other members
// skipped, the member required and given once.
template <class T, class Fn>
std::expected<T, std::string> DecodeMember(std::string_view json, std::string_view name, Fn&& read) {
  ajson::Reader r(json);
  T value{};
  bool seen = false;
  RR st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
    if (n != name) return std::nullopt;
    seen = true;
    return read(r, value);
  });
  // The flag tells a missing member from one equal to the default: {"created":false} succeeds with
  // false, while {} fails. An earlier read error is kept.
  if (st && !seen) st = jr::Err(r, fmt::format("missing field `{}`", name));
  if (auto f = Finish(json, r, st); !f) return std::unexpected(f.error().Text());
  return value;
}

}  // namespace

std::expected<std::string, RequestFailure> RequestSignInCode(const Context& ctx, const ServerChild& child,
                                                             const HttpClient& http) {
  constexpr std::string_view label = "a sign-in code";
  auto body = DesktopRequest(ctx, child, http, "/desktop/session", label, std::nullopt);
  // This failure has already been through ExplainServerFailure inside DesktopRequest, so it is
  // passed on unchanged. Only the decoding failure below still needs that step.
  if (!body) return std::unexpected(body.error());
  auto code = DecodeMember<std::string>(*body, "code", [](ajson::Reader& r, std::string& v) { return jr::Text(r, v); });
  if (code) return *code;
  ExitReport r = ExplainServerFailure(child, fmt::format("reading {}: {}", label, code.error()));
  return std::unexpected(RequestFailure{std::move(r.text), r.kind});
}

std::expected<bool, RequestFailure> CreateOwner(const Context& ctx, const ServerChild& child, const HttpClient& http,
                                                const NewOwner& owner) {
  constexpr std::string_view label = "the owner";
  auto body = DesktopRequest(ctx, child, http, "/desktop/owner", label, NewOwnerJSON(owner));
  if (!body) return std::unexpected(body.error());
  auto created = DecodeMember<bool>(*body, "created", [](ajson::Reader& r, bool& v) { return jr::Bool(r, v); });
  // Tests whether decoding worked, not the answer itself: a server reply of false is returned as a
  // successful false.
  if (created) return *created;
  ExitReport r = ExplainServerFailure(child, fmt::format("reading {}: {}", label, created.error()));
  return std::unexpected(RequestFailure{std::move(r.text), r.kind});
}

std::expected<ServerReports, std::string> ExchangeErrorReports(const Context& ctx, HttpRequest req,
                                                               const ServerAccess& server, const HttpClient& http) {
  req.headers.push_back("Authorization: Bearer " + server.secret);
  req.timeout = std::chrono::seconds(5);
  // Fits the checks below, which use the body only for status 200. Unlike DesktopRequest, other
  // 2xx answers count as failures here.
  req.body_of_200_only = true;
  auto resp = http.Send(ctx, req);
  if (!resp) return std::unexpected(resp.error().Text());
  if (resp->status == 422) return std::unexpected(std::string("Beta releases always send error reports."));
  if (resp->status != 200) return std::unexpected(fmt::format("the server answered {}", resp->status));
  ServerReports out;
  bool seen[2] = {};
  ajson::Reader r(resp->body);
  RR st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
    // The comma marks the member as seen, then returns the result of the read.
    if (n == "error_reports") return seen[0] = true, jr::Bool(r, out.error_reports);
    if (n == "error_reports_forced") return seen[1] = true, jr::Bool(r, out.error_reports_forced);
    return std::nullopt;
  });
  // Both members are required. Since this sets st to an error, the next check is skipped, and {}
  // names only error_reports.
  if (st && !seen[0]) st = jr::Err(r, "missing field `error_reports`");
  if (st && !seen[1]) st = jr::Err(r, "missing field `error_reports_forced`");
  if (auto f = Finish(resp->body, r, st); !f)
    return std::unexpected("error decoding response body: " + f.error().Text());
  return out;
}

std::expected<ServerReports, std::string> GetServerErrorReports(const Context& ctx, const ServerAccess& server,
                                                                const HttpClient& http) {
  HttpRequest req;
  req.method = "GET";
  req.url = server.origin + "/desktop/error_reports";
  return ExchangeErrorReports(ctx, std::move(req), server, http);
}

// The result is what the server answers, which the caller should use rather than assume that it
// equals on.
std::expected<ServerReports, std::string> SetServerErrorReports(const Context& ctx, const ServerAccess& server,
                                                                const HttpClient& http, bool on) {
  HttpRequest req;
  req.method = "PUT";
  req.url = server.origin + "/desktop/error_reports";
  req.headers.push_back("Content-Type: application/json");
  req.body = on ? R"({"error_reports":true})" : R"({"error_reports":false})";
  return ExchangeErrorReports(ctx, std::move(req), server, http);
}

}  // namespace velmo::desktop
