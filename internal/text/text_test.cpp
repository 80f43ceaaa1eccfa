#include "text/text.hpp"
#include "text/foldcap.hpp"
#include "text/wholefold.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velmo::text {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Fold, ComparisonForm) {
  const std::vector<Case> cases = {
      {"Crème Brûlée", "creme brulee"},
      {"Straße", "strasse"},
      {"Æsir", "aesir"},
      {"ＡＢＣ１２３", "abc123"},         // full-width forms
      {"\xEF\xAC\x81nance", "finance"},  // the fi ligature
      {"  Hello \t\n World  ", "hello world"},
      {" \t\r\n\u00a0\u3000", ""},
      {"Łódź Øresund Þór Ðiđ Œuvre ı", "lodz oresund thor did oeuvre i"},
      {"İstanbul", "istanbul"},
      {"naïve café", "naive cafe"},
      {"e\xCC\x81t\xC3\xA9", "ete"},                 // decomposed and composed accents
      {"ab\xFF\xFE" "cd\xC0\xAF", "abcd"},           // invalid UTF-8 dropped
      {std::string("nu\0ll", 5), "null"},            // NUL removed
      {"Ὀδυσσεύς", "οδυσσευς"},                      // Greek accents are in U+0300-U+036F
      {"한국어", "한국어"},                           // Hangul decomposes and recomposes
      {"ÅNGSTRÖM", "angstrom"},
      {"日本語 テキスト", "日本語 テキスト"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Fold(c.in), c.want) << c.in;
}

// Fold cuts texts just before ASCII characters and folds the stretches
// apart; the whole text folded at once is the reference. The pieces meet
// every hazard of a cut: letters that compose with the marks after them,
// decompositions that begin with an ASCII letter or a blank, marks inside
// and outside U+0300-U+036F (some of them composing), Hangul jamo and Indic
// vowels that compose with the starter before them, Unicode white space,
// letters spelt out, invalid bytes and NUL between any two of them.
TEST(Fold, StretchesFoldAsTheWholeText) {
  const std::vector<std::string> pieces = {
      "word", "Zebra", "a", "e", "N", "<", "=", " ", "  ", "\t", "\n", "\r\n", ".",
      "\u00e9", "\u00c5", "\u00f1", "\u01d6", "\u1ec7", "\u2260",                       // composed
      "e\u0301", "A\u030a", "u\u0308\u0304", "o\u0327\u0301",                      // decomposed
      "\u0301", "\u0327", "\u0338", "\u0345",                                      // marks dropped
      "\u0483", "\u05b0", "\u093c", "\u3099", "\u1ab0", "\u20d7",                       // marks kept
      "\u0928", "\u304b", "\u05d0", "\u0915",                                      // their letters
      "\u1100", "\u1161", "\u11a8", "\uac00", "\ud55c", "\u0b47", "\u0b3e",            // composing starters
      "\u00a0", "\u2003", "\u3000", "\u0085", "\u2028", "\u00a8", "\u00b4", "\u1fc1",  // blanks after NFKD
      "\uff21", "\uff42", "\uff11", "\ufb01", "\u01c5", "\u0130", "\u00df", "\u1e9e", "\u00c6",
      "\u00d8", "\u0141", "\u0110", "\u00de", "\u00d0", "\u0131", "\u0152", "\u2126", "\u212a",
      "\u03a3", "\u1f82", "\u65e5", "\ufdfa",
      "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", std::string(1, '\0'),
  };
  std::mt19937 rng(11);
  for (int t = 0; t < 4000; ++t) {
    std::string s;
    for (int k = 0, n = 1 + int(rng() % 24); k < n; ++k) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(Fold(s), referenceFold(s)) << testing::PrintToString(s);
  }
}

// The cut before an ASCII character holds only because no composition has
// an ASCII character as its second part: the canonical decomposition of a
// composed character ends with its second part's.
TEST(Fold, NoCompositionEndsWithASCII) {
  for (utf8proc_int32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    utf8proc_int32_t d[32];
    int boundclass = 0;
    const auto n = utf8proc_decompose_char(c, d, 32, UTF8PROC_DECOMPOSE, &boundclass);
    ASSERT_GT(n, 0) << c;
    if (n > 1) {
      ASSERT_GE(d[n - 1], 0x80) << c;
    }
  }
}

TEST(Squish, CollapsesWhiteSpace) {
  const std::vector<Case> cases = {
      {"  one \t two\n\n three  ", "one two three"},
      {"\u2003a\u2028b\u0085", "a b"},
      {"single", "single"},
      {" \t ", ""},
      {"a\xFF b", "a\xFF b"},  // invalid bytes are kept as they stand
  };
  for (const auto& c : cases) EXPECT_EQ(Squish(c.in), c.want) << c.in;
}

