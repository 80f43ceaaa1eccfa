/*
 * Turns page and service addresses into normalized texts the shell can compare, keep or show, and
 * words the outcome of its update work. UrlOrigin and PathIfSameOrigin both build origins through
 * OriginOf, so two spellings of one origin compare equal as plain strings. A failed exchange
 * becomes a kind in UpdateFailureOf, and DescribeUpdateError picks the sentence for that kind.
 * Nothing here keeps state between calls, and SendUpdateRequest alone exchanges data, through the
 * client it is given.
 */
#include "desktop/textutil.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "base/url.hpp"

namespace velmo::desktop {

namespace {

std::string OriginOf(const boost::urls::url_view& u) {
  std::string scheme = Lower(u.scheme());
  std::string origin = scheme + "://" + Lower(u.encoded_host_address());
  // The host address comes without its brackets, and without them the port's colon would run into
  // the address.
  if (u.host_type() == boost::urls::host_type::ipv6) origin = scheme + "://[" + Lower(u.encoded_host_address()) + "]";
  if (u.has_port() && !u.port().empty()) {
    bool dflt = (scheme == "http" && u.port_number() == 80) || (scheme == "https" && u.port_number() == 443);
    if (!dflt) origin += ":" + std::to_string(u.port_number());
  }
  return origin;
}

}  // namespace

std::string UrlOrigin(std::string_view address) {
  auto u = ParseUri(address);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return {};
  return OriginOf(*u);
}

std::optional<std::string> PathIfSameOrigin(std::string_view page, const std::optional<std::string>& origin) {
  if (!origin) return std::nullopt;
  auto u = ParseUri(page);
  // The comparison is exact, so `origin` has to be in the form UrlOrigin gives; one with capitals
  // or a default port would never match.
  if (!u || OriginOf(*u) != *origin) return std::nullopt;
  std::string path(u->encoded_path());
  if (u->has_query()) path += "?" + std::string(u->encoded_query());
  if (u->has_fragment()) path += "#" + std::string(u->encoded_fragment());
  if (!path.starts_with('/')) return std::nullopt;
  // A browser reads "//other.example/x" as an address on another host and treats a backslash like
  // a slash, so a path starting either way is refused even though the page's own origin matched.
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return std::nullopt;
  return path;
}

bool IsOneTimeCodePage(std::string_view path) {
  // Cutting the query and fragment and then trailing slashes makes "/setup/?code=1" compare as
  // "/setup".
  path = path.substr(0, path.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path == "/desktop/session" || path == "/setup";
}

std::string UrlHost(std::string_view address) {
  auto u = ParseUri(address);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::string(address);
  return Lower(u->encoded_host());
}

std::string DescribeUpdateError(const UpdateFailure& f, std::string_view address) {
  using K = UpdateFailure::Kind;
  switch (f.kind) {
    case K::FileSystem: return fmt::format("Couldn't replace the app: {}.", f.text);
    case K::BadAnswer: return fmt::format("{} didn't answer with an update for this PC.", UrlHost(address));
    case K::BodyRead: return "The download didn't finish.";
    case K::Http: return fmt::format("Couldn't reach {}.", UrlHost(address));
    case K::DownloadText: return "The download didn't finish.";
    case K::Signature: return "The update's signature didn't verify, so it wasn't installed.";
    case K::LeftAt: return fmt::format("Couldn't replace the app, and the previous copy is at {}.", f.text);
    case K::Other: break;
  }
  return fmt::format("Couldn't replace the app: {}.", f.text);
}

UpdateFailure UpdateFailureOf(const Error& e) {
  const auto* f = e.As<HttpFailure>();
  if (!f) return {UpdateFailure::Kind::Other, e.Text()};
  // The error's text is kept for both kinds, though their sentences in DescribeUpdateError don't
  // show it.
  return {f->status_arrived ? UpdateFailure::Kind::BodyRead : UpdateFailure::Kind::Http, e.Text()};
}

std::optional<std::string> FormatReleaseDate(std::string_view d) {
  // Ten characters with the first dash at 4 and the next at 7 fix the fields at four, two and two
  // characters.
  if (d.size() != 10 || d.find('-') != 4 || d.find('-', 5) != 7) return std::nullopt;
  auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; };
  std::string_view ys = d.substr(0, 4), ms = d.substr(5, 2), ds = d.substr(8, 2);
  bool neg = ys.starts_with('-') || ys.starts_with('+');
  // This check has to come before std::stoi, which throws on text without a number and would
  // accept a leading blank.
  if (!digits(neg ? ys.substr(1) : ys) || !digits(ms) || !digits(ds)) return std::nullopt;
  int y = std::stoi(std::string(ys));
  unsigned m = unsigned(std::stoi(std::string(ms))), day = unsigned(std::stoi(std::string(ds)));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(day)};
  // Refuses days such as 2026-02-30, and keeps m - 1 within the twelve names below.
  if (!ymd.ok()) return std::nullopt;
  static constexpr std::string_view names[] = {"January", "February", "March",     "April",   "May",      "June",
                                               "July",    "August",   "September", "October", "November", "December"};
  return fmt::format("{} {} {}", day, names[m - 1], y);
}

std::string FormatOne(std::string version) {
  return "Velmo " + std::move(version) + "'s manifest isn't valid, so it wasn't fetched.";
}

std::expected<std::string, std::string> SendUpdateRequest(const Context& ctx, const HttpClient& http,
                                                          std::string_view url, std::string_view service,
                                                          std::size_t limit, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = std::string(url);
  req.timeout = timeout;
  req.max_body = limit;
  auto resp = http.Send(ctx, req);
  if (!resp) {
    const auto* f = resp.error().As<HttpFailure>();
    // The service did answer here, so the caller gets an empty text and not the "Couldn't reach"
    // failure.
    if (f && f->body_too_large) return std::string();
    return std::unexpected(fmt::format("Couldn't reach {}.", UrlHost(service)));
  }
  if (resp->status < 200 || resp->status > 299) return std::string();
  return std::move(resp->body);
}

}  // namespace velmo::desktop
