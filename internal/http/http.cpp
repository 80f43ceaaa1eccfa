/*
 * The parts of HTTP that hold no connection: header fields and form values kept as ordered lists,
 * percent-encoding, cookies, dates, content sniffing, shared error values and short ready-made
 * answers. Header and Values share their replace logic and differ in matching: header names ignore
 * case, form names do not. Text from a client is split first and decoded afterwards, and a
 * malformed piece is skipped without failing the rest. The answers at the end fill in the header
 * before they call WriteHeader and write the body last, an order that writers such as H2Writer
 * depend on.
 */
#include "http/http.hpp"

#include "base/html.hpp"
#include "base/httpstatus.hpp"
#include "base/syserr.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace velmo::http {

namespace {

// ASCII only and independent of the locale, so bytes from 0x80 up compare exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Leaves one field of the name: the first match keeps its place and takes the value, and later
// matches go. Setting b to 9 in a=1, b=2, c=3, b=4 gives a=1, b=9, c=3. A name not found is
// appended.
template <class Fields>
void SetField(Fields& fields, std::string_view name, std::string_view value, bool fold) {
  auto same = [&](const Field& f) { return fold ? EqualFold(f.name, name) : f.name == name; };
  auto first = std::find_if(fields.begin(), fields.end(), same);
  if (first == fields.end()) {
    fields.push_back({std::string(name), std::string(value)});
    return;
  }
  // The value is copied before anything is overwritten or erased, so it may be a view into one of
  // these very fields.
  first->value = std::string(value);
  fields.erase(std::remove_if(first + 1, fields.end(), same), fields.end());
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// --- Header -----------------------------------------------------------------

std::string Header::Get(std::string_view name) const { return std::string(View(name)); }

// The view points into the stored field, so it must not be used after that field is changed or
// removed. An absent field and one with an empty value both give an empty view; Has tells them
// apart.
std::string_view Header::View(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) out.push_back(f.value);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

void Header::Set(std::string_view name, std::string_view value) { SetField(fields_, name, value, true); }

// Appends even when the name is there already, which repeated fields such as Set-Cookie need; Set
// is the one that replaces.
void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

// --- Values -----------------------------------------------------------------

std::string Values::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return f.value;
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (f.name == name) out.push_back(f.value);
  return out;
}

bool Values::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
}

void Values::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Values::Set(std::string_view name, std::string_view value) { SetField(fields_, name, value, false); }

void Values::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return f.name == name; });
}

// Sorted by name so that the order in which names were added does not show. The sort is stable
// because the values of one name must keep their order: b=2, a=1, b=1 encodes as a=1&b=2&b=1.
std::string Values::Encode() const {
  std::vector<const Field*> sorted;
  for (const auto& f : fields_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->name < b->name; });
  std::string out;
  for (const Field* f : sorted) {
    // Each field adds at least its '=', so `out` is empty only before the first one, even when
    // that has an empty name and value.
    if (!out.empty()) out += '&';
    out += QueryEscape(f->name);
    out += '=';
    out += QueryEscape(f->value);
  }
  return out;
}

// Splits on '&' and the first '=' before decoding, so an encoded %26 or %3D stays part of its name
// or value. A pair without '=' is a name with an empty value. Pairs with a bad escape are left
// out: "a=1&b=%zz&c" gives a=1 and an empty c.
Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding a raw semicolon is dropped whole; it is not split there as some parsers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    v.Add(*name, *value);
  }
  return v;
}

