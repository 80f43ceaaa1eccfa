// The lower-level readers of this package, shared by its files and tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emails/emails.hpp"

namespace velmo::emails {

// ---- Text -------------------------------------------------------------

// The text with every invalid UTF-8 sequence removed.
std::string validUTF8(std::string_view s);
// Control characters become spaces, runs of white space one space, with
// none at either end.
std::string oneLine(std::string_view s);
// Line breaks made LF, trailing blanks of each line and LFs at both ends
// of the whole text removed.
std::string normalize(std::string_view s);
// The text cut to at most n bytes, never inside a character.
std::string clip(std::string_view s, size_t n);
std::string trim(std::string_view s);       // ASCII white space
std::string trimSpace(std::string_view s);  // Unicode white space
std::string lowerASCII(std::string_view s);
std::string lowerUnicode(std::string_view s);
// The view without ASCII white space at either end.
inline std::string_view trimView(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// ---- Character sets ----------------------------------------------------

// Data in the character set with that label (WHATWG labels) as valid UTF-8;
// an unknown label keeps the bytes, less invalid sequences.
std::string toUTF8(std::string_view data, std::string_view label);
// The WHATWG encoding name of a label, empty when unknown.
std::string_view encodingOf(std::string_view label);
// Decodes data by a label; none when the label is unknown.
std::optional<std::string> decodeCharset(std::string_view data, std::string_view label);

// ---- Headers -----------------------------------------------------------

// A header block: the first of each field the reader reads, names in lower
// case with their unfolded values, in the order they came.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t count = 0;  // fields in the block, every name and repeat counted
  // The value of the first field of that (lower-case) name, or null.
  const std::string* Find(std::string_view name) const;
  std::string Get(std::string_view name) const;
};

// Splits a message or part into its header block and body. Fails on a
// line that is neither a field nor a continuation.
Result<std::pair<Headers, std::string_view>> splitMessage(std::string_view raw);

// Which character sets encoded words may use.
enum class Words { All, Basic };  // Basic: UTF-8, ISO-8859-1 and US-ASCII only
// RFC 2047 encoded words decoded; none on a word that doesn't decode.
std::optional<std::string> decodeWords(std::string_view value, Words which);
// Header text: encoded words decoded (the value as it was when one fails),
// invalid UTF-8 removed.
std::string decodeHeader(std::string_view value);

// A media type ("text/plain", or a disposition type such as "attachment")
// with its parameters, names in lower case and RFC 2231 values decoded.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// What parseMediaType read: nothing, the type only (a malformed parameter),
// or all of it.
struct MediaRead {
  std::optional<MediaType> media;
  bool paramsOK = false;
};
MediaRead parseMediaType(std::string_view value, bool needSlash);

// RFC 5322 address lists, mailboxes and dates.
std::optional<std::vector<Address>> parseAddressList(std::string_view value, Words which);
std::optional<Address> parseMailbox(std::string_view value, Words which);
// A date whose zone is missing reads as UTC, as mail readers take a Date
// header; with `needZone` it doesn't read, so a lenient reader can put it in
// a zone of its own.
std::optional<Zoned> parseDate(std::string_view value, bool needZone = false);
// A wall-clock time at a UTC offset in seconds; none when out of range.
std::optional<Zoned> civilTime(int y, int mo, int d, int h, int mi, int s, int offset);

// Address-list headers: strict reading, else a lenient one.
std::vector<Address> addresses(std::string_view value);
std::string messageID(std::string_view value);

// Transfer decodings; base64 fails on a short last group.
std::optional<std::string> decodeBase64(std::string_view data);
std::string decodeQuotedPrintable(std::string_view data);

// ---- Lenient readers for text written by mail clients -------------------

struct HeaderBlock {
  std::map<std::string, std::string> fields;  // lower-case name to value
  std::vector<std::string> rest;              // the lines after the block
  bool ok = false;
};
HeaderBlock readHeaders(const std::vector<std::string>& lines);
bool isHeaderLine(std::string_view line);
std::string unquote(const std::vector<std::string>& lines);
std::optional<Address> looseAddress(std::string_view text);
std::vector<Address> looseList(std::string_view text);
std::optional<Zoned> looseDate(std::string_view text, const std::optional<Zoned>& fallback);

std::vector<std::string> splitLines(std::string_view text);  // at LF
std::string joinLines(const std::vector<std::string>& lines, size_t from = 0, size_t to = SIZE_MAX);

// ---- Forwarded mail ------------------------------------------------------

// One message read as Parse reads it, without unwrapping a forward.
Result<Message> parseOne(std::string_view raw);

void unwrap(Message& m);
struct InlineForward {
  Message message;
  std::string note;
};
std::optional<InlineForward> inlineForward(const Message& m);
std::optional<std::string> forwardedHTML(std::string_view html);
std::vector<std::string> dropDisclaimers(const std::vector<std::string>& lines);
std::string wordReplace(std::string_view text, std::string_view word);

// ---- Mail CSS --------------------------------------------------------------

// CSS as a browser reads it for what matters here: comments dropped and
// escapes of letters, digits and the punctuation of the patterns decoded.
std::string plainCSS(std::string_view css);
bool activeCSS(std::string_view plain);
bool loadsRemote(std::string_view plain);
bool isRemote(std::string_view url);
bool safeLink(std::string_view url);

}  // namespace velmo::emails
