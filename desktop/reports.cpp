/*
 * Turns an exception that nothing caught into a scrubbed crash report, keeps it in a file and
 * posts it later. The terminate handler captures the stack, fills a Report and writes the file
 * just before the process ends; SendPendingCrashReport then reads that file, sends it and decides
 * whether it stays for another try. Text passes through a chain of scrubbing steps on code points,
 * each replacing one kind of private detail with a mark such as [url] or [ip], and the order of
 * the steps matters. The handler and its installer share one configuration, which has to be set
 * before the handler is in place.
 */
#include "desktop/reports.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <span>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <openssl/sha.h>

#include "base/time.hpp"
#include "desktop/stackframes.hpp"

namespace velmo::desktop {

// Any value other than Sent and Dropped reads as "Retry".
std::string_view Name(SendOutcome o) {
  return o == SendOutcome::Sent ? "Sent" : o == SendOutcome::Dropped ? "Dropped" : "Retry";
}

// ---------------------------------------------------------------- characters

namespace {

// The text as code points (invalid bytes become U+FFFD) and back.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // `n` is the number of continuation bytes the lead byte announces; 9 marks a byte that cannot
    // start a character.
    std::size_t n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 9;
    // The last continuation byte has to lie inside the text, so a character cut off at the end is
    // invalid. The added one lets a plain ASCII byte, which has none, pass.
    bool ok = n != 9 && i + n < s.size() + (n == 0);
    // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. For C3 A9 that gives 3, and (3 << 6) | 0x29 is U+00E9.
    char32_t c = n == 0 ? b : ok ? (b & (0x3F >> n)) : 0;
    for (std::size_t k = 1; ok && k <= n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out += U'\uFFFD';
      // Only the lead byte is given up, so a valid character that starts right after it is still
      // read.
      ++i;
    } else {
      out += c;
      i += n + 1;
    }
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F)),
          out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The limit counts code points, not bytes, so a cut never splits a UTF-8 sequence.
