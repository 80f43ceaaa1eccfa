/*
 * Reads iCalendar text in one forward pass. Physical lines are joined into logical ones, and each
 * is passed by callback to a reader that splits it into name, parameters and value. BEGIN and END
 * lines then move a stack of open components, while other lines become properties of the innermost
 * one if a fixed table keeps them. A callback result of false stops the whole pass when a
 * feed-wide limit is passed. Marks for overlong lines are set after the pass, once the tree is
 * complete.
 */
#include "calendar/ics.hpp"

#include <cstring>

#include <utf8proc.h>

namespace velmo::calendar {
namespace {

// The kept components and, for each, the properties kept directly inside it.
struct Kept {
  std::string_view component;
  std::vector<std::string_view> props;
};
// Built once on first use and never changed, so the pointers keptComponent returns into it stay
// valid.
const std::vector<Kept>& keptTable() {
  static const std::vector<Kept> table = {
      {"VCALENDAR", {"X-WR-CALNAME"}},
      {"VEVENT",
       {"UID", "DTSTART", "DTEND", "DURATION", "RECURRENCE-ID", "STATUS", "RRULE", "RDATE", "EXDATE", "SUMMARY",
        "LOCATION", "DESCRIPTION", "URL", "ATTENDEE", "ORGANIZER", "X-GOOGLE-CONFERENCE",
        "X-MICROSOFT-SKYPETEAMSMEETINGURL", "X-MICROSOFT-ONLINEMEETINGCONFLINK", "CONFERENCE"}},
      {"VTIMEZONE", {"TZID"}},
      {"STANDARD", {"DTSTART", "TZOFFSETTO"}},
      {"DAYLIGHT", {"DTSTART", "TZOFFSETTO"}},
  };
  return table;
}

const Kept* keptComponent(std::string_view name) {
  for (const auto& k : keptTable())
    if (k.component == name) return &k;
  return nullptr;
}

bool keptProp(const Kept& k, std::string_view name) {
  return std::find(k.props.begin(), k.props.end(), name) != k.props.end();
}

void appendRune(std::string& out, std::int32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
}

// Recursion is at most kMaxDepth deep, because begin opens nothing below that.
void markIncomplete(std::vector<Component>& cs) {
  for (auto& c : cs) {
    c.identitiesIncomplete = true;
    markIncomplete(c.children);
  }
}

bool asciiOnly(std::string_view s);
bool splitLine(std::string_view s, std::string& name, std::vector<std::pair<std::string, std::string>>& params,
               std::string_view& value);

// The reading state of parseICS.
struct Reader {
  ICS out;
  // Pointers into the roots and children vectors. They survive growth because a vector is appended
  // to only while none of its own elements is open: new children go to the innermost component,
  // new roots come when the stack is empty.
  std::vector<Component*> open;  // innermost last
  // Depth inside a skipped component. Each nested BEGIN adds one and each END takes one off,
  // whatever its name.
  int skip = 0;
  int components = 0;
  int props = 0;
  int attendeeBudget = kAttendeeBudget;
  // Owns the bytes that the views in handle point to, so it must not change until the property has
  // been copied.
  std::string repaired;  // the current line with invalid UTF-8 removed

  bool handle(std::string_view raw) {
    std::string_view s = raw;
    // Repair runs on the unfolded line, so a character split by a fold is already whole again
    // here.
    if (!asciiOnly(raw)) s = repaired = validUTF8(raw);
    Line l;
    std::string_view value;
    if (!splitLine(s, l.name, l.params, value)) return true;
    if (l.name == "BEGIN") return begin(upper(trimSpace(value)));
    if (l.name == "END") {
      end(value);
      return true;
    }
    // Comes after BEGIN and END, which must still be counted while skipping.
    if (skip > 0 || open.empty()) return true;
    Component& c = *open.back();
    const Kept* k = keptComponent(c.name);
    if (!k || !keptProp(*k, l.name)) return true;
    bool counted = true;
    if (l.name == "ATTENDEE") {
      // Counted before any cap, so attendees greater than held shows that some were left out.
      c.attendees++;
      if (c.held >= kMaxAttendees) return true;
      // The first 10 of a component are free; later ones draw on the feed-wide budget. An event
      // with 12 attendees uses 2 of it.
      if (c.held >= 10) {
        if (attendeeBudget == 0) return true;
        attendeeBudget--;
      }
      c.held++;
      counted = c.held <= 10;
    } else if (int(c.props.size()) - c.held >= kMaxOtherProps) {
      // Unlike attendees, a lost organizer leaves no count behind, so it needs the flag.
      if (l.name == "ORGANIZER") c.identitiesIncomplete = true;
      return true;
    }
    c.props.push_back(Prop{std::move(l.name), std::move(l.params), std::string(value)});
    // Attendees past the tenth skip the increment, being bounded by their own budget. The property
    // is already stored, so a stopped read includes the one that passed the limit.
    if (counted && ++props > kMaxProps) {
      out.tooLarge = true;
      return false;
    }
    return true;
  }