namespace {
// A blank becomes '+' in a query and %20 in a path. '/' is escaped in both forms, so a path has to
// be escaped segment by segment.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      // A plain char may be negative, and its shifted value would then index before the table. As
      // unsigned, 0xE9 gives 14 and 9, written %E9.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// Fails as a whole on a cut-off or non-hex escape. It decodes one level only: "%2541" becomes
// "%41", not "A". The result can hold any byte, zero and '/' included.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: "%41" has size 3 and passes with i = 0, "%4" has
      // size 2 and fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// --- Errors -----------------------------------------------------------------

const Error& ErrTimeout() {
  // Allocated once and never freed, here and in the functions below, so the reference stays valid
  // even while static objects are destroyed at exit.
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}
const Error& ErrMalformedBody() {
  static const Error& e = *new Error(Error::New("http: malformed request body"));
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error& e = *new Error(Error::New("http: request body too large"));
  return e;
}
const Error& ErrConnClosed() {
  static const Error& e = *new Error(Error::New("http: use of closed connection"));
  return e;
}
const Error& ErrNotSupported() {
  static const Error& e = *new Error(Error::New("feature not supported"));
  return e;
}
const Error& ErrBodyNotAllowed() {
  static const Error& e = *new Error(Error::New("http: request method or response status code does not allow body"));
  return e;
}
const Error& ErrContentLength() {
  static const Error& e = *new Error(Error::New("http: wrote more than the declared Content-Length"));
  return e;
}

// --- Bodies -----------------------------------------------------------------

Result<std::string> ReadAll(Body& body, std::size_t max) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    std::size_t n = TRY(body.Read(buf));
    if (n == 0) return out;
    if (out.size() + n > max) return Fail(ErrBodyTooLarge());
    out.append(buf, n);
  }
}

// A read of 0 bytes means the end. The first failing read or write stops the copy, and the pieces
// written before it are not taken back.
Status ResponseWriter::ReadFrom(Body& src) {
  std::string buf(32 * 1024, '\0');
  for (;;) {
    std::size_t n = TRY(src.Read(buf));
    if (n == 0) return {};
    TRY(Write(std::string_view(buf.data(), n)));
  }
}

// --- Request ----------------------------------------------------------------

Values Request::Query() const { return ParseQuery(raw_query); }

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values)
    if (k == name) return v;
  return {};
}

// Replaces the value of a name already present, so that PathValue, which returns the first match,
// sees the new one.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values)
    if (k == name) {
      v = std::move(value);
      return;
    }
  path_values.emplace_back(std::string(name), std::move(value));
}

// The first cookie of the name wins. The optional keeps a cookie with an empty value apart from
// one that was not sent.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (auto& c : Cookies())
    if (c.name == name) return c.value;
  return std::nullopt;
}

// A request without a body reads as one already at its end.
Result<std::size_t> Request::Read(std::span<char> buf) {
  if (!body) return std::size_t{0};
  return body->Read(buf);
}

// --- Cookies ----------------------------------------------------------------

namespace {

bool TokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // This also keeps a zero byte from the strchr below, which would find it as the string's
  // terminator and so only happen to reject it.
  if (u <= 32 || u >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidCookieName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), TokenChar);
}

bool ValidCookieValueByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The value as it may be sent: invalid bytes dropped; quoted when it holds a
// blank or a comma (as browsers accept).
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v)
    if (ValidCookieValueByte(c)) out += c;
  // Quotes inside the value were dropped above, so the added pair is the only one: a "b", c goes
  // out as "a b, c", with the outer quotes.
  if (!out.empty() && (out.front() == ' ' || out.back() == ' ' || out.find(',') != std::string::npos ||
                       out.find(' ') != std::string::npos))
    return '"' + out + '"';
  return out;
}

std::string SanitizeAttr(std::string_view v) {
  std::string out;
  for (char c : v)
    if (ValidCookieValueByte(c) || c == '"') out += c == ';' ? ' ' : c;
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns an empty string when the name is not a valid token, which SetCookie takes as nothing to
// send.
std::string Cookie::String() const {
  if (!ValidCookieName(name)) return {};
  std::string out = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + SanitizeAttr(path);
  if (!domain.empty()) {
    std::string d(domain.starts_with('.') ? domain.substr(1) : domain);
    out += "; Domain=" + SanitizeAttr(d);
  }
  // An expiry before 1970 is left out altogether.
  if (expires && expires->time_since_epoch().count() >= 0) out += "; Expires=" + FormatHTTPDate(*expires);
  // A `max_age` of 0 means the attribute is not set; a negative one is sent as Max-Age=0, which
  // tells the browser to delete the cookie at once.
  if (max_age > 0)
    out += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0)
    out += "; Max-Age=0";
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::Default: break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
  }
  return out;
}

