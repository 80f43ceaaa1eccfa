// The note reading's pure helpers.
#include "ai/reading.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>

#include "ai/internal.hpp"
#include "briefings/briefings.hpp"
#include "text/text.hpp"
#include "zones/convert.hpp"

namespace velmo::ai {

namespace {

// Starts at Sunday because `c_encoding()` numbers Sunday as 0; reordering would shift the day
// names in every prompt.
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// Gives, for example, "Monday 19 October 2026". Months count from 1, hence the minus one when
// indexing `kMonths`.
std::string longDay(date::sys_days d) {
  date::year_month_day ymd(d);
  return fmt::format("{} {} {} {}", kDays[date::weekday(d).c_encoding()], unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()));
}

// "Mon 19 Oct = 2026-10-19, …" for the seven days from `monday`.
std::string week(date::sys_days monday) {
  std::string out;
  for (int i = 0; i < 7; ++i) {
    date::sys_days d = monday + date::days(i);
    date::year_month_day ymd(d);
    if (i) out += ", ";
    out += fmt::format("{} {} {} = {}", kDays[date::weekday(d).c_encoding()].substr(0, 3), unsigned(ymd.day()),
                       kMonths[unsigned(ymd.month()) - 1].substr(0, 3), date::format("%F", d));
  }
  return out;
}

// A member that is absent decodes as empty; one of the wrong type fails.
bool str(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}
// Same rule for lists, but one element that isn't a string, null included, fails the whole list.
// Elements before it have already been appended, so `out` must be thrown away on false, as `raw`
// does.
bool strs(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return false;
    out.emplace_back(e.as_string());
  }
  return true;
}

// Decodes one insight for sentence `n`. A single member of the wrong type discards the whole
// insight, while absent ones keep the defaults of `Raw`. Only types are checked here: an unknown
// kind or a malformed date passes through as text.
std::optional<insights::Raw> raw(const boost::json::value& v, std::int64_t n) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  insights::Raw r{.Sentence = n};
  if (const auto* open = o.if_contains("open"); open && !open->is_null()) {
    if (!open->is_bool()) return std::nullopt;
    r.Open = open->as_bool();
  }
  bool ok = str(o, "text", r.Text) && str(o, "quote", r.Quote) && str(o, "kind", r.Kind) &&
            str(o, "event_on", r.EventOn) && str(o, "event_until", r.EventUntil) && str(o, "check_on", r.CheckOn) &&
            str(o, "lifespan", r.Lifespan) && strs(o, "about", r.About) && strs(o, "names", r.Names) &&
            str(o, "same_task", r.SameTask);
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace

std::string digestOf(std::initializer_list<std::string_view> parts) { return briefings::digest(parts); }

// Gives the calendar day in the writer's zone, expressed as midnight UTC. At UTC+2, 23:30 UTC on
// 19 October is already 01:30 on the 20th, so the result is the 20th at 00:00 UTC.
std::chrono::sys_seconds writtenDay(std::int64_t createdAtMillis, const date::time_zone* zone) {
  auto at = date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(createdAtMillis));
  // The conversion must come before the floor; flooring first would pick the UTC day. Floor also
  // rounds times before 1970 down to the right day.
  auto local = date::floor<date::days>(zones::ToLocal(zone, at));
  return std::chrono::sys_seconds(date::sys_days(local.time_since_epoch()));
}

// One bullet per hundred words, held between 3 and 12: 250 words give 3, 750 give 7 and 5000 give
// 12. Clamping before the cast keeps the value within `int`.
int summaryBullets(std::int64_t words) { return int(std::max<std::int64_t>(3, std::min<std::int64_t>(12, words / 100))); }

std::string_view kindPhrase(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> phrases[] = {
      {"one_to_one", "a 1-to-1: notes from a conversation between its writer and one other person"},
      {"meeting", "notes from a meeting"},
      {"journal", "a journal entry"},
      {"thoughts", "thoughts its writer jotted down"},
      {"idea", "an idea"},
      {"reference", "reference notes"},
  };
  for (auto [k, p] : phrases)
    if (k == kind) return p;
  // An unknown or empty kind still reads properly in the sentence `noteAbout` builds.
  return "a note";
}