std::u32string Cut(std::u32string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

std::u32string DropNul(std::u32string s) {
  std::erase(s, U'\0');
  return s;
}

bool Blank(char32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool AsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool AsciiAlnum(char32_t c) { return AsciiLetter(c) || AsciiDigit(c); }
bool WordChar(char32_t c) { return AsciiAlnum(c) || c == '_'; }
bool Hex(char32_t c) { return AsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A letter or a digit of any script (GLib's Unicode tables), or a mark
// that belongs to the letter before it: what tells an apostrophe inside a
// word from a quote.
bool UnicodeAlnum(char32_t c) {
  if (c < 0x80) return AsciiAlnum(c);
  if (g_unichar_isalnum(gunichar(c))) return true;
  GUnicodeType t = g_unichar_type(gunichar(c));
  return t == G_UNICODE_SPACING_MARK || t == G_UNICODE_NON_SPACING_MARK || t == G_UNICODE_ENCLOSING_MARK;
}

// Widens each byte to one code point without decoding, which is right for ASCII only.
std::u32string U(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }

bool EndsWith(const std::u32string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - std::ptrdiff_t(suffix.size()),
                    [](char a, char32_t b) { return char32_t(static_cast<unsigned char>(a)) == b; });
}

// ---------------------------------------------------------------- scrubbing steps

std::u32string Quotes(const std::u32string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t q = s[i];
    if (q != '"' && q != '\'') {
      out += q;
      continue;
    }
    // A quote right after a letter or digit is an apostrophe and opens nothing: in `can't open 'my
    // file'` the first one stays and the rest becomes '[redacted]'.
    if (i > 0 && UnicodeAlnum(s[i - 1])) {
      out += q;
      continue;
    }
    std::size_t close = std::u32string::npos;
    // The closing quote has to be the same character on the same line, and no letter or digit may
    // follow it, so an apostrophe inside the quoted text does not end it. Without a closing quote
    // the opening one is copied as it is.
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\n') break;
      if (s[j] == q && (j + 1 == s.size() || !UnicodeAlnum(s[j + 1]))) {
        close = j;
        break;
      }
    }
    if (close == std::u32string::npos) {
      out += q;
      continue;
    }
    // Quoted property names stay readable when the words around them show what they are, as in
    // (reading 'length') or property "size". The words before are looked up in `out`, which ends
    // just before the opening quote at this point.
    bool keep = false;
    if (q == '"' && EndsWith(out, "property ")) keep = true;
    if (q == '\'' && close + 1 < s.size() && s[close + 1] == ')' &&
        (EndsWith(out, "(reading ") || EndsWith(out, "(setting ") || EndsWith(out, "(evaluating ")))
      keep = true;
    if (keep) out.append(s, i, close - i + 1);
    else out += q, out += U("[redacted]"), out += q;
    // The loop's own step then moves past the closing quote, which is already written.
    i = close;
  }
  return out;
}

std::u32string Addresses(const std::u32string& s) {
  std::u32string out;
  std::size_t consumed = 0;  // copied up to here
  std::size_t from = 0;
  for (;;) {
    std::size_t p = s.find(U"://", from);
    if (p == std::u32string::npos) break;
    std::size_t start = p;
    auto schemeChar = [](char32_t c) { return AsciiAlnum(c) || c == '+' || c == '-' || c == '.'; };
    while (start > consumed && schemeChar(s[start - 1])) --start;
    while (start < p && !AsciiLetter(s[start])) ++start;
    // Without a scheme, or with nothing after the slashes, this is no address; the search goes on
    // behind it and the text is copied later.
    if (start == p || p + 3 >= s.size() || Blank(s[p + 3])) {
      from = p + 1;
      continue;
    }
    out.append(s, consumed, start - consumed);
    out += U("[url]");
    std::size_t end = p + 3;
    while (end < s.size() && !Blank(s[end])) ++end;
    consumed = from = end;
  }
  out.append(s, consumed);
  return out;
}

std::u32string Emails(const std::u32string& s) {
  std::u32string out;
  std::size_t consumed = 0;
  for (std::size_t at = s.find('@'); at != std::u32string::npos; at = s.find('@', at + 1)) {
    if (at < consumed) continue;
    auto localChar = [](char32_t c) { return AsciiAlnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_'; };
    std::size_t start = at;
    while (start > consumed && localChar(s[start - 1])) --start;
    if (start == at) continue;
    std::size_t dEnd = at + 1;
    while (dEnd < s.size() && (AsciiAlnum(s[dEnd]) || s[dEnd] == '-' || s[dEnd] == '.')) ++dEnd;
    if (dEnd - (at + 1) < 2) continue;
    // The address ends after the last letter at which two or more letters
    // followed a dot that is not the domain's first character.
    std::size_t end = 0;
    int count = -1;  // invalid until a dot
    for (std::size_t k = at + 1; k < dEnd; ++k) {
      if (s[k] == '.') count = k == at + 1 ? -1 : 0;
      else if (AsciiLetter(s[k]) && count >= 0) {
        if (++count >= 2) end = k + 1;
      } else {
        count = -1;
      }
    }
    if (end == 0) continue;
    out.append(s, consumed, start - consumed);
    out += U("[email]");
    consumed = end;
    // The loop looks for the next @ from `at` + 1, which is then the first character after the
    // address.
    at = end - 1;
  }
  out.append(s, consumed);
  return out;
}

// Hides the name after a known prefix. With `spaces` a name may hold single spaces but counts only
// when a slash or backslash follows; without it the name ends at the first blank. `/home/a b/x`
// becomes `~/x` in the first mode but `~ b/x` in the second.
std::u32string HomePaths(const std::u32string& s, bool spaces) {
  struct Prefix {
    std::string_view text;
    bool home;
  };
  static constexpr Prefix prefixes[] = {{"/Users/", true}, {"/home/", true}, {"/Volumes/", false}, {"/media/", false}};
  auto stop = [](char32_t c) { return Blank(c) || c == '/' || c == ':' || c == '\\'; };
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t plen = 0;
    bool home = false;
    for (const auto& p : prefixes) {
      // compare shortens the range at the end of the text, so a prefix that does not fit is simply
      // unequal.
      if (s.compare(i, p.text.size(), U(p.text)) == 0) {
        plen = p.text.size(), home = p.home;
        break;
      }
    }
    // A drive letter and the eight characters after it make up the nine of this prefix.
    if (!plen && AsciiLetter(s[i]) && s.compare(i + 1, 8, U(":\\Users\\")) == 0) plen = 9, home = true;
    if (!plen) {
      out += s[i++];
      continue;
    }
    std::size_t j = i + plen;
    while (j < s.size()) {
      if (!stop(s[j])) {
        // A space belongs to the name only when another name character follows, so two spaces in a
        // row or one at the end stop it.
        ++j;
      } else if (spaces && s[j] == ' ' && j + 1 < s.size() && !stop(s[j + 1])) {
        ++j;
      } else {
        break;
      }
    }
    bool named = j > i + plen;
    bool replace = spaces ? named && j < s.size() && (s[j] == '/' || s[j] == '\\') : named;
    if (!replace) {
      // Only one character is copied, so a prefix that begins further inside the refused stretch
      // is still found.
      out += s[i++];
      continue;
    }
    // A home path loses its prefix too, while a mounted volume keeps it: `/media/usb/x` becomes
    // `/media/[redacted]/x`.
    if (home) out += U'~';
    else out.append(s, i, plen), out += U("[redacted]");
    i = j;  // the stop character is copied next
  }
  return out;
}

// Replaces each maximal run matched by `runChar` for which `replace`
// holds (given the run and its neighbours) by `with(run)`.
template <class RunChar, class Replace>
std::u32string Runs(const std::u32string& s, RunChar runChar, Replace replace) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    if (!runChar(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && runChar(s[j])) ++j;
    // A zero stands for a missing neighbour. It is no word character, so the edge of the text
    // separates a run as a space does.
    char32_t before = i > 0 ? s[i - 1] : 0, after = j < s.size() ? s[j] : 0;
    std::u32string run = s.substr(i, j - i);
    // An empty result leaves the run as it was.
    if (auto r = replace(run, before, after)) out += *r;
    else out += run;
    i = j;
  }
  return out;
}

