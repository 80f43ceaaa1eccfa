// Scrubbing report texts of what could identify the owner or their data:
// quoted text, addresses, e-mail addresses, user folders, network
// addresses, record ids, host names and long numbers.
#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <array>
#include <set>

#include "reports/reports.hpp"

namespace velmo::reports {

namespace {

// Compiled once, in the static held by P(), and shared from there. phone is loose: rules() counts
// the digits before it replaces a match.
struct Patterns {
  RE2 address{R"([A-Za-z][A-Za-z0-9+.\-]*://\S+)"};
  RE2 email{R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"};
  // Needs a separator after the folder name, which lets the name hold single spaces. Group 1 is
  // that separator, and scrubHome puts it back.
  RE2 homeSep{R"((?:/Users/|/home/|[A-Za-z]:\\Users\\)[^/\\\s:]+(?: [^/\\\s:]+)*([/\\]))"};
  RE2 volumeSep{R"((/Volumes/|/media/)[^/\\\s:]+(?: [^/\\\s:]+)*([/\\]))"};
  RE2 home{R"((?:/Users/|/home/|[A-Za-z]:\\Users\\)[^/\\\s:]+)"};
  RE2 volume{R"((/Volumes/|/media/)[^/\\\s:]+)"};
  RE2 ipv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"};
  RE2 uuid{R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)"};
  RE2 ulid{R"((?i)\b[0-9A-HJKMNP-TV-Z]{26}\b)"};
  RE2 hex64{R"(\b[0-9A-Fa-f]{64}\b)"};
  RE2 phone{R"(\+?\d[\d \-]*\d)"};
  RE2 longNumber{R"(\b\d{5,}\b)"};
  std::set<std::string, std::less<>> domains;
  Patterns() {
    std::string_view list =
        "com net org io app dev ai co me info biz uk de fr nl eu ca au us ac nz ie local localhost lan internal home arpa";
    for (std::size_t at = 0; at < list.size();) {
      std::size_t sp = list.find(' ', at);
      if (sp == std::string_view::npos) sp = list.size();
      domains.emplace(list.substr(at, sp - at));
      at = sp + 1;
    }
  }
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// Every match of re, replaced by fn(groups), where groups[0] is the match.
template <class F>
std::string replaceAll(std::string_view text, const RE2& re, F fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g;
  g.resize(std::size_t(n));
  std::string out;
  std::size_t at = 0;
  // The whole text is passed with a start offset, not as a substring, so \b can still see the
  // character before at. The <= lets a pattern that matches the empty string do so at the very
  // end.
  while (at <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), at, text.size(), RE2::UNANCHORED, g.data(), n)) {
    std::size_t start = std::size_t(g[0].data() - text.data());
    out.append(text.substr(at, start - at));
    std::vector<std::string_view> groups;
    for (const auto& s : g) groups.emplace_back(s.data() ? std::string_view(s.data(), s.size()) : std::string_view());
    out += fn(groups);
    std::size_t end = start + g[0].size();
    // An empty match would be found again at the same place forever, so one byte is copied and
    // stepped over.
    if (g[0].empty()) {
      if (end < text.size()) out += text[end];
      end += 1;
    }
    at = end;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string replaceWith(std::string_view text, const RE2& re, std::string_view with) {
  return replaceAll(text, re, [&](const auto&) { return std::string(with); });
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &cp);
    if (n <= 0) {
      i += 1;
      cp = 0xFFFD;
    } else {
      i += std::size_t(n);
    }
    out.push_back(char32_t(cp));
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_int32_t(c), buf);
    out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
  }
  return out;
}

// Counts code points, not bytes, so a multi-byte character is not split; a bad byte counts as one.
// With n = 2, "éab" gives "éa", which is three bytes.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &cp);
    i += len > 0 ? std::size_t(len) : 1;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Relies on utf8proc numbering the letter categories in one row from LU to LO. Letters beyond
// ASCII count too.
bool alnum(char32_t c) {
  auto cat = utf8proc_category(utf8proc_int32_t(c));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_ND;
}

// Whether c[0..end) ends with the ASCII text `suffix`.
bool endsWith(const std::u32string& c, std::size_t end, std::string_view suffix) {
  if (end < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (c[end - suffix.size() + i] != char32_t(static_cast<unsigned char>(suffix[i]))) return false;
  return true;
}

// Replaces what stands between matching quotes on one line. A quote opens only when no letter or
// digit comes before it and closes only when none follows. So in can't read 'the cat's plan' both
// inner apostrophes are passed over, and the result is can't read '[redacted]'.
std::string scrubQuotes(std::string_view text) {
  std::u32string c = decode(text);
  const std::size_t n = c.size();
  auto canClose = [&](std::size_t j) { return j == n - 1 || !alnum(c[j + 1]); };
  // Each entry holds the nearest closing quote or line feed at or after that index, or n for none.
  // Filling from the back gives an opener its answer in one lookup, and the extra slot keeps [i +
  // 1] valid for the last character.
  std::vector<std::size_t> apos(n + 1, n), dquote(n + 1, n), lf(n + 1, n);
  for (std::size_t p = n; p-- > 0;) {
    apos[p] = (c[p] == '\'' && canClose(p)) ? p : apos[p + 1];
    dquote[p] = (c[p] == '"' && canClose(p)) ? p : dquote[p + 1];
    lf[p] = c[p] == '\n' ? p : lf[p + 1];
  }
  std::u32string out;
  for (std::size_t i = 0; i < n;) {
    char32_t q = c[i];
    bool quote = q == '\'' || q == '"';
    if (!quote || (i > 0 && alnum(c[i - 1]))) {
      out.push_back(c[i++]);
      continue;
    }
    std::size_t j = (q == '\'' ? apos : dquote)[i + 1];
    if (j >= n || lf[i + 1] < j) {
      out.push_back(c[i++]);
      continue;
    }
    // A quoted property name is kept, as in (reading 'length') or property "length". The words
    // before the quote mark it as one, and for the single quote the bracket after it as well.
    bool property = q == '"' ? endsWith(c, i, "property ")
                             : j + 1 < n && c[j + 1] == ')' &&
                                   (endsWith(c, i, "(reading ") || endsWith(c, i, "(setting ") ||
                                    endsWith(c, i, "(evaluating "));
    if (property) {
      out.append(c, i, j - i + 1);
    } else {
      out.push_back(q);
      for (char ch : std::string_view("[redacted]")) out.push_back(char32_t(ch));
      out.push_back(q);
    }
    i = j + 1;
  }
  return encode(out);
}

// Runs of characters for which `in` holds, each handed to fn with the
// characters around it (0 at the text's edges); a non-empty answer replaces it.
template <class In, class F>
std::string runs(std::string_view text, In in, F fn) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!in(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && in(text[j])) ++j;
    char before = i > 0 ? text[i - 1] : 0, after = j < text.size() ? text[j] : 0;
    std::string_view run = text.substr(i, j - i);
    std::string got = fn(run, before, after);
    out += got.empty() ? std::string(run) : got;
    i = j;
  }
  return out;
}

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A run of hex digits and colons is an address when it has at least two colons and either "::" or
// a letter. ::1 becomes [ip], while the time 12:30:45 has neither and stays.
std::string scrubIPv6(std::string_view text) {
  return runs(text, [](char c) { return c == ':' || isHex(c); },
              [](std::string_view run, char before, char after) -> std::string {
                auto word = [](char c) { return c == '_' || asciiAlnum(c); };
                // In std::string the run is d::, cut out of a longer word, so it is left alone.
                if (word(before) || word(after)) return "";
                std::size_t colons = 0, part = 0;
                bool letter = false;
                for (char c : run) {
                  if (c == ':') {
                    ++colons;
                    part = 0;
                    continue;
                  }
                  if (++part > 4) return "";
                  letter |= !(c >= '0' && c <= '9');
                }
                if (colons < 2) return "";
                if (run.find("::") == std::string_view::npos && !letter) return "";
                return "[ip]";
              });
}