// Expects `written` as `writtenDay` returns it, since the day is taken in UTC. Both weeks are
// spelt out with their dates, so a phrase like "next Tuesday" can be looked up instead of
// calculated.
std::string noteAbout(std::string_view kind, std::chrono::sys_seconds written, std::string_view title, bool truncated) {
  date::sys_days day = date::floor<date::days>(written);
  unsigned wd = date::weekday(day).c_encoding();
  // Steps back to Monday: Sunday is 0 and goes back 6 days, Monday is 1 and goes back 0, Wednesday
  // is 3 and goes back 2. A note from Sunday 25 October thus belongs to the week of the 19th.
  date::sys_days monday = day - date::days((wd + 6) % 7);
  std::string s = fmt::format("This is {}, written on {}.\n", kindPhrase(kind), longDay(day));
  s += fmt::format("{}: {}.\n", "That week", week(monday));
  s += fmt::format("{}: {}.\n", "The next week", week(monday + date::days(7)));
  if (!title.empty()) s += fmt::format("Its title: {}\n", title);
  if (truncated) s += "Only the start of the note is given: it's long.\n";
  return s;
}

// For sentences 3 and 7 out of ten the list reads "[3], [7]". When everything is missing, no
// numbers are listed. Call it when something is missing, as the wording assumes that.
std::string leftOutNote(const std::vector<std::int64_t>& missing, std::size_t total) {
  if (missing.size() >= total) return "Your last reply had no entries. Reply again, with an entry for every sentence.";
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) list += fmt::format("{}[{}]", i ? ", " : "", missing[i]);
  return "Your last reply had no entry for sentences " + list +
         ". Reply the same way for just those sentences, with an entry for each.";
}

