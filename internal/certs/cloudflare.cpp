/*
 * Turns the few DNS operations of a challenge into HTTP calls on Cloudflare's API. FindZone comes
 * first, because AddTXT and Delete build their paths from the zone id it returns, and Delete also
 * takes the record id from AddTXT. All three go through Do, which returns the answer's "result"
 * re-serialised as JSON text, so callers parse it again. A rejected call carries a CloudflareError
 * as its detail, and callers read status and codes from there to choose their message or to reuse
 * a record.
 */
#include "certs/cloudflare.hpp"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "certs/cert.hpp"
#include "certs/jsonutil.hpp"

namespace velmo::certs {

namespace json = boost::json;

namespace {

// Everything outside the unreserved set is percent-encoded, so a "/" in an id becomes "%2F" and
// can't add a path segment.
std::string Segment(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }
// Encoding "&", "=" and "+" too keeps a value inside its own query parameter: "a b&c" becomes
// "a%20b%26c".
std::string QueryValue(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// The text is for logs and users, while the struct travels along as the detail that Refused and
// AddTXT look up with As. Status 403 with messages "x (1)" and "y (2)" reads "Cloudflare answered
// 403: x (1); y (2)".
Error NewCloudflareError(CloudflareError e) {
  std::string joined;
  for (std::size_t i = 0; i < e.messages.size(); i++) joined += (i ? "; " : "") + e.messages[i];
  std::string text = joined.empty() ? fmt::format("Cloudflare answered {}", e.status)
                                    : fmt::format("Cloudflare answered {}: {}", e.status, joined);
  return Error::WithDetail(std::move(text), std::move(e));
}

// The first entry of a "result" list, when there is one.
std::optional<json::object> First(const std::string& result) {
  // Passing an error_code makes malformed JSON a reported failure instead of an exception.
  boost::system::error_code ec;
  json::value v = json::parse(result, ec);
  if (ec || !v.is_array() || v.get_array().empty() || !v.get_array()[0].is_object()) return std::nullopt;
  return v.get_array()[0].get_object();
}

// A missing member and one that isn't a string both give "", so callers can't tell them from an
// empty string.
std::string Text(const json::object& o, std::string_view name) {
  auto* v = Member(o, name);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// An error without a CloudflareError detail, such as a failed connection, is never a refusal,
// whatever statuses are asked for.
bool Refused(const Error& e, std::initializer_list<int> statuses) {
  auto* cf = e.As<CloudflareError>();
  if (!cf) return false;
  for (int s : statuses)
    if (cf->status == s) return true;
  return false;
}

}  // namespace

Result<std::string> Cloudflare::Do(const Context& ctx, std::string_view method, const std::string& path,
                                   std::optional<std::string> body) const {
  log::Logger log = Log ? *Log : log::Default();
  // One transport is made on the first call and shared by every Cloudflare value that has no HTTP
  // of its own.
  static const std::shared_ptr<Transport> curl = CurlTransport({.max_body = std::size_t(1) << 20});
  const std::shared_ptr<Transport>& http = HTTP ? HTTP : curl;
  HTTPRequest req{std::string(method), std::string(API.empty() ? kCloudflareAPI : API) + path,
                  {{"Authorization", "Bearer " + Token}, {"Content-Type", "application/json"}},
                  body.value_or("")};
  auto start = std::chrono::steady_clock::now();
  auto resp = http->RoundTrip(ctx, req);
  // No answer arrived at all, so the transport's error is passed on as it is, without a
  // CloudflareError.
  if (!resp) {
    log.Warn("tls: Cloudflare API call failed", {{"method", req.method}, {"path", path}, {"err", resp.error()}});
    return Fail(resp.error());
  }
  if (resp->body.size() > (std::size_t(1) << 20)) resp->body.resize(std::size_t(1) << 20);
  std::string dur = Dur(std::chrono::steady_clock::now() - start);
  boost::system::error_code ec;
  json::value v = json::parse(resp->body, ec);
  CloudflareError cfe{resp->status, {}, {}};
  if (!ec && v.is_object()) {
    auto& o = v.get_object();
    auto* success = Member(o, "success");
    // The body's flag and the HTTP status must agree. A true "success" with status 404 still falls
    // through to the failure path.
    if (success && success->is_bool() && success->get_bool() && resp->status < 300) {
      log.Info("tls: Cloudflare API", {{"method", req.method}, {"path", path}, {"status", resp->status}, {"dur", dur}});
      auto* result = Member(o, "result");
      // An absent result becomes the JSON text "null", which still parses but is neither a list
      // nor an object.
      return result ? json::serialize(*result) : std::string("null");
    }
    if (auto* errs = Member(o, "errors"); errs && errs->is_array()) {
      for (auto& e : errs->get_array()) {
        if (!e.is_object()) continue;
        // A code that is missing or not an integer counts as 0. Both lists are appended to
        // together, so codes[i] belongs to messages[i].
        long long code = 0;
        if (auto* c = Member(e.get_object(), "code"); c && c->is_int64()) code = c->get_int64();
        cfe.codes.push_back(code);
        cfe.messages.push_back(fmt::format("{} ({})", Text(e.get_object(), "message"), code));
      }
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < cfe.messages.size(); i++) joined += (i ? "; " : "") + cfe.messages[i];
  log.Warn("tls: Cloudflare API", {{"method", req.method}, {"path", path}, {"status", resp->status}, {"errors", joined}, {"dur", dur}});
  // A body that wasn't a JSON object leaves both lists empty, and the error then names just the
  // status.
  return Fail(NewCloudflareError(std::move(cfe)));
}

Result<Zone> Cloudflare::FindZone(const Context& ctx, std::string_view host) const {
  std::string_view candidate = host;
  // Labels are dropped from the left until a zone matches. For "a.b.example.com" the names asked
  // for are "a.b.example.com", "b.example.com" and "example.com"; "com" has no dot and ends the
  // loop.
  while (candidate.find('.') != std::string_view::npos) {
    auto result = Do(ctx, "GET", "/zones?name=" + QueryValue(candidate), std::nullopt);
    if (!result) {
      // Any failed call ends the search at once. An empty list is not a failure: it moves on to
      // the next shorter name.
      if (Refused(result.error(), {400, 401, 403}))
        return Fail(Errorf("Cloudflare doesn't accept the API token (VELMO_CLOUDFLARE_API_TOKEN): {}", result.error()));
      return Fail(Errorf("finding {}'s Cloudflare zone: {}", host, result.error()));
    }
    if (auto z = First(*result)) {
      Zone zone{Text(*z, "id"), Text(*z, "name"), {}};
      if (auto* ns = Member(*z, "name_servers"); ns && ns->is_array())
        for (auto& s : ns->get_array())
          if (s.is_string()) zone.name_servers.emplace_back(s.get_string());
      // The name servers are what the challenge later polls for its record, so a zone without them
      // is rejected here.
      if (zone.name_servers.empty()) return Fail(Errorf("Cloudflare names no name servers for the zone {}", zone.name));
      return zone;
    }
    candidate.remove_prefix(candidate.find('.') + 1);
  }
  return Fail(Errorf("the Cloudflare API token can't see a zone holding {}: give it Zone → DNS → Edit on that zone", host));
}

Result<AddedTXT> Cloudflare::AddTXT(const Context& ctx, const Zone& zone, std::string_view name, std::string_view value) const {
  json::object body;
  body["comment"] = "Velmo's Let's Encrypt challenge, deleted after use";
  body["content"] = value;
  body["name"] = name;
  body["ttl"] = 60;
  body["type"] = "TXT";
  std::string records = "/zones/" + Segment(zone.id) + "/dns_records";
  auto created = Do(ctx, "POST", records, json::serialize(body));
  if (created) {
    boost::system::error_code ec;
    json::value v = json::parse(*created, ec);
    if (!ec && v.is_object()) return AddedTXT{Text(v.get_object(), "id"), false};
    return AddedTXT{"", false};
  }
  const Error& err = created.error();
  // With code 81058 the record is looked up by content, name and type, and its id is returned with
  // adopted set, so the caller can delete it like one it created.
  if (auto* cf = err.As<CloudflareError>(); cf && std::find(cf->codes.begin(), cf->codes.end(), 81058) != cf->codes.end()) {
    auto found = Do(ctx, "GET",
                    records + "?content=" + QueryValue(value) + "&name=" + QueryValue(name) + "&type=TXT", std::nullopt);
    if (found)
      if (auto r = First(*found)) return AddedTXT{Text(*r, "id"), true};
    return Fail(Errorf("the TXT record {} is there already, but can't be found to reuse: delete it in Cloudflare ({})", name,
                       found ? std::string("<nil>") : found.error().Text()));
  }
  if (Refused(err, {401, 403}))
    return Fail(Errorf("the Cloudflare API token can't edit DNS for {}: give it Zone → DNS → Edit on that zone ({})", zone.name, err));
  return Fail(Errorf("adding the TXT record {}: {}", name, err));
}

Status Cloudflare::Delete(const Context& ctx, const Zone& zone, std::string_view record_id) const {
  auto r = Do(ctx, "DELETE", "/zones/" + Segment(zone.id) + "/dns_records/" + Segment(record_id), std::nullopt);
  if (!r) return Fail(Errorf("deleting the TXT record: {}", r.error()));
  return {};
}

}  // namespace velmo::certs