// Replaces each run of character groups (`sizes[i]` = {fewest, most}),
// joined by `sep` and standing apart from word characters, with `mark`.
struct GroupSize {
  std::size_t fewest, most;
};
std::u32string Grouped(const std::u32string& s, std::span<const GroupSize> sizes, char32_t sep, bool (*in)(char32_t),
                       std::string_view mark) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    // A match starts only where no word character stands before it. After 1234.0.0.1 fails at its
    // fourth digit, the search therefore does not start again at the 2.
    if (in(s[i]) && (i == 0 || !WordChar(s[i - 1]))) {
      std::size_t j = i;
      bool ok = true;
      for (std::size_t g = 0; g < sizes.size() && ok; ++g) {
        // Each group takes as many characters as it may and never gives one back.
        std::size_t from = j;
        while (j < s.size() && in(s[j]) && j - from < sizes[g].most) ++j;
        if (j - from < sizes[g].fewest) ok = false;
        if (ok && g + 1 < sizes.size()) {
          if (j < s.size() && s[j] == sep) ++j;
          else ok = false;
        }
      }
      // A dot or hyphen may follow the last group, but not a word character: 1.2.3.4.5 becomes
      // [ip].5.
      if (ok && (j == s.size() || !WordChar(s[j]))) {
        out += U(mark);
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::u32string IPv4(const std::u32string& s) {
  static constexpr GroupSize sizes[] = {{1, 3}, {1, 3}, {1, 3}, {1, 3}};
  return Grouped(s, sizes, U'.', AsciiDigit, "[ip]");
}

std::u32string IPv6(const std::u32string& s) {
  return Runs(
      s, [](char32_t c) { return Hex(c) || c == ':'; },
      [](const std::u32string& run, char32_t before, char32_t after) -> std::optional<std::u32string> {
        // A run that touches a word is part of it: the `d::` in `std::vector` has a `t` before it
        // and stays.
        if (WordChar(before) || WordChar(after)) return std::nullopt;
        if (std::count(run.begin(), run.end(), U':') < 2) return std::nullopt;
        // No piece between colons may be longer than four digits.
        std::size_t piece = 0;
        for (char32_t c : run) {
          if (c == ':') piece = 0;
          else if (++piece > 4) return std::nullopt;
        }
        // Two colons alone would also fit a time, so a double colon or a hexadecimal letter is
        // required. 12:30:45 stays, fe80::1 is replaced.
        bool letter = std::any_of(run.begin(), run.end(), [](char32_t c) { return Hex(c) && !AsciiDigit(c); });
        if (run.find(U"::") == std::u32string::npos && !letter) return std::nullopt;
        return U("[ip]");
      });
}

std::u32string Uuids(const std::u32string& s) {
  static constexpr GroupSize sizes[] = {{8, 8}, {4, 4}, {4, 4}, {4, 4}, {12, 12}};
  return Grouped(s, sizes, U'-', Hex, "[id]");
}

std::u32string IdWords(const std::u32string& s) {
  return Runs(s, WordChar, [](const std::u32string& run, char32_t, char32_t) -> std::optional<std::u32string> {
    if (run.size() == 26 && std::all_of(run.begin(), run.end(), [](char32_t c) {
          // Setting this bit turns a capital into its small letter and leaves digits as they are,
          // since theirs is already set.
          char32_t l = c | 0x20;
          return AsciiAlnum(c) && l != 'i' && l != 'l' && l != 'o' && l != 'u';
        }))
      return U("[id]");
    if (run.size() == 64 && std::all_of(run.begin(), run.end(), Hex)) return U("[id]");
    return std::nullopt;
  });
}

std::u32string Hosts(const std::u32string& s) {
  static constexpr std::string_view suffixes[] = {"com", "net",  "org", "io", "app",   "dev",       "ai",
                                                  "co",  "me",   "info", "biz", "uk",  "de",        "fr",
                                                  "nl",  "eu",   "ca",  "au", "us",    "ac",        "nz",
                                                  "ie",  "local", "localhost", "lan", "internal", "home", "arpa"};
  return Runs(
      s, [](char32_t c) { return AsciiAlnum(c) || c == '.' || c == '-' || c == '_'; },
      [](const std::u32string& run, char32_t, char32_t) -> std::optional<std::u32string> {
        // Trailing dots are set aside and put back after the mark, so a sentence that ends in a
        // host name keeps its full stop.
        std::u32string body = run, dots;
        while (!body.empty() && body.back() == '.') body.pop_back(), dots += U'.';
        if (body.find('_') != std::u32string::npos) return std::nullopt;
        std::vector<std::u32string> labels;
        for (std::size_t start = 0;;) {
          std::size_t p = body.find('.', start);
          labels.push_back(body.substr(start, p == std::u32string::npos ? std::u32string::npos : p - start));
          if (p == std::u32string::npos) break;
          start = p + 1;
        }
        // A host needs at least two labels and a last one from the list: `api.site.com` is
        // replaced, `main.cpp` is not.
        if (labels.size() < 2) return std::nullopt;
        for (const auto& l : labels)
          if (l.empty() || !std::all_of(l.begin(), l.end(), [](char32_t c) { return AsciiAlnum(c) || c == '-'; }))
            return std::nullopt;
        std::string last;
        // The labels were checked to be ASCII above, so the narrowing loses nothing.
        for (char32_t c : labels.back()) last += char(std::tolower(int(c)));
        if (std::find(std::begin(suffixes), std::end(suffixes), last) == std::end(suffixes)) return std::nullopt;
        return U("[host]") + dots;
      });
}

// Finds numbers written in groups, such as telephone numbers, by counting digits across spaces and
// hyphens. `+1 555-0100` has eight digits and becomes [number]; six or fewer are copied unchanged.
std::u32string NumberRuns(const std::u32string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    bool plus = s[i] == '+' && i + 1 < s.size() && AsciiDigit(s[i + 1]);
    if (!plus && !AsciiDigit(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t j = plus ? i + 1 : i;
    std::size_t lastDigit = j;
    std::size_t digits = 0;
    while (j < s.size() && (AsciiDigit(s[j]) || s[j] == ' ' || s[j] == '-')) {
      if (AsciiDigit(s[j])) lastDigit = j, ++digits;
      ++j;
    }
    // The match ends at its last digit, so the spaces or hyphens behind it are kept.
    std::size_t end = lastDigit + 1;
    if (digits > 6) out += U("[number]");
    else out.append(s, i, end - i);
    i = end;
  }
  return out;
}

// NumberRuns has already taken runs of seven or more digits, which leaves those of five or six
// here. They have to stand alone: `port 54321` is changed, `x54321` is not.
std::u32string StandaloneNumbers(const std::u32string& s) {
  return Runs(s, AsciiDigit, [](const std::u32string& run, char32_t before, char32_t after) -> std::optional<std::u32string> {
    if (run.size() >= 5 && !WordChar(before) && !WordChar(after)) return U("[number]");
    return std::nullopt;
  });
}

}  // namespace

// Makes a single pass in the mode given, without the length limits and other steps of ScrubText.
std::string ScrubHomePaths(std::string_view text, bool spacesAllowed) { return Encode(HomePaths(Decode(text), spacesAllowed)); }

std::string ScrubText(std::string_view text) {
  // The first cut bounds the work of the steps below, however long the message is.
  std::u32string s = Cut(DropNul(Decode(text)), 2000);
  s = Quotes(s);
  s = Addresses(s);
  s = Emails(s);
  // The pass that allows spaces comes first; the stricter one would end the name at its first
  // space and leave the rest. It then takes the paths the first pass left, such as `/home/a is
  // gone`.
  s = HomePaths(s, true);
  s = HomePaths(s, false);
  s = IPv4(s);
  s = IPv6(s);
  // Identifiers go before NumberRuns, which joins digits across hyphens and would take pieces out
  // of them.
  s = Uuids(s);
  s = IdWords(s);
  s = Hosts(s);
  s = NumberRuns(s);
  s = StandaloneNumbers(s);
  // Marks change the length, so the final limit is applied to the finished text.
  return Encode(Cut(std::move(s), 1000));
}

std::string CleanFrameFile(std::string_view file) {
  std::u32string s = Cut(DropNul(Decode(file)), 2000);
  // Addresses give way to their paths.
  std::u32string out;
  // These two work as in Addresses: text before `consumed` is already in `out`, and the search
  // goes on at `from`.
  std::size_t consumed = 0, from = 0;
  for (;;) {
    std::size_t p = s.find(U"://", from);
    if (p == std::u32string::npos) break;
    std::size_t start = p;
    auto schemeChar = [](char32_t c) { return AsciiAlnum(c) || c == '+' || c == '-' || c == '.'; };
    while (start > consumed && schemeChar(s[start - 1])) --start;
    while (start < p && !AsciiLetter(s[start])) ++start;
    if (start == p || p + 3 >= s.size() || Blank(s[p + 3])) {
      from = p + 1;
      continue;
    }
    std::size_t end = p + 3;
    while (end < s.size() && !Blank(s[end])) ++end;
    std::u32string body = s.substr(p + 3, end - p - 3);
    std::size_t slash = body.find('/');
    std::u32string path = slash == std::u32string::npos ? U("/") : body.substr(slash);
    if (auto q = path.find_first_of(U"?#"); q != std::u32string::npos) path.resize(q);
    out.append(s, consumed, start - consumed);
    out += path;
    consumed = from = end;
  }
  out.append(s, consumed);
  out = HomePaths(HomePaths(out, true), false);
  return Encode(Cut(std::move(out), 200));
}

std::string FormatOccurredAt(ReportClock when) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day from going negative for moments before
  // 1970.
  auto day = floor<days>(when);
  year_month_day ymd{day};
  if (int(ymd.year()) < 0 || int(ymd.year()) > 9999) return "";
  hh_mm_ss<nanoseconds> t{when - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), t.hours().count(), t.minutes().count(), t.seconds().count());
  // Whole seconds get no fraction, and half a second is written as .5. The nanoseconds are not
  // zero here, so the loop finds a digit to stop at.
  if (auto ns = t.subseconds().count()) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// Puts every value through its limit or scrubbing before the fingerprint is taken, so the hash
// covers the cleaned type and frames that are sent. Frames beyond the fiftieth are dropped, which
// includes the last one when PanicReport has put its location in front of fifty.
Report FillReportEnvironment(std::string_view kind, std::string_view type, std::string_view message,
                             std::vector<Frame> frames, std::string_view version, ReportClock when) {
  Report r;
  if (frames.size() > 50) frames.resize(50);
  for (auto& f : frames) {
    f.function = Encode(Cut(Decode(f.function), 200));
    f.file = CleanFrameFile(f.file);
  }
  r.frames = std::move(frames);
  r.type = Encode(Cut(Decode(type), 200));
  r.message = ScrubText(message);
  r.kind = std::string(kind);
  r.version = std::string(version);
  r.occurred_at = FormatOccurredAt(when);
  // The fingerprint covers the source, the type and the first five frames, but not message,
  // version, time or columns. Crashes at the same place thus share it even when their messages
  // differ. The NUL between values keeps "ab", "c" apart from "a", "bc".
  std::string seq = r.source;
  seq += '\0';
  seq += r.type;
  for (std::size_t i = 0; i < r.frames.size() && i < 5; ++i) {
    const auto& f = r.frames[i];
    seq += '\0', seq += f.function, seq += '\0', seq += f.file, seq += '\0', seq += std::to_string(f.line);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seq.data()), seq.size(), digest);
  for (unsigned char b : digest) r.fingerprint += fmt::format("{:02x}", b);
  return r;
}