// Goes through every Cookie field and keeps duplicates in the order sent. A part without '=', with
// an invalid name or with a forbidden byte in its value is skipped, and the ones after it still
// count.
std::vector<Cookie> ParseCookies(const Header& h) {
  std::vector<Cookie> out;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = Trim(part.substr(0, eq));
      std::string_view value = Trim(part.substr(eq + 1));
      if (!ValidCookieName(name)) continue;
      // The enclosing quotes must go before the byte check, which rejects any quote. A lone quote
      // has size 1, is not stripped, and so fails that check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!std::all_of(value.begin(), value.end(), [](char c) { return ValidCookieValueByte(c) || c == ' ' || c == ','; }))
        continue;
      Cookie c;
      c.name = std::string(name);
      c.value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  // Added, not set, as each cookie needs a field of its own.
  if (!v.empty()) w.header().Add("Set-Cookie", v);
}

// --- Dates and content types ---------------------------------------------------

std::string FormatHTTPDate(Time t) {
  // Floor rounds towards the past on both sides of 1970: half a second before the epoch becomes
  // -1, the last second of 1969, where a plain cast would give 0.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed English names, as the format requires, whatever locale the process runs in.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries the three date forms HTTP allows in turn; the whole text must match one, with nothing left
// over. The fields are taken as UTC, not local time.
std::optional<Time> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Fresh for each form, so a failed attempt leaves no fields behind for the next.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    std::time_t secs = timegm(&tm);
    return Time(std::chrono::seconds(secs));
  }
  return std::nullopt;
}

// Looks at no more than the first 512 bytes, as many as H2Writer collects for it. Markup may
// follow leading blanks, but the binary signatures must start at the very first byte. Signatures
// come before the scan for control bytes, which would otherwise call a PNG plain binary data.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  std::string_view t = data;
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f')) t.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (auto sig : kHTML) {
    // One more byte must follow the tag, to show that its name ends there: "<b>" matches "<B",
    // while "<base" does not, and neither does "<b" at the end of the data.
    if (t.size() <= sig.size() || !EqualFold(t.substr(0, sig.size()), sig)) continue;
    char next = t[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Tab, line feed, form feed, carriage return and escape pass as text, and so do bytes from 0x7F
  // up. Empty data reaches the end and counts as text.
  for (char c : data) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// --- Answers ----------------------------------------------------------------

std::string_view StatusText(int code) { return HttpReasonPhrase(code); }

// The header must be complete before WriteHeader, where H2Writer takes its copy; later changes
// would not be sent.
void TextError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set earlier for another body would not fit this one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { TextError(w, "404 page not found", 404); }

// True when the open failed because the process or system ran short of descriptors or memory,
// which says nothing about whether the file exists.
bool OutOfRoom(const Error& open_err) {
  int e = ErrnoOf(open_err);
  return e == EMFILE || e == ENFILE || e == ENOMEM;
}

void Unavailable(ResponseWriter& w) {
  w.header().Set("Retry-After", "10");
  TextError(w, "503 Service Unavailable", 503);
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  Header& h = w.header();
  h.Set("Location", url);
  // Asked before the Set below, which would make it true. A type the handler chose itself also
  // means that no body is written here.
  bool had_type = h.Has("Content-Type");
  // HEAD gets the type a GET would have, but no body; other methods get neither.
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && r.method == "GET") {
    // The address is escaped for HTML here, as it stands inside an attribute; the Location field
    // above takes it as given.
    std::string body = "<a href=\"" + HTMLEscaped(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    (void)w.Write(body);
  }
}

}  // namespace velmo::http
