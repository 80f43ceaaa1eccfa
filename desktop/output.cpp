/*
 * Reads the text a server child prints and the address an owner types, and reduces each to a value
 * the shell can act on. ParseListeningLine takes one line, as JSON first and as key=value text
 * second, and yields an origin; ClassifyServerOutput takes the collected output and yields a
 * failure kind. NormalizeServerUrl works in stages: trim, rewrite the authority in ASCII, parse,
 * refuse what an origin can't hold, then write host and port in one fixed form. RecentLines and
 * ErrorTail each guard their own text with a mutex; the other functions keep no state.
 */
#include "desktop/output.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <idn2.h>

#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "api/json.hpp"
#include "base/url.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

namespace ajson = api::json;

// There is no default case, so a compiler that checks switches can point out a new kind left out
// here.
std::string_view FailureName(FailureKind k) {
  switch (k) {
    case FailureKind::DataInUse: return "DataInUse";
    case FailureKind::FolderMissing: return "FolderMissing";
    case FailureKind::BinaryMissing: return "BinaryMissing";
    case FailureKind::DataNewer: return "DataNewer";
    case FailureKind::PortInUse: return "PortInUse";
    case FailureKind::Restart: return "Restart";
    case FailureKind::Other: break;
  }
  return "Other";
}

std::string_view FailureWord(FailureKind k) {
  switch (k) {
    case FailureKind::DataInUse: return "data_in_use";
    case FailureKind::FolderMissing: return "folder_missing";
    case FailureKind::BinaryMissing: return "binary_missing";
    case FailureKind::DataNewer: return "data_newer";
    case FailureKind::PortInUse: return "port_in_use";
    case FailureKind::Restart: return "restart";
    case FailureKind::Other: break;
  }
  return "other";
}

// ---------------------------------------------------------------------------
// White space.

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Decodes the character at `i` (an invalid byte counts as itself, never as
// white space); `len` is its length in bytes.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // The lead byte gives the number of continuation bytes that must follow, and the mask below
  // keeps its own payload bits. C2 A0 has n = 1, so 02 is shifted by six and joined with 20 to
  // make U+00A0.
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  // A stray continuation byte, or a character cut off by the end of the text, leaves len at 1, so
  // a scan moves on by one byte.
  if (n < 0 || i + std::size_t(n) >= s.size()) return 0xFFFD;
  char32_t c = b & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = std::size_t(n) + 1;
  return c;
}

// The length of the white-space character at `i`, or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  std::size_t len;
  char32_t c = DecodeAt(s, i, len);
  return IsWhiteSpace(c) ? len : 0;
}

}  // namespace