// Library names are matched at the start only, so a function of the shell that takes a std::
// argument is kept. The hook's names are matched anywhere and have to follow any renaming of those
// functions, since PanicReport takes the first frame kept as the place of the crash.
bool KeepFrame(std::string_view f) {
  if (f.empty()) return false;
  // The standard library, the C++ run time's throwing and unwinding, the C
  // library's start, the sanitizers, and the stack capture itself.
  for (std::string_view p : {"std::", "__gnu_cxx::", "__cxxabiv1::", "<std::allocator", "__cxa_", "_Unwind_",
                             "__libc_start", "__gxx_personality", "__sanitizer", "__asan", "__interceptor",
                             "boost::stacktrace::", "execute_native_thread_routine", "start_thread", "clone", "_start"})
    if (f.starts_with(p)) return false;
  // The hook and what it calls to build its report.
  for (std::string_view hook : {"reports::install_hook", "velmo::desktop::InstallHook", "velmo::desktop::PanicReport",
                                "velmo::desktop::CaptureFrames", "velmo::desktop::(anonymous namespace)::OnTerminate",
                                "velmo::desktop::(anonymous namespace)::CurrentFrames"})
    if (f.find(hook) != std::string_view::npos) return false;
  if (f.find("<unknown>") != std::string_view::npos) return false;
  return true;
}

