// Key-date and contact rows: their validation and the plan of which rows
// to add, change and delete; the e-mail and phone patterns and the web
// links of social profiles.
#include <fmt/format.h>

#include <algorithm>

#include "people/internal.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"

namespace velmo::people {

namespace {

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
// What a social profile's platform may be. Names returned by detectPlatform must be here too, or a
// client sending back a detected platform would be refused.
constexpr std::string_view kPlatforms[] = {"website", "linkedin", "instagram", "facebook", "x",      "bluesky",
                                           "mastodon", "threads", "github",    "youtube",  "tiktok", "other"};

std::string tooLong(int max) { return fmt::format("is too long (maximum is {} characters)", max); }

std::string rowKey(std::string_view assoc, std::size_t i, std::string_view member) {
  return fmt::format("{}[{}].{}", assoc, i, member);
}

// Letters here are plain ASCII whatever the locale, so an accented letter fails in an e-mail
// address or a domain.
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where a trailing extension ("x12", " ext. 12") begins, or npos.
std::size_t extensionAt(std::string_view s) {
  // Reads backwards over the digits, the blanks before them and then the marker. In "555 EXT 2" it
  // passes "2" and a blank, finds "EXT" at 4 and drops the blank before it, giving 3 and so
  // leaving "555".
  std::size_t end = s.size(), i = end;
  while (i > 0 && isDigit(s[i - 1])) --i;
  // Without digits at the end there is no extension, whatever comes before.
  if (i == end) return std::string_view::npos;
  while (i > 0 && isSpace(s[i - 1])) --i;
  if (i == 0) return std::string_view::npos;
  std::size_t start;
  if (lower(s[i - 1]) == 'x') {
    // The i >= 4 and i >= 3 tests in the other branches keep the look back inside the string.
    start = i - 1;
  } else if (s[i - 1] == '.' && i >= 4 && lower(s[i - 4]) == 'e' && lower(s[i - 3]) == 'x' && lower(s[i - 2]) == 't') {
    start = i - 4;
  } else if (i >= 3 && lower(s[i - 3]) == 'e' && lower(s[i - 2]) == 'x' && lower(s[i - 1]) == 't') {
    start = i - 3;
  } else {
    return std::string_view::npos;
  }
  while (start > 0 && isSpace(s[start - 1])) --start;
  return start;
}

bool isLabel(std::string_view l) {
  // A label has 1 to 63 characters, as in DNS, and no hyphen at either end. Refusing the empty one
  // is what makes emailLike reject "a@" and doubled dots.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return isAlnum(c) || c == '-'; });
}

bool isPlatform(std::string_view k) { return std::find(std::begin(kPlatforms), std::end(kPlatforms), k) != std::end(kPlatforms); }

// The host of an absolute URL, port and user information removed; empty
// when there is none.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  // The path, query and fragment go first, so that an "@" or ":" in them isn't taken for user
  // information or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is returned, brackets included, before the
  // port is looked for.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return std::string(rest);
}

}  // namespace

// Vocabulary ------------------------------------------------------------------------

const std::vector<std::string>& keyDateKinds() {
  // Read on the first call and kept, so the reference stays good for the rest of the program.
  static const std::vector<std::string> kinds = vocab::Keys("key_date_kinds");
  return kinds;
}
const std::map<std::string, std::string>& keyDateLabels() {
  static const std::map<std::string, std::string> labels = vocab::Labels("key_date_kinds");
  return labels;
}
// The place of a kind in the vocabulary's order, or -1 for an unknown one, which readKeyDate takes
// as the test for a valid kind.
int kindRank(std::string_view kind) {
  const auto& k = keyDateKinds();
  auto it = std::find(k.begin(), k.end(), kind);
  return it == k.end() ? -1 : int(it - k.begin());
}

// Patterns ---------------------------------------------------------------------------