// Gives nullopt when the reply has no usable `sentences` array; a bad entry inside the array is
// skipped without losing the rest. `answered` and `raws` are kept apart, so a sentence with no
// insights can be told from one the reply left out.
std::optional<parsedInsights> parseInsights(std::string_view reply) {
  auto o = parseObject(reply);
  if (!o) return std::nullopt;
  const auto* list = o->if_contains("sentences");
  if (!list || !list->is_array()) return std::nullopt;
  parsedInsights out;
  for (const auto& e : list->as_array()) {
    const auto* entry = e.if_object();
    if (!entry) continue;
    const auto* n = entry->if_contains("n");
    const auto* ins = entry->if_contains("insights");
    // A number sent as text or as 3.0 isn't an int64 and is skipped. Wrongly typed insights also
    // skip the entry, leaving its sentence unanswered.
    if (!n || !n->is_int64() || (ins && !ins->is_null() && !ins->is_array())) continue;
    if (n->as_int64() <= 0) continue;
    // Recorded before the insights are decoded, so a sentence counts as answered even if `raw`
    // rejects all of them.
    out.answered.insert(n->as_int64());
    if (!ins || ins->is_null()) continue;
    for (const auto& i : ins->as_array())
      if (auto r = raw(i, n->as_int64())) out.raws.push_back(std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------- the mock

namespace {

// The white-space separated words of a text.
std::size_t wordCount(std::string_view s) {
  // The count relies on single spaces between words: "one two three" has two, so three words.
  // Empty text needs its own branch or it would count as one.
  std::string q = text::Squish(s);
  return q.empty() ? 0 : std::size_t(std::count(q.begin(), q.end(), ' ')) + 1;
}

// Builds a reply in the shape `parseInsights` reads, without a model. Names come from the lines
// above the split and sentences from below it. Without the split the whole prompt is the body, so
// there are no candidates and every sentence gets an empty list.
std::string mockReading(std::string_view prompt) {
  constexpr std::string_view split = "\nThe note, its sentences numbered:\n";
  std::size_t at = prompt.find(split);
  std::string_view head = at == std::string_view::npos ? "" : prompt.substr(0, at);
  std::string_view body = at == std::string_view::npos ? prompt : prompt.substr(at + split.size());
  struct candidate {
    std::string key, name;
  };
  std::vector<candidate> cands;
  // The `<=` is safe for an empty head: a last line without a newline moves `from` past the end
  // and stops the loop.
  for (std::size_t from = 0; from <= head.size();) {
    std::size_t nl = head.find('\n', from);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = text::TrimSpace(head.substr(from, nl - from));
    from = nl + 1;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view key = line.substr(0, blank), rest = line.substr(blank + 1);
    if (key.size() < 2 || (key[0] != 'P' && key[0] != 'J' && key[0] != 'C') || key == "P0") continue;
    // Cuts the line down to the bare name: "P1 Ana Ruiz (friend)" gives key "P1" and name "Ana
    // Ruiz". If a separator isn't found, `substr` keeps everything.
    rest = rest.substr(0, rest.find(" \u2014 "));
    rest = rest.substr(0, rest.find(" ("));
    cands.push_back({std::string(key), std::string(rest)});
  }
  boost::json::array sentences;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '[') continue;
    std::size_t j = i + 1;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
    // Accepts a marker such as "[12] " and rejects "[x] ", which has no digits. The length test
    // comes first so that `body[j + 1]` stays in range.
    if (j == i + 1 || j + 1 >= body.size() || body[j] != ']' || body[j + 1] != ' ') continue;
    std::int64_t n = std::stoll(std::string(body.substr(i + 1, j - i - 1)));
    std::size_t k = j + 2;
    while (k < body.size() && body[k] != '\n') {
      std::string_view rest = body.substr(k);
      // Check boxes are stepped over, since the bracket test below would otherwise end the
      // sentence at one.
      if (rest.starts_with("[x]") || rest.starts_with("[ ]")) {
        k += 3;
        continue;
      }
      if (body[k] == '[') break;
      ++k;
    }
    std::string sentence(text::TrimSpace(body.substr(j + 2, k - j - 2)));
    // The loop's own increment then lands on `k`, so a bracket that ended this sentence is
    // examined as the next marker.
    i = k - 1;
    boost::json::array about;
    for (const auto& c : cands) {
      std::string first = c.name.substr(0, c.name.find(' '));
      // The full name or its first word is enough, matched with capitals as written.
      if (sentence.find(c.name) != std::string::npos || (!first.empty() && sentence.find(first) != std::string::npos))
        about.push_back(boost::json::value(c.key));
    }
    boost::json::array found;
    if (!about.empty() && wordCount(sentence) > 2) {
      std::string l = text::Lower(sentence);
      std::string kind = "context";
      if (l.starts_with("i'll") || l.starts_with("i will") || l.find("i promised") != std::string::npos)
        kind = "you_owe";
      else if (l.find(" will ") != std::string::npos || l.find("'ll ") != std::string::npos)
        kind = "they_owe";
      else if (l.find("agreed") != std::string::npos || l.find("decided") != std::string::npos)
        kind = "decision";
      else if (l.find("next week") != std::string::npos)
        kind = "plan";
      found.push_back(boost::json::object{{"text", sentence},
                                          {"quote", sentence},
                                          {"kind", kind},
                                          {"about", about},
                                          {"names", boost::json::array()},
                                          {"same_task", ""},
                                          {"open", kind != "context" && kind != "decision"},
                                          {"event_on", ""},
                                          {"event_until", ""},
                                          {"check_on", ""},
                                          {"lifespan", "fades"}});
    }
    // Added even when nothing was found, so that the sentence counts as answered.
    sentences.push_back(boost::json::object{{"n", n}, {"insights", std::move(found)}});
  }
  return boost::json::serialize(boost::json::object{{"sentences", std::move(sentences)}});
}

// Keeps the first three pieces of more than two words: "Met Ana today. Ok. She will call back"
// gives two bullets and drops "Ok".
std::string mockSummary(std::string_view prompt) {
  constexpr std::string_view split = "\nThe note:\n";
  std::size_t at = prompt.find(split);
  std::string_view note = at == std::string_view::npos ? prompt : prompt.substr(at + split.size());
  std::vector<std::string> kept;
  std::size_t from = 0;
  // Runs one step past the last character so that text without a closing mark still ends a piece.
  for (std::size_t i = 0; i <= note.size() && kept.size() < 3; ++i) {
    if (i < note.size() && note[i] != '.' && note[i] != '!' && note[i] != '?' && note[i] != '\n') continue;
    std::string piece = text::Squish(note.substr(from, i - from));
    from = i + 1;
    std::string_view p = piece;
    // Each lead is removed at most once and in this order, so a bullet followed by "[x] " loses
    // both.
    for (std::string_view lead : {"## ", "\u2022 ", "[x] ", "[ ] "})
      if (p.starts_with(lead)) p.remove_prefix(lead.size());
    if (wordCount(p) > 2) kept.push_back("- " + std::string(p) + ".");
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  return out;
}

}  // namespace

// Picks the mock by the opening words of the system prompt, so these prefixes must change together
// with the prompts. Any other chat gives nullopt, leaving the answer to the caller.
std::optional<std::string> mockInsights(const Chat& c) {
  if (c.System.starts_with("You read one note ")) return mockReading(c.Prompt);
  if (c.System.starts_with("You write a summary of one note ")) return mockSummary(c.Prompt);
  return std::nullopt;
}

}  // namespace velmo::ai