// ---------------------------------------------------------------- sending

SendOutcome PostReport(const Context& ctx, const HttpClient& http, std::string_view endpoint, const Report& r) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(endpoint) + "/v1/reports";
  req.headers.push_back("Content-Type: application/json");
  req.body = ReportToJSON(r);
  req.timeout = std::chrono::seconds(15);
  auto resp = http.Send(ctx, req);
  // Without an answer nobody has judged the report, so it may be tried again.
  if (!resp) return SendOutcome::Retry;
  if (resp->status >= 200 && resp->status <= 299) return SendOutcome::Sent;
  // A server error may pass. Any other status outside 200 to 299, such as 404, means that this
  // report is not tried again.
  if (resp->status >= 500 && resp->status <= 599) return SendOutcome::Retry;
  return SendOutcome::Dropped;
}

void SendPendingCrashReport(const Context& ctx, const HttpClient& http, std::string_view endpoint,
                            const std::filesystem::path& crashFile, bool reportsOn, ReportClock now) {
  std::ifstream in(crashFile, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  in.close();
  auto report = ParseReport(buf.str());
  // The file stays only after a Retry and while the report is less than 24 hours old. An
  // unreadable report, one whose time cannot be parsed, and one found while reports are off are
  // all removed without another try.
  bool keep = false;
  if (report && reportsOn) {
    SendOutcome o = PostReport(ctx, http, endpoint, *report);
    if (o == SendOutcome::Retry) {
      auto at = ParseISO(report->occurred_at);
      keep = at && now - std::chrono::time_point_cast<std::chrono::nanoseconds>(*at) < std::chrono::hours(24);
    }
  }
  // Removal also makes room, because WriteCrashFile writes nothing while a file is there.
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove(crashFile, ec);
  }
}

