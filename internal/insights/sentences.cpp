// A note's numbered sentences, the prompt text that shows them, and the
// anchoring of a quote to the sentence it rests on.
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "base/encoding.hpp"
#include "insights/common.hpp"
#include "insights/insights.hpp"
#include "text/runes.hpp"
#include "text/text.hpp"

namespace velmo::insights {

namespace {

// Written folded and without the final stop, since abbreviated looks up the folded word before
// that stop: "e.g." arrives here as "e.g".
constexpr std::array<std::string_view, 16> kAbbreviations = {
    "mr", "mrs", "ms", "dr", "st", "prof", "e.g", "i.e", "eg", "ie", "vs", "approx", "fig", "inc", "ltd", "co"};
// Compared with the output of FoldedWords, which splits at the apostrophe: "won't" becomes "won"
// and "t", so "t" stands for every such contraction.
constexpr std::array<std::string_view, 7> kNegations = {"t", "no", "not", "never", "cannot", "nobody", "nothing"};
constexpr std::size_t kQuoteLimit = 2000;
// The most pieces of one quote that Anchor tests; parts without a word don't count towards it.
constexpr std::size_t kPieces = 8;

// One code point and where it starts.
struct rune {
  char32_t cp;
  std::size_t at;
};

std::vector<rune> runes(std::string_view s) {
  std::vector<rune> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    std::size_t n = Utf8Len(s, i, &cp);
    // A length of 0 becomes one byte read as U+FFFD, so the loop always advances and each offset
    // still points into s.
    if (n == 0) n = 1, cp = 0xFFFD;
    out.push_back({cp, i});
    i += n;
  }
  return out;
}

bool space(char32_t c) {
  // These control characters belong to Unicode category Cc, so the separator categories tested
  // below would miss them.
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85) return true;
  auto cat = utf8proc_category(utf8proc_int32_t(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}
bool upper(char32_t c) {
  auto cat = utf8proc_category(utf8proc_int32_t(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LT;
}
bool digit(char32_t c) { return utf8proc_category(utf8proc_int32_t(c)) == UTF8PROC_CATEGORY_ND; }
bool terminator(char32_t c) { return c == '.' || c == '!' || c == '?'; }
// Terminators count as closers too, so cutSentences takes a run such as "?!" or "..." as one
// sentence end, along with the quotes and brackets after it.
bool closer(char32_t c) {
  return terminator(c) || c == '"' || c == '\'' || c == U'\u201D' || c == U'\u2019' || c == ')' || c == ']';
}
bool opener(char32_t c) {
  return c == '@' || c == '^' || c == '"' || c == U'\u201C' || c == U'\u2018' || c == '(' || c == '[';
}

// The text without Unicode white space at either end.
std::string_view trim(std::string_view s) {
  auto rs = runes(s);
  std::size_t b = 0, e = rs.size();
  while (b < e && space(rs[b].cp)) ++b;
  while (e > b && space(rs[e - 1].cp)) --e;
  if (b == e) return {};
  std::size_t from = rs[b].at, to = e < rs.size() ? rs[e].at : s.size();
  return s.substr(from, to - from);
}

bool negation(const std::string& w) { return std::find(kNegations.begin(), kNegations.end(), w) != kNegations.end(); }

// A sentence's text as the prompt shows it: the checklist marks keep their
// brackets, every other bracket becomes a parenthesis so it can't read as
// a sentence number.
std::string promptText(std::string_view s) {
  std::string out;
  for (std::string_view mark : {"[x] ", "[ ] "})
    if (s.starts_with(mark)) {
      out.append(mark);
      s.remove_prefix(mark.size());
    }
  // Going byte by byte is enough: in UTF-8 the bytes of '[' and ']' never occur inside a longer
  // character.
  for (char c : s) out += c == '[' ? '(' : c == ']' ? ')' : c;
  return out;
}

// The quote cut at sentence references "[digits]" into at most 9 parts.
std::vector<std::string_view> cutAtReferences(std::string_view q) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // After eight cuts the loop stops and the rest stays whole as the ninth part. "[4] pay the
  // invoice [5] by Friday" gives "", " pay the invoice " and " by Friday"; "[]" and "[x]" cut
  // nothing, as they hold no digits.
  for (std::size_t i = 0; i < q.size() && parts.size() < 8; ++i) {
    if (q[i] != '[') continue;
    std::size_t j = i + 1;
    while (j < q.size() && q[j] >= '0' && q[j] <= '9') ++j;
    if (j == i + 1 || j >= q.size() || q[j] != ']') continue;
    parts.push_back(q.substr(start, i - start));
    start = j + 1;
    i = j;
  }
  parts.push_back(q.substr(start));
  return parts;
}

}  // namespace

std::vector<std::string> FoldedWords(std::string_view s) {
  std::string folded = text::Fold(s);
  std::vector<std::string> out;
  std::string cur;
  for (const auto& r : runes(folded)) {
    // The offsets come from the folded copy, so the length must be read from it as well and not
    // from s. An undecodable byte has length 0 and ends the current word.
    std::size_t n = Utf8Len(folded, r.at);
    if (n && text::IsLetterOrNumber(r.cp)) {
      cur.append(folded, r.at, n);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string_view lastWord(std::string_view s) {
  auto rs = runes(s);
  std::size_t from = 0;
  for (std::size_t i = rs.size(); i-- > 0;)
    if (space(rs[i].cp)) {
      // Text that ends in white space has an empty last word.
      from = i + 1 < rs.size() ? rs[i + 1].at : s.size();
      break;
    }
  std::string_view w = s.substr(from);
  // Repeats until no lead is left, so nested openers go in whatever order they come: both the
  // bracket and the quote mark before "Dr are removed.
  for (;;) {
    bool cut = false;
    for (std::string_view lead : {"(", "\"", "\u201C", "\u2018"})
      if (w.starts_with(lead)) {
        w.remove_prefix(lead.size());
        cut = true;
      }
    if (!cut) return w;
  }
}

bool abbreviated(std::string_view before) {
  std::string_view w = lastWord(before);
  auto rs = runes(w);
  // A single capital is an initial, as in "J. Smith". A single digit isn't, so "1. Call the bank."
  // does get cut after "1.".
  if (rs.size() == 1) return upper(rs[0].cp);
  std::string f = text::Fold(w);
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), f) != kAbbreviations.end();
}

// Looks for a terminator, skips its closers and white space, and lets the next character decide: a
// capital, a digit or an opener starts a new sentence, anything else continues the old one. "Done.
// then more" therefore stays whole. Positions i, j and k count code points, while start is a byte
// offset, and byteAt converts between them.
std::vector<std::string> cutSentences(std::string_view line) {
  std::vector<std::string> out;
  auto rs = runes(line);
  auto byteAt = [&](std::size_t i) { return i < rs.size() ? rs[i].at : line.size(); };
  auto add = [&](std::size_t from, std::size_t to) {
    std::string s = text::Squish(line.substr(from, to - from));
    if (!s.empty()) out.push_back(std::move(s));
  };
  std::size_t start = 0;  // byte where the current sentence starts
  for (std::size_t i = 0; i < rs.size();) {
    if (!terminator(rs[i].cp)) {
      ++i;
      continue;
    }
    char32_t term = rs[i].cp;
    std::size_t j = i + 1;
    while (j < rs.size() && closer(rs[j].cp)) ++j;
    if (j == rs.size()) break;
    // No white space follows, as inside "3.5" or "e.g", so this is no sentence end.
    if (!space(rs[j].cp)) {
      i = j;
      continue;
    }
    std::size_t k = j;
    while (k < rs.size() && space(rs[k].cp)) ++k;
    if (k == rs.size()) break;
    char32_t next = rs[k].cp;
    bool split = upper(next) || digit(next) || opener(next);
    if (split && term == '.') {
      // Starts at the current sentence, so the checks below never see a word of the one before.
      std::string_view before = line.substr(start, rs[i].at - start);
      if (abbreviated(before)) {
        split = false;
      } else if (digit(next)) {
        // "no" is an abbreviation only before a number: "Invoice No. 4 is paid." stays whole,
        // while a capital after "no." starts a new sentence.
        auto words = FoldedWords(before);
        if (!words.empty() && words.back() == "no") split = false;
      }
    }
    if (!split) {
      i = j;
      continue;
    }
    add(start, byteAt(j));
    start = byteAt(k);
    i = k;
  }
  add(start, line.size());
  return out;
}

Sentences SplitSentences(std::string_view text) {
  Sentences s;
  s.Text = std::string(text);
  std::int64_t section = 0;
  std::string heading;
  std::size_t at = 0;
  for (std::int64_t index = 0;; ++index) {
    // Text that ends in a newline yields one more, empty line, which lets Prompt reproduce the
    // final line break.
    std::size_t nl = text.find('\n', at);
    std::string_view raw = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    Sentences::line ln{.text = std::string(raw)};
    std::string_view t = trim(raw);
    std::vector<std::string> found;
    // The blank is part of the test, so "### Notes" is no heading and becomes an ordinary
    // sentence. A heading line gets no sentences, and its section number applies to the lines
    // below it.
    if (t.starts_with("## ")) {
      heading = std::string(trim(t.substr(3)));
      ++section;
    } else if (!t.empty()) {
      if (t.starts_with("\u2022 ")) {
        // The bullet takes three bytes in UTF-8 and the blank one, hence 4.
        t = trim(t.substr(4));
        ln.mark = "\u2022 ";
      }
      // A checklist item stays one sentence, whatever stops it holds, and keeps its mark in Text,
      // where promptText and Anchor look for it.
      if (t.starts_with("[x] ") || t.starts_with("[ ] ")) {
        found.push_back(text::Squish(t));
      } else {
        found = cutSentences(t);
      }
    }
    for (auto& f : found) {
      ln.sentences.push_back(s.List.size());
      // Must come before the push below, which moves f away. N is always the index in List plus 1,
      // and Anchor relies on that to find a sentence by its number.
      auto words = FoldedWords(f);
      s.List.push_back(Sentence{.N = std::int64_t(s.List.size()) + 1,
                                .Line = index,
                                .Section = section,
                                .Heading = heading,
                                .Text = std::move(f),
                                .words = std::move(words)});
    }
    s.lines.push_back(std::move(ln));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Holds the words of the whole text, headings included, so that Anchor can find a quote running
  // across sentences.
  s.words = FoldedWords(text);
  return s;
}

std::string Sentences::Prompt() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    const auto& ln = lines[i];
    if (ln.sentences.empty()) {
      // Blank lines and headings are shown without a number, so the model can't cite them.
      out.append(trim(ln.text));
      continue;
    }
    out += ln.mark;
    for (std::size_t k = 0; k < ln.sentences.size(); ++k) {
      const auto& sen = List[ln.sentences[k]];
      if (k) out += ' ';
      fmt::format_to(std::back_inserter(out), "[{}] {}", sen.N, promptText(sen.Text));
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& q, const std::vector<std::string>& w) {
  // std::search finds an empty range at once, so an empty quote would otherwise count as contained
  // in any text with words.
  if (q.empty() || q.size() > w.size()) return false;
  return std::search(w.begin(), w.end(), q.begin(), q.end()) != w.end();
}

bool grounded(const std::vector<std::string>& q, const std::vector<std::string>& w) {
  if (q.empty()) return false;
  if (contains(q, w)) return true;
  if (q.size() < 3) return false;
  // Each word is sought after the previous match; a missing word leaves cursor where it was. first
  // and cursor end up bounding the matched stretch of w.
  std::size_t cursor = 0, matched = 0, first = 0;
  for (const auto& word : q) {
    auto it = std::find(w.begin() + std::ptrdiff_t(cursor), w.end(), word);
    if (it == w.end()) continue;
    std::size_t pos = std::size_t(it - w.begin());
    if (matched++ == 0) first = pos;
    cursor = pos + 1;
  }
  // 80% in whole numbers: three words need all 3 (2 * 5 < 3 * 4), five need 4 (4 * 5 = 5 * 4).
  if (matched * 5 < q.size() * 4) return false;
  // A quote with a negation of its own passes here; otherwise no negation may stand between the
  // first and last matched words.
  if (std::any_of(q.begin(), q.end(), negation)) return true;
  return !std::any_of(w.begin() + std::ptrdiff_t(first), w.begin() + std::ptrdiff_t(cursor), negation);
}

Anchored Sentences::Anchor(const Raw& raw) const {
  const Sentence* stated = raw.Sentence >= 1 && raw.Sentence <= std::int64_t(List.size()) ? &List[raw.Sentence - 1]
                                                                                           : nullptr;
  std::string quote;
  for (const auto& r : runes(raw.Quote))
    if (!directionControl(r.cp)) quote.append(raw.Quote, r.at, std::max<std::size_t>(Utf8Len(raw.Quote, r.at), 1));
  // With no quote left, the stated sentence itself serves as the quote, minus its checklist mark;
  // without a valid number nothing is found.
  if (text::Squish(quote).empty()) {
    if (!stated) return {};
    std::string_view t = stated->Text;
    if (t.starts_with("[x] ")) t.remove_prefix(4);
    if (t.starts_with("[ ] ")) t.remove_prefix(4);
    return {stated->N, std::string(t), true};
  }
  if (RuneCount(quote) > kQuoteLimit) return {};
  struct piece {
    std::string quote;
    std::vector<std::string> words;
  };
  std::vector<piece> pieces;
  for (auto part : cutAtReferences(quote)) {
    if (pieces.size() == kPieces) break;
    std::string squished = text::Squish(part);
    auto words = FoldedWords(squished);
    if (!words.empty()) pieces.push_back({std::move(squished), std::move(words)});
  }
  std::vector<const Sentence*> candidates;
  // Putting the stated sentence first makes it win when several sentences pass the same test.
  if (stated) candidates.push_back(stated);
  for (const auto& sen : List) candidates.push_back(&sen);
  // Exact containment is tried for all pieces and sentences before the looser test, so an exact
  // match elsewhere beats a loose one in the stated sentence.
  for (auto test : {contains, grounded})
    for (const auto& p : pieces)
      for (const auto* c : candidates)
        if (test(p.words, c->words)) return {c->N, p.quote, true};
  // A match in the whole text names no sentence, so this last attempt needs a stated number to
  // return.
  if (stated)
    for (const auto& p : pieces)
      if (grounded(p.words, words)) return {stated->N, p.quote, true};
  return {};
}

}  // namespace velmo::insights