  bool begin(const std::string& name) {
    // VCALENDAR is accepted only with nothing open, and any other kept name only inside something
    // open.
    if (skip > 0 || int(open.size()) >= kMaxDepth || (name == "VCALENDAR") != open.empty() ||
        !keptComponent(name)) {
      skip++;
      return true;
    }
    if (++components > kMaxComponents) {
      out.tooLarge = true;
      return false;
    }
    auto& siblings = open.empty() ? out.roots : open.back()->children;
    siblings.push_back(Component{.name = name});
    open.push_back(&siblings.back());
    return true;
  }

  // Closes the nearest open component of that name and everything inside it. With VCALENDAR,
  // VTIMEZONE and STANDARD open, END:VTIMEZONE matches at index 1 and leaves just VCALENDAR. An
  // unmatched name changes nothing.
  void end(std::string_view value) {
    if (skip > 0) {
      skip--;
      return;
    }
    std::string name = upper(trimSpace(value));
    for (std::size_t i = open.size(); i-- > 0;)
      if (open[i]->name == name) {
        open.resize(i);
        return;
      }
  }
};

}  // namespace

const std::string* Prop::Param(std::string_view n) const {
  for (const auto& [k, v] : params)
    if (k == n) return &v;
  return nullptr;
}

const Prop* Component::First(std::string_view n) const {
  for (const auto& p : props)
    if (p.name == n) return &p;
  return nullptr;
}

// Requires i < s.size(). Width is 1 on every failure, so callers that advance by it always make
// progress and retry at the next byte. For C3 A9, cp starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
std::int32_t decodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  width = 1;
  unsigned char c = b(0);
  if (c < 0x80) return c;
  std::size_t n;
  std::int32_t cp;
  // Bounds for the second byte alone; narrowing them rejects overlong forms after E0 and F0, and
  // values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char t = b(k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return -1;
    cp = (cp << 6) | (t & 0x3F);
  }
  width = n;
  return cp;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    if (decodeRune(s, i, w) >= 0) out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

