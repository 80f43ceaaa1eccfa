/*
 * Finds the online meeting of an event in its free text. `links` scans a text for web links,
 * `trimLink` drops the punctuation around them, and `httpsLink` accepts or rejects each and writes
 * it back in parsed form. `providerOf` then names the service from host and path, and
 * `detectMeeting` runs this over the event's texts in order of preference. The functions keep no
 * state, and text that doesn't parse gives an empty result, not an error.
 */
#include <boost/url/url.hpp>

#include "base/url.hpp"
#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

constexpr std::size_t kMaxLink = 2048;
constexpr int kMaxLinks = 20;

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool linkChar(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r': case '<': case '>': case '"': case '\'': case '`':
      return false;
    default:
      return true;
  }
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
// Only the text is folded, so `word` must be given in lower case.
bool startsWithFoldAt(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

// ^/[a-z0-9]+(?:-[a-z0-9]+)*/?$
bool meetingCode(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p.front() == '-' || p.back() == '-') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Looking back at `p[i - 1]` stays in range because a leading hyphen was refused above.
    // "/abc-defg-hij/" passes; "/abc--defg" and any capital letter fail.
    if (!alnum && !(c == '-' && p[i - 1] != '-')) return false;
  }
  return true;
}
// ^/(?:j|my|w)/[^/]
bool zoomJoin(std::string_view p) {
  for (std::string_view pre : {"/j/", "/my/", "/w/"})
    if (p.starts_with(pre) && p.size() > pre.size() && p[pre.size()] != '/') return true;
  return false;
}
// ^/[^/]+
bool room(std::string_view p) { return p.size() >= 2 && p[0] == '/' && p[1] != '/'; }

// The dot before the suffix is required, so "us.zoom.us" belongs to "zoom.us" and "notzoom.us"
// doesn't.
bool domainOrSub(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::string_view trimLink(std::string_view link) {
  while (!link.empty()) {
    char c = link.back();
    if (std::string_view(".,;:!?]}>'*").find(c) != std::string_view::npos) {
      link.remove_suffix(1);
      continue;
    }
    if (c == ')') {
      // A closing parenthesis goes only while it has no partner: "a_(b)" stays whole, but
      // "a_(b))." loses the dot and then one parenthesis. The counts are taken anew each round
      // because the link has shrunk.
      auto opens = std::count(link.begin(), link.end(), '('), closes = std::count(link.begin(), link.end(), ')');
      if (closes > opens) {
        link.remove_suffix(1);
        continue;
      }
    }
    break;
  }
  return link;
}

std::optional<std::string> httpsLink(std::string_view link) {
  if (link.size() > kMaxLink) return std::nullopt;
  auto parsed = ParseUri(link);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  if (u.scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (u.has_userinfo() || u.encoded_host().empty()) return std::nullopt;
  // The scheme test ignores case, so setting it again writes "HTTPS" in lower case.
  u.set_scheme_id(boost::urls::scheme::https);
  std::string out(u.buffer());
  // The length is checked again because the written form, not the given text, is what gets
  // returned.
  if (out.size() > kMaxLink) return std::nullopt;
  return out;
}

std::vector<std::string> links(std::string_view text) {
  std::vector<std::string> out;
  int matches = 0;
  for (std::size_t i = 0; i + 7 < text.size() && matches < kMaxLinks; ++i) {
    // A word character just before means the "http" is the tail of a longer word, not a link.
    if (lower(text[i]) != 'h' || (i > 0 && wordChar(text[i - 1])) || !startsWithFoldAt(text, i, "http")) continue;
    std::size_t p = i + 4;
    if (p < text.size() && lower(text[p]) == 's') ++p;
    if (text.substr(p, 3) != "://") continue;
    p += 3;
    std::size_t e = p;
    while (e < text.size() && linkChar(text[e])) ++e;
    if (e == p) continue;
    // Counted before the link is checked, so plain http and rejected links use up the limit of 20
    // too.
    ++matches;
    if (auto l = httpsLink(trimLink(text.substr(i, e - i)))) out.push_back(std::move(*l));
    // Resumes at the character that ended the link, so an address inside its query isn't read as a
    // second link.
    i = e - 1;
  }
  return out;
}

std::optional<std::string> onlyLink(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text.find_first_of(" \t\n") != std::string_view::npos) return std::nullopt;
  return httpsLink(trimLink(text));
}

std::string providerOf(std::string_view link) {
  auto parsed = ParseUri(link);
  if (!parsed) return {};
  std::string host(parsed->encoded_host());
  for (auto& c : host) c = lower(c);
  if (host.starts_with("www.")) host.erase(0, 4);
  std::string_view path = parsed->encoded_path();
  if (host == "meet.google.com" && meetingCode(path)) return "google_meet";
  if (host == "teams.microsoft.com" && path.starts_with("/l/meetup-join/")) return "teams";
  if (host == "teams.live.com" && path.starts_with("/meet/")) return "teams";
  if ((domainOrSub(host, "zoom.us") || domainOrSub(host, "zoomgov.com")) && zoomJoin(path)) return "zoom";
  if (domainOrSub(host, "webex.com") &&
      (path.find("/meet/") != std::string_view::npos || path.find("/join/") != std::string_view::npos ||
       path.ends_with("j.php")))
    return "webex";
  if (host == "whereby.com" && room(path)) return "whereby";
  if (host == "meet.jit.si" && room(path)) return "jitsi";
  if (host == "meet.goto.com" && room(path)) return "goto";
  if (host == "global.gotomeeting.com" && path.starts_with("/join/")) return "goto";
  return {};
}

// A known provider anywhere beats an unknown conference link: an unrecognised link in a conference
// text and a Zoom link in the description give "zoom".
meeting detectMeeting(const std::vector<std::string>& conferences, std::string_view url, std::string_view location,
                      std::string_view description) {
  std::optional<std::string> fallback;
  for (const auto& text : conferences)
    for (auto& l : links(text)) {
      if (auto p = providerOf(l); !p.empty()) return {p, l};
      // Only the first unrecognised conference link is kept, and it is used once the other texts
      // have been searched too.
      if (!fallback) fallback = l;
    }
  for (std::string_view text : {url, location, description})
    for (auto& l : links(text))
      if (auto p = providerOf(l); !p.empty()) return {p, l};
  if (fallback) return {"other", *fallback};
  // Unrecognised links in the other texts were passed over above; a location counts only when the
  // link is all it holds, so "Room 4, " before a link gives no meeting.
  if (auto l = onlyLink(location)) return {"other", *l};
  return {};
}

}  // namespace velmo::calendar