std::string_view TrimWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: step back over continuation bytes to a character start.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t len;
    char32_t c = DecodeAt(s, start, len);
    // The decoded character has to end exactly where the text ends. In "a" followed by a stray
    // byte 80 the step back reaches "a", whose single byte doesn't, so trimming stops.
    if (start + len != s.size() || !IsWhiteSpace(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool HasWhiteSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (IsWhiteSpace(DecodeAt(s, i, len))) return true;
    i += len;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The listening record.

std::optional<std::string> LogfmtValue(std::string_view line, std::string_view key) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      std::size_t n = SpaceAt(line, i);
      if (n == 0) break;
      i += n;
    }
    std::size_t start = i;
    while (i < line.size() && SpaceAt(line, i) == 0) {
      std::size_t len;
      DecodeAt(line, i, len);
      i += len;
    }
    std::string_view word = line.substr(start, i - start);
    if (word.empty()) break;
    // The key carries its equals sign, so "addr=" doesn't match a word such as "address=x".
    if (!word.starts_with(key)) continue;
    std::string_view v = word.substr(key.size());
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // The first matching word decides even when its value is empty; a later one isn't tried.
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

namespace {

// Reads `line` as one JSON object; nothing when it is not JSON at all.
// `isJSON` tells whether it was JSON of any kind.
std::optional<std::string> ListeningFromJSON(std::string_view line, bool& isJSON) {
  // Set before any other check, so that the caller can tell JSON of the wrong kind from a line
  // that isn't JSON.
  isJSON = ajson::Valid(line);
  if (!isJSON) return std::nullopt;
  ajson::Reader r(line);
  if (r.Peek() != ajson::Kind::Object) return std::nullopt;
  if (!r.BeginObject()) return std::nullopt;
  std::optional<std::string> msg, origin, addr;
  bool any = false;
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (!r.NextMember(first, name, more)) return std::nullopt;
    if (!more) break;
    any = true;
    std::string key(name);
    std::optional<std::string>* slot =
        key == "msg" ? &msg : key == "origin" ? &origin : key == "addr" ? &addr : nullptr;
    // A later member of the same name replaces an earlier one, and one that isn't a string clears
    // it. With "origin":7 the origin stays unset and addr is used.
    if (slot && r.Peek() == ajson::Kind::String) {
      std::string v;
      if (!r.String(v)) return std::nullopt;
      *slot = std::move(v);
    } else {
      if (slot) slot->reset();
      if (!r.Skip()) return std::nullopt;
    }
  }
  if (!any || msg != "listening") return std::nullopt;
  if (origin && !origin->empty()) return origin;
  if (addr) return "http://" + *addr;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseListeningLine(std::string_view line) {
  bool isJSON = false;
  auto fromJSON = ListeningFromJSON(line, isJSON);
  if (isJSON) return fromJSON;
  if (line.find("msg=listening") == std::string_view::npos) return std::nullopt;
  if (auto o = LogfmtValue(line, "origin=")) return o;
  if (auto a = LogfmtValue(line, "addr=")) return "http://" + *a;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Failure classification.

ExitReport ClassifyServerOutput(std::string_view text) {
  std::string_view deciding;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 7 && line.starts_with("velmo: ")) {
      deciding = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The tests run in this order and the first match wins. With no line that begins with "velmo: "
  // deciding is empty and the kind stays Other. FolderMissing and BinaryMissing never come from
  // here.
  FailureKind kind = FailureKind::Other;
  if (deciding.find("is in use by") != std::string_view::npos) kind = FailureKind::DataInUse;
  else if (deciding.find("newer than this build") != std::string_view::npos) kind = FailureKind::DataNewer;
  else if (deciding.find("address already in use") != std::string_view::npos ||
           deciding.find("Only one usage of each socket address") != std::string_view::npos)
    kind = FailureKind::PortInUse;
  else if (deciding.find("restarting to restore a backup") != std::string_view::npos) kind = FailureKind::Restart;
  return ExitReport{std::string(text), kind};
}

// ---------------------------------------------------------------------------
// Recent lines and the error tail.

void RecentLines::Push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kMax) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string RecentLines::Text() const {
  // The lines are copied under the lock and joined after it is released, so Push waits only for
  // the copy.
  std::deque<std::string> copy;
  {
    std::lock_guard lock(mu_);
    copy = lines_;
  }
  std::string out;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (i) out += '\n';
    out += copy[i];
  }
  return out;
}

// Returns a view into s, so it must not outlive that text. It can hold fewer than n bytes, as
// continuation bytes at the cut are skipped.
std::string_view TailFrom(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t pos = s.size() - n;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return s.substr(pos);
}

void ErrorTail::Append(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
  text_ += '\n';
  // Cutting to half the limit leaves room for more lines before the next cut. The tail is copied
  // to a new string first because the view points into text_ itself.
  if (text_.size() > 8192) text_ = std::string(TailFrom(text_, 4096));
}

std::string ErrorTail::Copy() const {
  std::lock_guard lock(mu_);
  return std::string(TailFrom(text_, 4096));
}

std::size_t ErrorTail::size() const {
  std::lock_guard lock(mu_);
  return text_.size();
}

// ---------------------------------------------------------------------------
// Server addresses.

namespace {

bool ForbiddenDomainChar(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(char(c)) != std::string_view::npos;
}

// Decodes in one pass and copies an incomplete or malformed escape as it stands. Both digits are
// checked first, so std::stoi can't throw.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The address cut before its path (which the normal form drops, and whose
// characters need no check), with an international host name written in
// ASCII by the UTS #46 rules, as a browser would, and any other non-ASCII
// byte before the host percent-encoded. `shown` is the address as typed,
// for the message.
std::expected<std::string, std::string> AsciiAuthority(std::string_view full, std::string_view shown) {
  std::size_t sep = full.find("://");
  std::string_view rest = full.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last "@" ends the user part, so an earlier one belongs to the user name. The "@" stays in
  // user, whose size then gives the start of the host.
  std::size_t at = rest.rfind('@');
  std::string_view user = at == std::string_view::npos ? std::string_view() : rest.substr(0, at + 1);
  std::string_view hostPort = rest.substr(user.size());
  // A bracketed host ends after its "]", because an IPv6 address holds colons of its own;
  // otherwise the first colon starts the port.
  std::size_t hostEnd = hostPort.starts_with('[') ? hostPort.find(']') : hostPort.find(':');
  if (hostEnd != std::string_view::npos && hostPort.starts_with('[')) ++hostEnd;
  std::string_view host = hostPort.substr(0, hostEnd);
  std::string out(full.substr(0, sep + 3));
  for (unsigned char c : user) {
    if (c < 0x80) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  // Decoding first lets "b%C3%BCcher" and "bücher" reach the same name. A host that decodes to
  // plain ASCII is passed on as typed.
  std::string decoded = PercentDecode(host);
  if (std::any_of(decoded.begin(), decoded.end(), [](unsigned char c) { return c >= 0x80; })) {
    char* ascii = nullptr;
    int rc = idn2_to_ascii_8z(decoded.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return std::unexpected(fmt::format("{} isn't an address: {}", shown, idn2_strerror(rc)));
    out += ascii;
    idn2_free(ascii);
  } else {
    out += host;
  }
  if (hostEnd != std::string_view::npos) out += hostPort.substr(hostEnd);
  return out;
}

// A part of an IPv4 address as the URL standard reads it: decimal, hex
// after "0x", octal after a leading "0"; nothing when it is none of them.
std::optional<std::uint64_t> IPv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // "020" is read as octal 16, "0x7F" as 127 and "0" alone as decimal zero. "08" is no number,
  // because 8 isn't an octal digit; "0x" without digits is zero.
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    unsigned d = std::isdigit(c) ? unsigned(c - '0') : std::isxdigit(c) ? unsigned(std::tolower(c) - 'a' + 10) : 99;
    if (d >= radix) return std::nullopt;
    // Past 2^32 it can only be refused, so it stops growing there.
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t(1) << 40);
  }
  return value;
}

std::vector<std::string_view> HostLabels(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is dropped, so "1.2.3.4." has four labels. At least one label remains, even
  // for an empty host, which lets IPv4Host call back() unchecked.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A domain whose last label is a number is an IPv4 address to the URL
// standard: its dotted decimal form, or "" when it is not a valid one.
// Nothing for any other name.
std::optional<std::string> IPv4Host(std::string_view host) {
  auto labels = HostLabels(host);
  std::string_view last = labels.back();
  bool endsInNumber = (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) ||
                      IPv4Number(last).has_value();
  if (!endsInNumber) return std::nullopt;
  if (labels.size() > 4) return std::string();
  std::vector<std::uint64_t> numbers;
  for (auto label : labels) {
    auto n = IPv4Number(label);
    if (!n) return std::string();
    numbers.push_back(*n);
  }
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::string();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::string();
    address += numbers[i] << (8 * (3 - i));
  }
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// An IPv6 address in brackets, written as the URL standard writes it:
// lower-case hex pieces without leading zeros, the first longest run of
// two or more zero pieces as "::".
std::string IPv6Host(std::string_view bracketed) {
  std::string inside(bracketed.substr(1, bracketed.size() - 2));
  in6_addr a{};
  if (::inet_pton(AF_INET6, inside.c_str(), &a) != 1) return Lower(bracketed);
  unsigned pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = unsigned(a.s6_addr[2 * i]) << 8 | a.s6_addr[2 * i + 1];
  // Starting runLen at 1 and asking for more keeps a single zero from being shortened and lets the
  // first of two equal runs win. In 2001:db8:0:0:1:0:0:1 that is the run at index 2.
  int runStart = -1, runLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > runLen) runStart = i, runLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      // The piece before the run has already written one colon, so one more is enough; only a run
      // at the very start needs both.
      out += i == 0 ? "::" : ":";
      i += runLen - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

}  // namespace

std::expected<std::string, std::string> NormalizeServerUrl(std::string_view text) {
  std::string_view trimmed = TrimWhiteSpace(text);
  if (trimmed.empty() || HasWhiteSpace(trimmed))
    return std::unexpected(fmt::format("Enter the server's address, like {}.", kExampleHost));
  std::string full(trimmed);
  if (full.find("://") == std::string::npos) full = "https://" + full;
  auto authority = AsciiAuthority(full, trimmed);
  if (!authority) return std::unexpected(std::move(authority.error()));
  auto parsed = ParseUri(*authority);
  if (!parsed) return std::unexpected(fmt::format("{} isn't an address: {}", trimmed, parsed.error().message()));
  // This view only borrows its text, so authority and parsed must live on unchanged until the
  // origin is built.
  boost::urls::url_view u = *parsed;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return std::unexpected(fmt::format("{} isn't an http or https address.", trimmed));
  if (!u.has_authority()) return std::unexpected(fmt::format("{} has no host.", trimmed));
  if (!u.encoded_user().empty() || u.has_password())
    return std::unexpected(std::string("The address can't hold a username or password."));
  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      host = IPv6Host(u.encoded_host_and_port().substr(0, u.encoded_host_and_port().rfind(']') + 1));
      break;
    case boost::urls::host_type::ipvfuture:
      host = Lower(u.encoded_host_and_port().substr(0, u.encoded_host_and_port().rfind(']') + 1));
      break;
    default: host = Lower(PercentDecode(u.encoded_host())); break;
  }
  if (host.empty()) return std::unexpected(fmt::format("{} isn't an address: empty host", trimmed));
  // Bracketed hosts skip this test, as their colons and brackets would fail it.
  if (u.host_type() == boost::urls::host_type::name)
    for (unsigned char c : host)
      if (ForbiddenDomainChar(c)) return std::unexpected(fmt::format("{} isn't an address: invalid domain character", trimmed));
  // A shortened form such as "127.1" parses as a name, so both kinds have to go through IPv4Host.
  if (u.host_type() == boost::urls::host_type::name || u.host_type() == boost::urls::host_type::ipv4) {
    if (auto v4 = IPv4Host(host)) {
      if (v4->empty()) return std::unexpected(fmt::format("{} isn't an address: invalid IPv4 address", trimmed));
      host = std::move(*v4);
    }
  }
  std::string origin = scheme + "://" + host;
  if (u.has_port() && !u.port().empty()) {
    // The number the digits make, leading zeros and all.
    unsigned port = 0;
    // The check after every digit stops before port can overflow; "08443" becomes 8443.
    for (char c : u.port()) {
      port = port * 10 + unsigned(c - '0');
      if (port > 65535) return std::unexpected(fmt::format("{} isn't an address: invalid port number", trimmed));
    }
    if (!((scheme == "http" && port == 80) || (scheme == "https" && port == 443))) origin += ":" + std::to_string(port);
  }
  return origin;
}

}  // namespace velmo::desktop