// ---------------------------------------------------------------- the hook

namespace {

struct HookConfig {
  std::string version;
  std::filesystem::path crashFile;
  std::terminate_handler previous = nullptr;
};
// Null until InstallHook runs, and not freed here, so the handler can still read it while the
// program shuts down.
HookConfig* hookConfig = nullptr;

// The current thread's frames that enter a report, at most 50: the
// hook's own, the standard library's and the unwinder's are left out, so
// the first is the function that threw.
std::vector<Frame> CurrentFrames() {
  std::vector<Frame> frames = CaptureFrames();
  // Filtering comes before the limit, so frames that are left out do not use up any of the fifty
  // places.
  std::erase_if(frames, [](const Frame& f) { return !KeepFrame(f.function); });
  if (frames.size() > 50) frames.resize(50);
  return frames;
}

void WriteCrashFile(const Report& r, const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) return;  // an earlier report waits to be sent
  std::error_code ec;
  // A failure here is not looked at, because the open below then fails and ends the attempt.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string json = ReportToJSON(r);
  // Only the owner may read or write the report.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, json.data(), json.size());
  ::close(fd);
}

// Throws the exception again to learn its type, as an exception_ptr does not tell it. The handlers
// are tried in order, so TestCrash comes before the general ones. The text is copied into the
// result; an unknown type gives an empty message.
std::pair<std::string, std::string> Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const TestCrash&) {
    return {"TestCrash", ""};
  } catch (const std::exception& x) {
    return {"panic", x.what()};
  } catch (const char* s) {
    return {"panic", s};
  } catch (const std::string& s) {
    return {"panic", s};
  } catch (...) {
    return {"panic", ""};
  }
}