TEST(TrimSpace, CutsASCIIWhiteSpaceAtTheEnds) {
  const std::vector<Case> cases = {
      {" \t\r\n\f\va b\v\f\n\r\t ", "a b"},  // only the ends; the blank inside stays
      {"\u2003x\u2003", "\u2003x\u2003"},       // Unicode white space is not cut
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(LowerASCII, OnlyAToZ) { EXPECT_EQ(LowerASCII("HeLLo ÄÖ 123"), "hello ÄÖ 123"); }

TEST(Cap, CutsAtBlanks) {
  struct CapCase {
    std::string in;
    int n;
    std::string want;
  };
  const std::vector<CapCase> cases = {
      {"hello world", 11, "hello world"},  // limit = length
      {"hello world", 50, "hello world"},
      {"hello world", 5, "hello"},         // limit ends right before the blank
      {"hello world again", 8, "hello"},   // cut at the last blank within n + 1
      {"hello world again", 11, "hello world"},
      {"supercalifragilistic", 5, "super"},  // a first word longer than the limit
      {"ééééé ééé", 5, "ééééé"},             // characters, not bytes
      {"ééééé", 5, "ééééé"},
      {"abc", 0, ""},
      {"abc", -3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Cap(c.in, c.n), c.want) << c.in << " " << c.n;
}

// Folding only the start of a long text gives the cut that folding all
// of it gives, also where folding drops or spells out characters near
// the cut.
TEST(FoldCap, CapOfTheFold) {
  std::vector<std::string> texts;
  const std::string words[] = {"Straße", "e\u0301te\u0301", "ÆON", "  ", "\u00a0", "ﬁne", "a", "Zürich", "\t\n",
                               "word", "\u0301", "ǅ", "İ", "\xff", "x\u0300\u0301\u0302"};
  std::uint32_t seed = 7;
  for (int t = 0; t < 300; ++t) {
    std::string s;
    const int len = 1 + t * 7 % 400;
    for (int k = 0; k < len; ++k) {
      seed = seed * 1103515245u + 12345u;
      s += words[(seed >> 8) % std::size(words)];
      s += (seed >> 20) % 3 ? " " : "";
    }
    texts.push_back(s);
  }
  texts.push_back(std::string(5000, 'a'));
  texts.push_back(std::string(3000, ' ') + "b c");
  for (const std::string& s : texts)
    for (int n : {0, 1, 5, 40, 100, 333, 1000})
      ASSERT_EQ(FoldCap(s, n), Cap(Fold(s), n)) << n << ": " << s;
}

TEST(CapRunes, FirstCharacters) {
  EXPECT_EQ(CapRunes("héllo", 2), "hé");
  EXPECT_EQ(CapRunes("héllo", 5), "héllo");
  EXPECT_EQ(CapRunes("héllo", 9), "héllo");
  EXPECT_EQ(CapRunes("héllo", 0), "");
}

TEST(Words, LettersAndDigits) {
  EXPECT_EQ(Words("Hello, wörld! 42nd-street_x ½"), (std::vector<std::string>{"Hello", "wörld", "42nd", "street", "x"}));
  EXPECT_TRUE(Words(" ,.;! ").empty());
}

TEST(Padded, TwoBlanksWordBlank) {
  EXPECT_EQ(Padded("cat, dog"), "  cat   dog ");
  EXPECT_EQ(Padded("..."), "");
}

TEST(TrigramQuery, TrigramsOfAWordInOrder) {
  EXPECT_EQ(TrigramQuery("cat"), R"("  c" OR " ca" OR "cat" OR "at ")");
}

TEST(TrigramQuery, EachTrigramOnce) {
  EXPECT_EQ(TrigramQuery("ab ab"), R"("  a" OR " ab" OR "ab ")");
  EXPECT_EQ(TrigramQuery("!?"), "");
  EXPECT_EQ(TrigramQuery("é"), R"("  é" OR " é ")");
}

TEST(Lower, LowerCasesEveryCharacter) {
  EXPECT_EQ(Lower("WORK"), "work");
  EXPECT_EQ(Lower("ÉCOLE-Ωmega"), "école-ωmega");
  EXPECT_EQ(Lower("İstanbul"), "i\u0307stanbul");
  EXPECT_EQ(Lower("a\xff" "B"), "a\xff" "b");  // a byte that is not UTF-8 stays
}

TEST(WordSimilarity, Scores) {
  struct SimCase {
    std::string query, text;
    double want;
  };
  const std::vector<SimCase> cases = {
      {"cat", "the cat sat", 1},
      {"cta", "cat", 0.25},
      {"cat", "cats", 0.75},
      {"cats", "cat", 0.6},
      {"jon", "john smith", 0.5},
      {"", "anything", 0},
      {"anything", "", 0},
      {"cat", "dog", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(WordSimilarity(c.query, c.text), c.want) << c.query << " / " << c.text;
}

// The best window found directly, over every window of the text's trigram
// sequence, for ASCII texts: words are runs of letters and digits, each
// padded with two spaces before and one after.
double windowSimilarity(const std::string& query, const std::string& text) {
  auto grams = [](const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
      if (!std::isalnum(static_cast<unsigned char>(s[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
      const std::string w = "  " + s.substr(i, j - i) + " ";
      for (std::size_t k = 0; k + 3 <= w.size(); ++k) out.push_back(w.substr(k, 3));
      i = j;
    }
    return out;
  };
  const auto q = grams(query), t = grams(text);
  const std::set<std::string> qs(q.begin(), q.end());
  double best = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::set<std::string> window;
    for (std::size_t j = i; j < t.size(); ++j) {
      window.insert(t[j]);
      double common = 0;
      for (const auto& g : window) common += double(qs.count(g));
      if (common > 0) best = std::max(best, common / (double(qs.size()) + double(window.size()) - common));
    }
  }
  return best;
}

TEST(WordSimilarity, BestWindowOfTextsWithAndWithoutRepeats) {
  std::mt19937 rng(7);
  auto random = [&](std::string_view alphabet, std::size_t most) {
    std::string s(rng() % (most + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int n = 0; n < 3000; ++n) {
    // Few letters repeat trigrams often; many letters seldom.
    const std::string_view alphabet = n % 2 ? "ab " : "abcdefghijklmnopqrstuvwxyz0123456789 ";
    const std::string query = random(alphabet, 6), text = random(alphabet, 40);
    EXPECT_DOUBLE_EQ(WordSimilarity(query, text), windowSimilarity(query, text)) << query << " / " << text;
  }
}

TEST(MinEdits, SmallestWordDistance) {
  EXPECT_EQ(MinEdits("jon", "john smith"), 1);
  EXPECT_EQ(MinEdits("smyth jon", "john smith"), 1);
  EXPECT_EQ(MinEdits("zoë", "zoe"), 1);  // characters, not bytes
  EXPECT_EQ(MinEdits("", "john"), kNoWords);
  EXPECT_EQ(MinEdits("john", " \t"), kNoWords);
  EXPECT_EQ(MinEdits(std::string(300, 'a'), std::string(255, 'a') + "bbb"), 0);  // both cut to 255
}

TEST(LinkWords, HostAndPathWords) {
  EXPECT_EQ(LinkWords("https://www.Example.com/Some/Path?q=1#Top"), "Example com Some Path q 1 Top");
  EXPECT_EQ(LinkWords("HTTP://WWW.x.org//a"), "x org a");
  EXPECT_EQ(LinkWords("mailto:ann@example.com"), "mailto ann example com");
  EXPECT_EQ(LinkWords("a/ /b"), "a b");
  EXPECT_EQ(LinkWords(""), "");
}

TEST(URLCharactersOnly, URLCharacters) {
  EXPECT_TRUE(URLCharactersOnly(""));
  EXPECT_TRUE(URLCharactersOnly("https://a.b/c?d=e&f=%2Fg#[x]!$'()*+,;~_-@"));
  EXPECT_FALSE(URLCharactersOnly("a b"));
  EXPECT_FALSE(URLCharactersOnly("https://exämple.com"));
  EXPECT_FALSE(URLCharactersOnly("100%"));
  EXPECT_FALSE(URLCharactersOnly("%g0"));
  EXPECT_FALSE(URLCharactersOnly("a\"b"));
}

TEST(WebLink, HttpAndHttpsWithHost) {
  struct LinkCase {
    std::string in;
    bool want;
  };
  const std::vector<LinkCase> cases = {
      {"https://example.com", true},
      {"http://example.com/path?q=1#frag", true},
      {"HTTPS://Example.com:8443/", true},
      {"https://user:pw@example.com", true},
      {"https://[::1]:8080/", true},
      {"https://ex%C3%A9.com", true},
      {"https://example.com?x", true},
      {"", false},
      {"https://exa mple.com", false},
      {"https://exämple.com", false},
      {"mailto:ann@example.com", false},
      {"ftp://example.com", false},
      {"https:example.com", false},  // opaque
      {"https://", false},
      {"https:///path", false},
      {"https://:80", false},
      {"https://example.com:80a", false},
      {"https://[::1", false},
      {"https://exa%41mple.com", false},  // escaped ASCII in a host
      {"https://a[b@example.com", false},  // bad user information
      {"example.com", false},
      {"//example.com", false},
      {"1http://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WebLink(c.in), c.want) << c.in;
}

TEST(PrefixQuery, QuotedPrefixes) {
  EXPECT_EQ(PrefixQuery("ann smith"), R"("ann"* AND "smith"*)");
  EXPECT_EQ(PrefixQuery(R"(say "hi")"), R"("say"* AND """hi"""*)");
  EXPECT_EQ(PrefixQuery("- ann !!"), R"("ann"*)");
  EXPECT_EQ(PrefixQuery("!! ... --"), "");
  EXPECT_EQ(PrefixQuery("½ \xEE\x80\x80"), "\"½\"* AND \"\xEE\x80\x80\"*");  // numbers and private use count
}

TEST(WordTrigrams, WindowsOfPaddedWords) {
  const auto packed = [](std::u32string_view g) { return Trigram(g[0]) << 42 | Trigram(g[1]) << 21 | Trigram(g[2]); };
  EXPECT_EQ(WordTrigrams("ab, é"), (std::vector<Trigram>{packed(U"  a"), packed(U" ab"), packed(U"ab "),
                                                         packed(U"  é"), packed(U" é ")}));
  EXPECT_EQ(WordTrigrams("aa aa").size(), 6u);  // repeats kept
  EXPECT_TRUE(WordTrigrams("!? ½").empty());
}

TEST(PrefixMatcher, PiecesAsConsecutiveTokensTheLastAPrefix) {
  struct Case {
    std::string query, text;
    bool want;
  } cases[] = {
      {"dent", "book dentist appointment", true},
      {"ann smith", "smith annabel", true},           // every piece, in any order
      {"ann smith", "annabel", false},
      {"book", "notebook", false},                    // only the start of a token
      {"o'brien", "mr o brienne", true},              // one piece, two tokens in a row
      {"o'brien", "o mr brien", false},
      {"o'brien", "obrien", false},
      {"rep", "re-port", false},
      {"- ann !!", "anna", true},                     // pieces without a word character drop out
      {"½", "½ cup", true},                           // numbers and private use are token characters
      {"2", "½ cup", false},
      {"x\xEE\x80\x80", "x\xEE\x80\x80y", true},
      {"x", "\xEE\x80\x80x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixMatcher(c.query).Matches(c.text), c.want) << c.query << " / " << c.text;
  EXPECT_TRUE(PrefixMatcher("!! ... --").Empty());
  EXPECT_FALSE(PrefixMatcher("½").Empty());
}

TEST(PrefixMatcher, RequiredTrigramsAreInEveryMatchingText) {
  auto without = [](std::vector<Trigram> t, std::size_t n) {
    t.resize(t.size() - n);
    return t;
  };
  auto joined = [](std::vector<Trigram> a, const std::vector<Trigram>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(PrefixMatcher("ab").Required(), without(WordTrigrams("ab"), 1));
  EXPECT_EQ(PrefixMatcher("o'brien").Required(), joined(WordTrigrams("o"), without(WordTrigrams("brien"), 1)));
  EXPECT_EQ(PrefixMatcher("a½ b").Required(), without(WordTrigrams("b"), 1));  // a token with a number sign gives none
  EXPECT_EQ(PrefixMatcher("aa aa").Required().size(), 2u);                    // each once

  // Random texts over a small alphabet with separators of every kind.
  std::mt19937 rng(7);
  const std::vector<std::string> chars = {"a", "b", "ab", "é", "½", "\xEE\x80\x80", " ", "'", "-", "1"};
  auto random = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += chars[rng() % chars.size()];
    return s;
  };
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string query = random(1 + int(rng() % 4)), text = random(int(rng() % 12));
    const PrefixMatcher m(query);
    if (m.Empty() || !m.Matches(text)) continue;
    ++matched;
    const auto have = WordTrigrams(text);
    for (Trigram g : m.Required())
      EXPECT_NE(std::find(have.begin(), have.end(), g), have.end()) << query << " / " << text;
  }
  EXPECT_GT(matched, 500);
}

}  // namespace
}  // namespace velmo::text
