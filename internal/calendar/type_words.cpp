// The built-in title words: phrases whose words, found in a title, give an
// event its type. A longer phrase wins over the phrases inside it; two
// types that both stand leave the title untyped.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "calendar/types.hpp"
#include "text/runes.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"

namespace velmo::calendar {

namespace {

// Finds an event's type from phrases in its title. Titles and phrases both go through typeWords,
// so they are compared as lists of folded words and not as raw text. titleType collects every
// place where a phrase occurs, drops those inside a longer one and gives a type only if the rest
// agree. The file also checks type keys against the vocabulary and turns a list of keys into an
// SQL condition.
struct typePhrase {
  std::string key;
  std::vector<std::string> words;
};

// Built once, on first use, and kept until the program ends, which lets titleType hold pointers to
// the keys.
const std::vector<typePhrase>& phrases() {
  static const std::vector<typePhrase> table = [] {
    static constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
        {"one_to_one", "velmoonetoone"},
        {"one_to_one", "1-to-1"},
        {"one_to_one", "one-to-one"},
        {"meeting", "meeting"},
        {"meeting", "parents evening"},
        {"appointment", "dentist"},
        {"appointment", "doctor appointment"},
        {"appointment", "haircut"},
        {"appointment", "car service"},
        {"reminder", "put bins out"},
        {"reminder", "put the bins out"},
        {"reminder", "water plants"},
        {"deadline", "deadline"},
        {"deadline", "application due"},
        {"focus_time", "focus time"},
        {"focus_time", "study session"},
        {"social", "party"},
        {"social", "dinner with friends"},
        {"social", "date night"},
        {"activity", "yoga"},
        {"activity", "football practice"},
        {"activity", "volunteering"},
        {"event", "concert"},
        {"event", "conference"},
        {"event", "school play"},
        {"event", "election"},
        {"travel", "flight"},
        {"travel", "train journey"},
        {"travel", "airport transfer"},
        {"holiday", "holiday"},
        {"holiday", "vacation"},
        {"out_of_office", "out of office"},
        {"out_of_office", "ooo"},
        {"out_of_office", "annual leave"},
        {"birthday_anniversary", "birthday"},
        {"birthday_anniversary", "anniversary"},
        {"birthday_anniversary", "birthday party"},
        {"birthday_anniversary", "anniversary party"},
        {"public_holiday", "bank holiday"},
        {"public_holiday", "public holiday"},
        {"observance", "earth day"},
        {"observance", "remembrance day"},
    };
    std::vector<typePhrase> out;
    for (auto [key, phrase] : kPhrases) out.push_back({std::string(key), typeWords(phrase)});
    return out;
  }();
  return table;
}

}  // namespace

// The vocabulary is read on the first call and kept.
bool isEventType(std::string_view key) {
  static const std::vector<std::string> keys = vocab::Keys("event_types");
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Splits a text into folded words of letters and numbers; everything else separates them. "1-to-1"
// becomes 1, to, 1.
std::vector<std::string> typeWords(std::string_view text) {
  // 1:1 is made one word before splitting, as the colon would otherwise leave just 1 and 1. The
  // neighbours must not be letters or digits, so 11:10 is left alone; the replacement puts them
  // back.
  static const RE2 oneToOne(R"((^|[^\pL\pN])1\s*:\s*1($|[^\pL\pN]))");
  std::string s(text);
  RE2::GlobalReplace(&s, oneToOne, "\\1velmoonetoone\\2");
  // Dropping apostrophes lets both "parents' evening" and "parent's evening" become parents,
  // evening, instead of leaving a stray s.
  std::string bare;
  bare.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // U+0027, U+2019 and U+02BC go; every other byte stays.
    if (s[i] == '\'') {
      ++i;
    } else if (s.compare(i, 3, "\xE2\x80\x99") == 0) {
      i += 3;
    } else if (s.compare(i, 2, "\xCA\xBC") == 0) {
      i += 2;
    } else {
      bare.push_back(s[i++]);
    }
  }
  const std::string folded = text::Fold(bare);
  std::vector<std::string> words;
  std::string word;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
  utf8proc_ssize_t at = 0, n = utf8proc_ssize_t(folded.size());
  while (at < n) {
    utf8proc_int32_t c;
    utf8proc_ssize_t len = utf8proc_iterate(p + at, n - at, &c);
    if (len <= 0) {  // Fold leaves valid UTF-8; a bad byte splits like a blank
      len = 1;
      c = ' ';
    }
    if (text::IsLetterOrNumber(c)) {
      word.append(folded, std::size_t(at), std::size_t(len));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    at += len;
  }
  // A word that runs to the end has no separator after it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The flag tells whether any phrase was found: false with no type means none, true with no type
// means the phrases disagree. "Yoga then dentist" finds activity and appointment, so it gives no
// type and true.
std::pair<std::string, bool> titleType(std::string_view title) {
  const auto words = typeWords(title);
  struct hit {
    std::size_t start, end;
    const std::string* key;
  };
  std::vector<hit> hits;
  for (const auto& p : phrases()) {
    // A phrase without words would match at every position, and one longer than the title can't
    // fit.
    if (p.words.empty() || p.words.size() > words.size()) continue;
    for (std::size_t i = 0; i + p.words.size() <= words.size(); ++i)
      if (std::equal(p.words.begin(), p.words.end(), words.begin() + std::ptrdiff_t(i)))
        hits.push_back({i, i + p.words.size(), &p.key});
  }
  if (hits.empty()) return {"", false};
  const std::string* key = nullptr;
  bool several = false;
  for (const auto& h : hits) {
    // Only a strictly longer hit covers another, so a hit doesn't rule itself out. In "Birthday
    // party" the two-word phrase covers both birthday and party, which leaves birthday_anniversary
    // and not social.
    const bool inside = std::any_of(hits.begin(), hits.end(), [&](const hit& o) {
      return o.start <= h.start && o.end >= h.end && o.end - o.start > h.end - h.start;
    });
    if (inside) continue;
    if (!key)
      key = h.key;
    else if (*key != *h.key)
      several = true;
  }
  if (several || !key) return {"", true};
  return {*key, true};
}

// For none and meeting on type_key this gives "(type_key IS NULL OR type_key = ?)" with one
// argument. The column goes into the SQL as it stands, so it must be a name the calling code
// writes itself; keys are bound. An empty filter gives no condition.
std::optional<std::pair<std::string, std::vector<listing::Value>>> eventTypeWhere(
    std::string_view column, const std::vector<std::string>& filter) {
  if (filter.empty()) return std::nullopt;
  std::string cond = "(";
  std::vector<listing::Value> args;
  for (const auto& k : filter) {
    // The text starts as a single bracket, so a longer one already holds a term.
    if (cond.size() > 1) cond += " OR ";
    if (k == "none") {
      cond += fmt::format("{} IS NULL", column);
    } else {
      cond += fmt::format("{} = ?", column);
      args.emplace_back(k);
    }
  }
  return std::pair{cond + ")", std::move(args)};
}

}  // namespace velmo::calendar