std::string scrubHosts(std::string_view text) {
  return runs(text, [](char c) { return c == '.' || c == '-' || c == '_' || asciiAlnum(c); },
              [](std::string_view run, char, char) -> std::string {
                // Dots at the end are split off so that the last label isn't empty, and are put
                // back after [host].
                std::size_t end = run.size();
                while (end > 0 && run[end - 1] == '.') --end;
                std::string_view body = run.substr(0, end), dots = run.substr(end);
                std::vector<std::string_view> labels;
                for (std::size_t at = 0;;) {
                  std::size_t dot = body.find('.', at);
                  labels.push_back(body.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
                  if (dot == std::string_view::npos) break;
                  at = dot + 1;
                }
                if (labels.size() < 2) return "";
                for (auto l : labels) {
                  if (l.empty()) return "";
                  for (char c : l)
                    if (!asciiAlnum(c) && c != '-') return "";
                }
                std::string last(labels.back());
                for (char& c : last) c = char(std::tolower(static_cast<unsigned char>(c)));
                if (!P().domains.contains(last)) return "";
                return "[host]" + std::string(dots);
              });
}

// The patterns that need a separator go first. With home first, /home/a b/x would become "~ b/x";
// in this order it becomes ~/x. A volume keeps its prefix, so /media/disk/x becomes
// /media/[redacted]/x.
std::string scrubHome(std::string_view text) {
  const Patterns& p = P();
  std::string s = replaceAll(text, p.homeSep, [](const auto& g) { return fmt::format("~{}", g[1]); });
  s = replaceAll(s, p.volumeSep, [](const auto& g) { return std::string(g[1]) + "[redacted]" + std::string(g[2]); });
  s = replaceWith(s, p.home, "~");
  return replaceAll(s, p.volume, [](const auto& g) { return std::string(g[1]) + "[redacted]"; });
}

std::string urlPath(std::string_view addr) {
  auto scheme = addr.find("://");
  std::string_view rest = addr.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  auto end = rest.find_first_of("?#");
  std::string out(rest.substr(0, end));
  return out.empty() ? "/" : out;
}

// The order matters, since an early rule takes whole what a later one would take in part. A URL
// goes before the paths and hosts inside it, an e-mail address before scrubHosts, which would take
// only its domain, and ids before the number rules, which would take only their digits.
std::string rules(std::string_view text) {
  const Patterns& p = P();
  std::string s = scrubQuotes(text);
  s = replaceWith(s, p.address, "[url]");
  s = replaceWith(s, p.email, "[email]");
  s = scrubHome(s);
  s = replaceWith(s, p.ipv4, "[ip]");
  s = scrubIPv6(s);
  s = replaceWith(s, p.uuid, "[id]");
  s = replaceWith(s, p.ulid, "[id]");
  s = replaceWith(s, p.hex64, "[id]");
  s = scrubHosts(s);
  s = replaceAll(s, p.phone, [](const auto& g) {
    std::size_t digits = 0;
    // The pattern also takes short groups such as "10 - 20", so only seven digits or more count as
    // a number; 123-4567 has seven and is replaced.
    for (char c : g[0]) digits += c >= '0' && c <= '9';
    return digits >= 7 ? std::string("[number]") : std::string(g[0]);
  });
  // Catches runs of five or six digits that the step above handed back, such as 54321.
  return replaceWith(s, p.longNumber, "[number]");
}

}  // namespace

