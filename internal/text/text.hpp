// Pure text functions behind the search keys and fuzzy matching of every
// store: folding to a comparison form, white space, cutting to a length,
// words and links, trigram similarity, edit distance, and the match
// expressions of the two full-text index kinds (a unicode61 word index
// searched by word prefixes, and a trigram index fed with Padded text).
//
// Every function takes UTF-8 and never fails. Lengths and positions count
// characters (code points), never bytes; a byte that is not part of valid
// UTF-8 counts as one character.
#pragma once

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

namespace velmo::text {

// The comparison form: invalid UTF-8 and NUL dropped, compatibility forms
// decomposed (NFKD), combining diacritics U+0300-U+036F dropped, recomposed
// (NFC), lower-cased, a few letters spelt out ("ß" -> "ss", "æ" -> "ae",
// "ø" -> "o", ...) and white space squished.
std::string Fold(std::string_view s);

// Runs of Unicode white space collapsed to one blank, none at either end.
std::string Squish(std::string_view s);

// The text without ASCII white space (blank, tab, CR, LF, FF, VT) at
// either end.
std::string_view TrimSpace(std::string_view s);

// A to Z lowered; every other byte unchanged.
std::string LowerASCII(std::string_view s);
// Every character lower-cased, İ to "i̇" (its full lower case); bytes that
// are not UTF-8 stay. The key that names are unique by.
std::string Lower(std::string_view s);
// The same with each character's simple lower case only (İ to "i").
std::string LowerSimple(std::string_view s);

// At most n characters, cut at the last blank within the first n + 1 where
// there is one, else after n characters. Nothing is appended.
std::string Cap(std::string_view s, int n);

// The text when it has at most n characters, else its first n characters.
std::string CapRunes(std::string_view s, int n);

// The maximal runs of letters (category L) and decimal digits (Nd).
std::vector<std::string> Words(std::string_view s);

// Each word as two blanks, the word and one blank, concatenated: the text
// a trigram index is fed with, so that trigrams mark word starts and ends.
std::string Padded(std::string_view s);

// The words of a link joined by blanks: split at / . : @ ? = & #, without
// the pieces "www", "http" and "https" (in any case) and blank pieces.
std::string LinkWords(std::string_view link);

// True when the whole text (the empty text included) is made of URL
// characters: ASCII letters and digits, -._~:/?#[]@!$&'()*+,;= and
// percent escapes of two hexadecimal digits.
bool URLCharactersOnly(std::string_view s);

// True for an http or https link with a host name.
bool WebLink(std::string_view s);

// A trigram packed into one number: three code points of 21 bits each.
using Trigram = std::uint64_t;

// The trigrams of the text's words, word after word: every window of three
// characters of the word written as two blanks, the word and one blank,
// repeats kept. A trigram index fed with Padded text holds these (and, where
// two words meet, windows of blanks that no query asks for).
std::vector<Trigram> WordTrigrams(std::string_view s);

// From 0 to 1: the greatest trigram similarity between the query's words
// and any stretch of the text's words that starts and ends with a trigram
// of the query. 0 when the query has no words.
double WordSimilarity(std::string_view query, std::string_view text);

// WordSimilarity of one query against many texts, the query's trigrams
// taken once.
class WordMatcher {
 public:
  explicit WordMatcher(std::string_view query);
  double Similarity(std::string_view text) const;
  // The query's trigrams, sorted and distinct.
  const std::vector<Trigram>& Trigrams() const { return query_; }

 private:
  std::vector<Trigram> query_;  // sorted, distinct
};

// Returned by MinEdits when either side has no word.
inline constexpr int kNoWords = 1 << 30;

// The smallest edit distance between any white-space separated word of the
// query and any of the text, each cut to 255 characters.
int MinEdits(std::string_view query, std::string_view text);

// A word-index match expression: every white-space separated piece holding
// a word character, quoted, as a prefix ("piece"*), joined with " AND ".
// Empty when no piece holds a word character.
std::string PrefixQuery(std::string_view s);

// PrefixQuery's expression answered for one text at a time, as a word
// index (tokens: runs of letters, numbers and private-use characters)
// answers it: the text matches when each of the query's pieces that holds a
// word character, cut into tokens, occurs among the text's tokens as
// consecutive tokens, the last one as a prefix.
class PrefixMatcher {
 public:
  explicit PrefixMatcher(std::string_view query);
  // No piece holds a word character: the expression is empty.
  bool Empty() const { return pieces_.empty(); }
  bool Matches(std::string_view text) const;
  // Distinct trigrams that the WordTrigrams of every matching text hold.
  std::vector<Trigram> Required() const;

 private:
  std::vector<std::vector<std::string>> pieces_;  // each piece's tokens
};

// A trigram-index match expression: the distinct trigrams of the text's
// words in the order first met, quoted, joined with " OR ". Empty when the
// text has no word.
std::string TrigramQuery(std::string_view s);
// The phrases of TrigramQuery's expression, in the same order.
std::vector<std::string> TrigramPhrases(std::string_view s);

}  // namespace velmo::text