bool isSpaceRune(std::int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t w;
    auto c = decodeRune(s, b, w);
    if (!isSpaceRune(c)) break;
    b += w;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    std::size_t w;
    auto c = decodeRune(s, k, w);
    // The decoded character must end exactly at e; otherwise the tail is invalid and trimming
    // stops.
    if (k + w != e || !isSpaceRune(c)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
      ++i;
      continue;
    }
    std::size_t w;
    auto cp = decodeRune(s, i, w);
    // Invalid bytes pass through unchanged.
    if (cp < 0) out += s[i];
    else appendRune(out, utf8proc_toupper(cp));
    i += w;
  }
  return out;
}

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    auto c = decodeRune(s, i, w);
    bool drop = c < 0 || (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD;
    if (!drop) out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

// One left-to-right scan, so an escaped backslash cannot start another escape: two backslashes and
// an n give one backslash and an n. A lone backslash at the end stays.
std::string unescape(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return clean(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    out += (n == 'n' || n == 'N') ? '\n' : n;
  }
  return clean(out);
}

// A logical line is known to be complete only when the next physical line is not a continuation,
// so each is emitted one step late. The view given to the callback is valid only during that call.
bool unfolded(std::string_view body, const std::function<bool(std::string_view)>& line) {
  std::string cur;
  bool dropping = false;  // the current logical line went over the limit
  bool anyDropped = false;
  bool stopped = false;
  auto emit = [&] {
    if (!cur.empty() && !dropping && !line(cur)) stopped = true;
    cur.clear();
    dropping = false;
  };
  auto append = [&](std::string_view part) {
    // Continuations of a dropped line are swallowed too, until emit resets the flag.
    if (dropping) return;
    if (cur.size() + part.size() > kMaxLine) {
      dropping = anyDropped = true;
      cur.clear();
      return;
    }
    cur.append(part);
  };
  std::size_t pos = 0;
  while (pos < body.size() && !stopped) {
    const void* nl = std::memchr(body.data() + pos, '\n', body.size() - pos);
    std::size_t end = nl ? std::size_t(static_cast<const char*>(nl) - body.data()) : body.size();
    std::string_view phys = body.substr(pos, end - pos);
    pos = nl ? end + 1 : body.size();
    if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);  // before LF or at the very end
    if (!phys.empty() && (phys[0] == ' ' || phys[0] == '\t')) {
      append(phys.substr(1));
      continue;
    }
    // An empty physical line also ends the current one, so a continuation after it starts a line
    // of its own.
    emit();
    if (stopped) break;
    if (!phys.empty()) append(phys);
  }
  // The last line has no successor to trigger its emit.
  if (!stopped) emit();
  return anyDropped;
}

namespace {

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The grammar of parseLine over valid UTF-8; the value is a view of s.
bool splitLine(std::string_view s, std::string& name, std::vector<std::pair<std::string, std::string>>& params,
               std::string_view& value) {
  std::size_t p = s.find_first_of(";:");
  if (p == std::string_view::npos || p == 0) return false;
  name = upper(trimSpace(s.substr(0, p)));
  // At each test s[p] is a semicolon or the colon that ends the parameters.
  while (s[p] == ';') {
    std::size_t start = p + 1;
    std::size_t q = s.find_first_of("=;:", start);
    if (q == std::string_view::npos) return false;
    if (s[q] != '=') {
      p = q;  // a parameter without a value is ignored
      continue;
    }
    std::string pname = upper(trimSpace(s.substr(start, q - start)));
    // Optional, so that an empty first value still counts: A=,b yields an empty string, not b.
    std::optional<std::string_view> first;
    p = q + 1;
    for (;;) {
      std::string_view v;
      if (p < s.size() && s[p] == '"') {
        std::size_t close = s.find('"', p + 1);
        if (close == std::string_view::npos) return false;
        // Commas, semicolons and colons between quotes are plain text.
        v = s.substr(p + 1, close - p - 1);
        p = close + 1;
        if (p >= s.size() || (s[p] != ',' && s[p] != ';' && s[p] != ':')) return false;
      } else {
        std::size_t e = s.find_first_of(",;:", p);
        if (e == std::string_view::npos) return false;
        v = s.substr(p, e - p);
        p = e;
      }
      if (!first) first = v;
      if (s[p] != ',') break;
      ++p;
    }
    bool seen = false;
    for (const auto& kv : params) seen = seen || kv.first == pname;
    if (!seen) params.emplace_back(std::move(pname), clean(*first));
  }
  // When the colon is the last byte, p + 1 equals the size and the value is empty.
  value = s.substr(p + 1);
  return true;
}

}  // namespace

std::optional<Line> parseLine(std::string_view raw) {
  std::string repaired;
  std::string_view s = raw;
  if (!asciiOnly(raw)) s = repaired = validUTF8(raw);
  Line l;
  std::string_view value;
  if (!splitLine(s, l.name, l.params, value)) return std::nullopt;
  // Copied because the view may point into the local repaired string.
  l.value = std::string(value);
  return l;
}

ICS parseICS(std::string_view body) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  Reader r;
  bool dropped = unfolded(body, [&](std::string_view line) { return r.handle(line); });
  // A dropped line is discarded before its name is read, so it could have belonged to any
  // component and all are marked.
  if (dropped) markIncomplete(r.out.roots);
  r.out.found = !r.out.roots.empty();
  return std::move(r.out);
}

}  // namespace velmo::calendar