// Gives valid UTF-8 without null characters: a null decodes well but is dropped, so a, null, b
// comes out as ab.
std::string Clean(std::string_view text) {
  std::string out;
  bool inBad = false;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              utf8proc_ssize_t(text.size() - i), &cp);
    if (n <= 0) {
      if (!inBad) out += "\xEF\xBF\xBD";  // one replacement for a whole run of bad bytes
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    if (cp != 0) out.append(text.substr(i, std::size_t(n)));
    i += std::size_t(n);
  }
  return out;
}

std::string Cut(std::string_view s, std::size_t n) { return cut(s, n); }

// The first cut bounds the work of the rules. The second comes after them because a replacement
// can be longer than what it replaces, and because something crossing the 1000th character is then
// matched whole before the text is cut.
std::string Scrub(std::string_view text) { return cut(rules(cut(Clean(text), 2000)), 1000); }

std::string ScrubWebFunction(std::string_view text) { return rules(cut(Clean(text), 2000)); }

// Turns a URL into its path where rules() would write [url], so a frame still tells which script
// it is in.
std::string ScrubFile(std::string_view text) {
  std::string s = cut(Clean(text), 2000);
  s = replaceAll(s, P().address, [](const auto& g) { return urlPath(g[0]); });
  return scrubHome(s);
}

// Applies the middle part of rules() but not the quote, phone and long number steps, so
// app.12345.js keeps its number.
std::string ScrubWebFile(std::string_view text) {
  const Patterns& p = P();
  std::string s = ScrubFile(text);
  s = replaceWith(s, p.email, "[email]");
  s = replaceWith(s, p.ipv4, "[ip]");
  s = scrubIPv6(s);
  s = replaceWith(s, p.uuid, "[id]");
  s = replaceWith(s, p.ulid, "[id]");
  s = replaceWith(s, p.hex64, "[id]");
  return scrubHosts(s);
}

}  // namespace velmo::reports