[[noreturn]] void OnTerminate() {
  HookConfig* cfg = hookConfig;
  if (cfg) {
    // There is no current exception when std::terminate was called for another reason; the report
    // then has no message.
    auto [type, message] = std::current_exception() ? Describe(std::current_exception())
                                                    : std::pair<std::string, std::string>{"panic", ""};
    // A test crash is only ever sent from where it was caught.
    if (type != "TestCrash") WriteCrashFile(PanicReport(type, message, cfg->version), cfg->crashFile);
    // The earlier handler runs after the file is written, since it may end the process itself.
    // Should it return, abort follows, as a terminate handler must not return.
    if (cfg->previous) cfg->previous();
  }
  std::abort();
}

}  // namespace

Report PanicReport(std::string_view type, std::string_view message, std::string_view version) {
  std::vector<Frame> frames = CurrentFrames();
  // The location frame: where the exception was thrown, which is in the
  // first frame left (an exception nothing catches ends the program before
  // the stack unwinds).
  Frame location;
  if (!frames.empty()) location.file = frames.front().file, location.line = frames.front().line;
  frames.insert(frames.begin(), std::move(location));
  // This word becomes the report's type; its kind is "panic" in both cases. A test crash also has
  // its message replaced by a fixed sentence.
  auto kind = type == "TestCrash" ? "TestCrash" : "panic";
  return FillReportEnvironment("panic", kind, type == "TestCrash" ? "a test crash report, sent on purpose" : message,
                               std::move(frames), version,
                               std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void InstallHook(std::string version, std::filesystem::path crashFile) {
  // Setting the handler a second time would return OnTerminate as the previous one, and it would
  // then call itself without end.
  if (hookConfig) {  // installed before: only the configuration changes
    hookConfig->version = std::move(version);
    hookConfig->crashFile = std::move(crashFile);
    return;
  }
  // The configuration has to exist before the handler is set, as OnTerminate reads it. The handler
  // it replaces is known only afterwards and is filled in then.
  hookConfig = new HookConfig{std::move(version), std::move(crashFile), nullptr};
  hookConfig->previous = std::set_terminate(OnTerminate);
}

std::optional<Report> RaiseTestCrash() {
  // A thrown TestCrash that nothing catches would end the whole process;
  // the test crash is caught at its thread's edge and reported by the
  // hook's own builder, so only that thread's work ends. Each call keeps
  // its own report: calls made together never take each other's.
  std::string version = hookConfig ? hookConfig->version : "";
  std::optional<Report> caught;
  // The join comes before `caught` is read or any local goes away, so the thread can use them by
  // reference. The report is returned to the caller and not written to the crash file.
  std::thread([&] {
    try {
      throw TestCrash{};
    } catch (const TestCrash&) {
      caught = PanicReport("TestCrash", "", version);
    }
  }).join();
  return caught;
}

}  // namespace velmo::desktop