bool emailLike(std::string_view s) {
  // Splits at the first "@". A second one fails, as neither the local characters nor a label allow
  // it. The domain may be a single label: "a@b" passes.
  auto at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
  for (char c : s.substr(0, at))
    if (!isAlnum(c) && kLocal.find(c) == std::string_view::npos) return false;
  auto domain = s.substr(at + 1);
  while (true) {
    auto dot = domain.find('.');
    if (!isLabel(domain.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    domain = domain.substr(dot + 1);
  }
}

bool phoneLike(std::string_view s) {
  // The extension goes before the characters are checked, since its letters would fail. "x12" is
  // all extension, leaves nothing and is refused for want of a digit.
  if (auto ext = extensionAt(s); ext != std::string_view::npos) s = s.substr(0, ext);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  bool digit = false;
  for (char c : s) {
    if (isDigit(c))
      digit = true;
    else if (!isSpace(c) && std::string_view("()./-").find(c) == std::string_view::npos)
      return false;
  }
  return digit;
}

std::string normalizeURL(std::string_view in) {
  auto s = trimBlanks(in);
  // Stays empty without a scheme, so that planContacts can say it is blank.
  if (s.empty()) return s;
  std::size_t i = 0;
  if ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) {
    i = 1;
    while (i < s.size() && (isAlnum(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
    if (s.compare(i, 3, "://") == 0) return s;
  }
  return "https://" + s;
}

bool webLink(std::string_view s) {
  if (!text::WebLink(s)) return false;
  auto host = hostOf(s);
  if (host.find(' ') != std::string::npos) return false;
  int parts = 0;
  // Walks the host part by part. An empty part fails, so a missing host, "a..b" and a trailing dot
  // are refused; "localhost" has one part and falls short of two.
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    if (host.substr(start, dot == std::string::npos ? std::string::npos : dot - start).empty()) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

std::string detectPlatform(std::string_view address) {
  static constexpr std::pair<std::string_view, std::string_view> kHosts[] = {
      {"linkedin.com", "linkedin"},   {"instagram.com", "instagram"},   {"facebook.com", "facebook"},
      {"fb.com", "facebook"},         {"x.com", "x"},                   {"twitter.com", "x"},
      {"bsky.app", "bluesky"},        {"mastodon.social", "mastodon"},  {"mastodon.online", "mastodon"},
      {"threads.net", "threads"},     {"threads.com", "threads"},       {"github.com", "github"},
      {"youtube.com", "youtube"},     {"youtu.be", "youtube"},          {"tiktok.com", "tiktok"},
  };
  // An address with characters a URL can't have, such as a blank, isn't matched to a network even
  // if its host looks right.
  if (!text::URLCharactersOnly(address)) return "website";
  auto host = text::LowerASCII(hostOf(address));
  for (const auto& [name, network] : kHosts) {
    if (host == name) return std::string(network);
    if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.')
      return std::string(network);
  }
  return "website";
}

// Key dates ---------------------------------------------------------------------------

std::string dateProblem(bool blank, std::chrono::sys_days today, const keyDate& kd) {
  using namespace std::chrono;
  // The checks run from coarse to fine and the first problem is the answer. The month must be 1 to
  // 12 unless blank is set, as it indexes kMonths below; readKeyDate calls this only when that
  // holds.
  if (blank) return "needs both a day and a month";
  // A year with the same leap-year rule inside the calendar's range.
  int y = kd.year ? ((*kd.year % 400) + 400) % 400 + 2000 : 2000;
  year_month_day d{year(y), month(unsigned(kd.month)), day(unsigned(kd.day))};
  if (!d.ok()) {
    return fmt::format("isn't a real date ({} {}{})", kd.day, kMonths[kd.month - 1],
                       kd.year ? fmt::format(" {}", *kd.year) : "");
  }
  int thisYear = int(year_month_day(today).year());
  // Also guards the next line, which builds a date from the real year and needs one the calendar
  // type can hold.
  if (kd.year && (*kd.year < 1900 || *kd.year > thisYear)) return fmt::format("needs a year from {} to {}", 1900, thisYear);
  // Today itself is accepted.
  if (kd.year && sys_days(year_month_day{year(*kd.year), d.month(), d.day()}) > today) return "can't be in the future";
  return {};
}

// A key date's row after the save: its place in the request, the stored
// date it changes (null for a new one) and its kind.
struct keptKeyDate {
  std::size_t index;
  // Points into the stored list, which must not change while these are in use.
  const keyDate* old;
  std::string kind;
};

// Reads the members a row sets (all of them for a new row) onto kd.
void readKeyDate(const row& r, bool fresh, std::chrono::sys_days today, keyDate& kd, collector& errs) {
  const auto k = [&](std::string_view member) { return rowKey("key_dates", r.index, member); };
  // valid turns false once a day, month or year got its own message, which holds back a second one
  // about the date.
  bool valid = true, blankDate = false;
  if (r.present("kind") || fresh) {
    auto [v, ok] = r.str("kind");
    if (!ok) v.clear();
    if (kindRank(v) < 0) errs.Add(k("kind"), "isn\u2019t one of the types");
    kd.kind = v;
  }
  if (r.present("label")) {
    auto [v, ok] = r.str("label");
    auto l = ok ? text::Squish(v) : std::string();
    kd.label = l.empty() ? OptText() : OptText(std::move(l));
  }
  if (kd.label && RuneCount(*kd.label) > 30) errs.Add(k("label"), tooLong(30));
  // Tests the row as it will be saved: changing only the kind to "other" fails if the stored row
  // has no label.
  if (kd.kind == "other" && !kd.label) errs.Add(k("label"), "can\u2019t be blank when the type is Other");
  const auto dayOrMonth = [&](std::string_view member, int max, std::string_view message, int& target) {
    // A stored row keeps a day or month that isn't sent; a new row is checked for both even so.
    if (!r.present(member) && !fresh) return;
    auto [v, blank, ok] = r.intField(member);
    if (!ok || (!blank && (v < 1 || v > max))) {
      errs.Add(k(member), message);
      valid = false;
      return;
    }
    target = int(v);
    // No message yet: dateProblem gives a single one for a missing day, month or both.
    if (blank) blankDate = true;
  };
  dayOrMonth("day", 31, "must be a whole number from 1 to 31", kd.day);
  dayOrMonth("month", 12, "must be a whole number from 1 to 12", kd.month);
  if (r.present("year")) {
    auto [v, blank, ok] = r.intField("year");
    if (!ok) {
      errs.Add(k("year"), "must be a whole number");
      valid = false;
    } else if (blank) {
      kd.year.reset();
    } else {
      // Narrowing a 64-bit number could wrap into a believable year: 4294969320 would turn into
      // 2024. Clamped, it stays far outside the accepted years and is refused.
      kd.year = int(std::clamp<std::int64_t>(v, -1000000000, 1000000000));
    }
  }
  // Works on the merged row, so a new day is checked against the stored month and year.
  if (valid) {
    if (auto problem = dateProblem(blankDate, today, kd); !problem.empty()) errs.Add(k("date"), problem);
  }
}

// One birthday a person: the row that makes a second one is named, or the
// list when no single row is to blame.
void checkOneBirthday(const rowPlan<keyDate>& out, const std::vector<keptKeyDate>& kept,
                      const std::vector<keyDate>& stored, const std::map<std::string, std::string>& finalKinds,
                      collector& errs) {
  // Counts birthdays as they stand after the save: new rows, plus stored ones that aren't being
  // destroyed.
  int birthdays = 0;
  for (const auto& a : out.add) birthdays += a.kind == "birthday";
  for (const auto& [id, kind] : finalKinds) birthdays += kind == "birthday";
  bool told = false;
  for (const auto& kr : kept) {
    bool becomes = kr.kind == "birthday" && (!kr.old || kr.old->kind != "birthday");
    if (!becomes) continue;
    // Looks for another stored birthday that remains one. finalKinds is complete by now, so a
    // birthday can move between two rows in one save, in either order.
    bool other = std::any_of(stored.begin(), stored.end(), [&](const keyDate& s) {
      auto it = finalKinds.find(s.id);
      return (!kr.old || s.id != kr.old->id) && s.kind == "birthday" && it != finalKinds.end() &&
             it->second == "birthday";
    });
    if (other) {
      errs.Add(rowKey("key_dates", kr.index, "kind"), "can\u2019t be Birthday: they already have one");
      told = true;
    }
  }
  // Two new birthdays sent together end up here when none was stored, since neither row clashes
  // with a stored one.
  if (birthdays > 1 && !told) errs.Add("key_dates", "can only include one birthday");
}

rowPlan<keyDate> planKeyDates(const std::vector<row>& rows, const std::vector<keyDate>& stored,
                              std::chrono::sys_days today, collector& errs) {
  rowPlan<keyDate> out;
  std::vector<keptKeyDate> kept;
  std::map<std::string, std::string> finalKinds;  // stored id -> kind after the save
  // Starts from what is stored, so rows the request doesn't mention still count towards the one
  // birthday.
  for (const auto& kd : stored) finalKinds[kd.id] = kd.kind;

  for (const auto& r : rows) {
    keyDate kd;
    const keyDate* old = nullptr;
    if (r.id) {
      auto it = std::find_if(stored.begin(), stored.end(), [&](const keyDate& s) { return s.id == *r.id; });
      if (it == stored.end()) {
        if (!r.destroy) errs.Add(rowKey("key_dates", r.index, "id"), "doesn't exist");
        continue;
      }
      if (r.destroy) {
        out.destroy.push_back(it->id);
        finalKinds.erase(it->id);
        continue;
      }
      old = &*it;
      kd = *it;
    } else {
      if (r.destroy) continue;
      // A new row with nothing but a kind is taken as left empty and skipped.
      if (r.blank("day") && r.blank("month") && r.blank("year") && r.blank("label")) continue;
    }
    readKeyDate(r, old == nullptr, today, kd, errs);
    if (old) {
      // A row sent back unchanged isn't written, though it still goes into kept for the birthday
      // check.
      if (kd.kind != old->kind || kd.label != old->label || kd.day != old->day || kd.month != old->month ||
          kd.year != old->year)
        out.update.push_back(kd);
      finalKinds[old->id] = kd.kind;
    } else {
      out.add.push_back(kd);
    }
    kept.push_back({r.index, old, kd.kind});
  }
  checkOneBirthday(out, kept, stored, finalKinds, errs);
  return out;
}

// Contacts ------------------------------------------------------------------------------

rowPlan<contact> planContacts(const std::vector<row>& rows, const std::vector<contact>& stored, collector& errs,
                              const contactKind& kind) {
  // Unmentioned rows are left alone, and rows with errors are planned as well, so the result
  // counts only if errs gained nothing.
  rowPlan<contact> out;
  const bool profiles = kind.assoc == "social_profiles";
  for (const auto& r : rows) {
    const auto k = [&](std::string_view member) { return rowKey(kind.assoc, r.index, member); };
    contact c;
    const contact* old = nullptr;
    if (r.id) {
      auto it = std::find_if(stored.begin(), stored.end(), [&](const contact& s) { return s.id == *r.id; });
      if (it == stored.end()) {
        if (!r.destroy) errs.Add(k("id"), "doesn't exist");
        continue;
      }
      if (r.destroy) {
        out.destroy.push_back(it->id);
        continue;
      }
      old = &*it;
      c = *it;
    } else {
      // A new row without an address, number or URL is ignored even with a label. A stored row
      // goes on, and a blank value there is an error.
      if (r.destroy || r.blank(kind.column)) continue;
    }
    if (r.present(kind.column) || !old) {
      const auto vk = k(kind.column);
      auto [v, ok] = r.str(kind.column);
      if (!ok) {
        errs.Add(vk, "is invalid");
        // Emptied, so a value that isn't a string gets "can't be blank" as well as "is invalid".
        v.clear();
      }
      if (kind.assoc == "email_addresses")
        v = trimBlanks(v);
      else if (kind.assoc == "phone_numbers")
        v = text::Squish(v);
      else
        v = normalizeURL(v);
      if (!v.empty() && int(RuneCount(v)) > kind.max)
        errs.Add(vk, tooLong(kind.max));
      else if (!v.empty() && kind.assoc == "email_addresses" && !emailLike(v))
        errs.Add(vk, "doesn't look like an email address");
      else if (!v.empty() && kind.assoc == "phone_numbers" && !phoneLike(v))
        errs.Add(vk, "doesn't look right");
      else if (v.empty())
        errs.Add(vk, "can't be blank");
      if (profiles && !v.empty() && !webLink(v)) errs.Add(vk, "doesn't look like a web link");
      c.value = std::move(v);
    }
    if (profiles && r.present("platform")) {
      auto [v, ok] = r.str("platform");
      if (!ok || (!v.empty() && !isPlatform(v)))
        errs.Add(k("platform"), "is not included in the list");
      else if (v.empty())
        c.platform.reset();
      else if (old && !old->platform && detectPlatform(old->value) == v)
        c.platform.reset();
      else
        c.platform = std::move(v);
    }
    if (r.present("label")) {
      auto [v, ok] = r.str("label");
      auto l = ok ? text::Squish(v) : std::string();
      c.label = l.empty() ? OptText() : OptText(std::move(l));
      if (c.label && RuneCount(*c.label) > 30) errs.Add(k("label"), tooLong(30));
    }
    if (old) {
      // Compares normalised values, so an address that differs only in the blanks around it is no
      // change.
      if (c.value != old->value || c.label != old->label || c.platform != old->platform) out.update.push_back(c);
    } else {
      out.add.push_back(c);
    }
  }
  return out;
}

}  // namespace velmo::people
