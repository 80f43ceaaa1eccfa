// Helpers shared by the sanitiser and the conversions of this package.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notebody/notebody.hpp"
#include "notebody/tree.hpp"

namespace velmo::notebody {

// One parse by gumbo, its memory held in one arena. The sanitiser walks
// this tree as it is; the conversions copy it into a Fragment.
class Arena;
struct GumboTree {
  GumboTree();
  ~GumboTree();
  std::string clean;  // the text gumbo reads, when it is not the body itself
  std::unique_ptr<Arena> arena;
  // The html element whose children are the fragment's top-level nodes;
  // null when gumbo answered nothing.
  const GumboNode* root = nullptr;
  // The bytes the parse's arena holds.
  std::size_t held() const;
  // The longest output a walk of the tree may write within the parse's
  // budget.
  std::size_t outputLimit = 0;
};

// Allowed elements nested deeper than this are unwrapped.
inline constexpr int kMaxKeptDepth = 128;

// What a scan of markup before the parse finds (guard.cpp): whether the
// parser may read it, the bytes of the tags that the sanitiser surely
// writes (a lower bound of the clean form's length), the memory
// that the formatting elements the tree builder reopens take, in gumbo's
// tree and in the sanitiser's output, and the elements it makes.
struct MarkupScan {
  enum class Verdict : unsigned char {
    Fits,
    TooDeep,   // more than kMaxOpenElements elements open
    TooLong,   // cleanAtLeast passed ScanLimits::maxClean
    TooLarge,  // the elements made passed maxElements, or reopenedTree and reopenedOutput maxReopened
    TooManyAttributes,  // an element's attributes passed maxAttributes, or their comparisons maxCompares
  };
  Verdict verdict = Verdict::Fits;
  std::size_t cleanAtLeast = 0;
  std::size_t reopenedTree = 0, reopenedOutput = 0;
  std::size_t elements = 0;  // reopened ones included
};
struct ScanLimits {
  std::size_t maxElements = SIZE_MAX;  // elements the tree builder makes, reopened ones included
  std::size_t maxClean = SIZE_MAX;
  std::size_t maxReopened = SIZE_MAX;
  std::size_t maxAttributes = SIZE_MAX;  // of one element
  std::size_t maxCompares = SIZE_MAX;    // attribute comparisons
};

// The scan stops at the first limit passed, or at the first element
// nested too deeply.
MarkupScan scanMarkup(std::string_view html, const ScanLimits& limits);

// Gumbo's tokenizer checks each attribute of a tag against those before
// it, and its tree builder checks a new formatting element against each
// of that name in its list since the last marker, attribute by attribute:
// time grows with the square of an element's attributes, and with its
// attributes times those of the formatting elements left open around it.
// So an element may carry at most kMaxAttributes attributes (its tag's,
// repeats included; html and body, which take from later tags of their
// name the attributes they lack, as many names as all their tags give),
// far more than any mail or editor writes, and the comparisons of
// formatting elements are held to attributeCompares of the markup's
// length: a million and 16 a byte, each some 15 ns, where markup as people
// write it compares a few attributes with those of the few formatting
// elements it leaves open.
inline constexpr std::size_t kMaxAttributes = 256;
inline std::size_t attributeCompares(std::size_t size) { return (std::size_t(1) << 20) + 16 * size; }

// The most memory one parse takes, the tree, its output and what the savers
// derive from that together: a body whose parse would take more (formatting
// elements reopened again and again, and none of them written, say) is
// refused like one nested too deeply, bounding the work and memory of every
// body.
inline constexpr std::size_t kMaxParse = std::size_t(256) << 20;
// What a parse of a body of that size holds, the elements the tree builder
// reopens aside (the scan counts those), at most kMaxParse.
std::size_t parseBudget(std::size_t bodySize);
// What a parse of a body of that size holds with the reopened elements its
// scan counted, at most kMaxParse.
std::size_t parseNeed(std::size_t bodySize, const MarkupScan& scan);
// What of the budget the tree leaves for the output of a body of that size.
std::size_t outputRoom(std::size_t bodySize);
// The budget of a parse that needs `need`: the road's admission on this
// thread takes it first, waiting its turn in the pool when it held less;
// none when the road could not get it (the admission tells why). Without
// a road, `need` itself.
std::optional<std::size_t> admitParse(std::size_t need);

// The bytes the arenas of all parses under way have mapped.
std::size_t arenasMapped();
// For tests: the next n chunks that arenas on this thread ask of the
// system are refused, as when it has no memory left to map.
void refuseChunks(int n);

// The text gumbo reads for a body: without NUL, and with the characters it
// would replace written as stand-ins (`standIns`, see standInBlock), and
// ended by a NUL where gumbo would read past its end; held in `clean` when
// it is not the body itself.
std::string_view gumboInput(std::string_view body, std::string& clean, std::optional<char32_t>& standIns);

// Parses a body as parseFragment does; null when it nests deeper than
// kMaxOpenElements, when its clean form would be longer than kMaxBody
// (`tooLong` is then set), or when its parse would take more than it may.
// `alsoHeld` is memory the caller holds meanwhile within the same budget.
std::unique_ptr<GumboTree> parseGumbo(std::string_view body, std::size_t alsoHeld = 0, bool* tooLong = nullptr);

// The characters gumbo would replace with U+FFFD (controls, noncharacters)
// kept through a parse: the first code point of a block of private-use
// stand-ins that the body never names, none when the body holds no such
// character (or names every block); the body with each such character
// written as its stand-in; and the tree's texts and attribute values with
// the stand-ins turned back, in place.
std::optional<char32_t> standInBlock(std::string_view body);
std::string withStandIns(std::string_view body, char32_t block);
void restoreStandIns(const GumboNode* root, char32_t block);

// The code point at s[i] and its length in bytes; a byte that does not start
// valid UTF-8 is U+FFFD of length 1.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t cp);
// Whether c is an ASCII letter.
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends text escaped as the stored form writes text: NUL left out, & < >
// and U+00A0 as references, invalid UTF-8 as U+FFFD.
void appendText(std::string& out, std::string_view s);
// Appends " key=\"value\"" with the value escaped for attributes.
void appendAttr(std::string& out, std::string_view key, std::string_view value);

// Whether an href or cite value may be kept: a relative reference or an
// allowed scheme, also when tabs, line breaks or control characters hide it.
bool safeURL(std::string_view value);

// Parse, always making the settling repeats (the tests compare it with
// Parse, which skips them for output that is settled at once).
Parsed parseRepeating(std::string_view body);

// Reads an attachment element of that name by the rules of the attachment
// table, its attributes looked up by name (the first of a name).
using AttributeLookup = std::function<std::optional<std::string_view>(std::string_view)>;
std::optional<Attachment> readAttachmentNamed(std::string_view name, const AttributeLookup& get);
// Whether reading the attachment's id form back gives the same attachment.
bool readsBack(const Attachment& a);
// The attachment elements of a body in stored form, with where each
// starts and ends, and where the content of each pre element begins; none
// when the body is plainly not in stored form: a tag of an element the
// format does not keep, a tag or an attachment element not written as the
// stored form writes them, a carriage return.
struct StoredElement {
  std::size_t at = 0, end = 0;
  Attachment attachment;
};
struct StoredLayout {
  std::vector<StoredElement> elements;
  std::vector<std::size_t> preContent;
};
std::optional<StoredLayout> storedLayout(std::string_view body);
// The tree of a body in stored form read as it is written, without a
// parse: none unless it is exactly the tree the parser would build (every
// element closed where it is written, nothing the tree builder would move:
// a block or an item inside an open p, li, dd or dt, a heading right in a
// heading, a link in a link), or when it nests too deeply.
std::optional<Fragment> storedFragment(std::string_view body);
// Whether Parse gives the body back byte for byte without a problem, told
// without parsing it: it is in stored form, the parser would build exactly
// the tree it is written as (as for storedFragment), and the sanitiser
// writing that tree keeps every element, attribute and character where it
// stands (allowed elements fewer than 128 deep, only attributes the
// attribute test keeps, each once, text and values escaped as it escapes
// them, a pre's leading line feed doubled). False also for some bodies
// that would come back unchanged (a character the parser might read
// otherwise, say); those take the parse.
bool sanitizesToItself(std::string_view body);
// parseFragment by gumbo, whatever the body's form.
std::optional<Fragment> gumboFragment(std::string_view body);
// Whether two trees hold the same nodes (types, namespaces, names, texts
// and attributes) in the same places.
bool sameTree(const Node* a, const Node* b);

// The flat text of a body in stored form, as flatText gives it for the
// parsed body with the attachments given as `label` (SearchText's road
// for stored bodies); with `stop`, only its start once that passes `stop`
// bytes (`whole` says whether it is all of it).
std::string storedFlatText(std::string_view body, const StoredLayout& l, std::string_view label,
                           std::size_t stop = std::string_view::npos, bool* whole = nullptr);

// SearchText by the parse, whatever form the body is in.
std::string parsedSearchText(std::string_view body);

// The settling repeats of the sanitiser over its own output: parse and
// write again, keeping every attachment, until the output reproduces
// itself (at most three times).
void settle(std::string& body);

// Whether the node is an HTML element named like an attachment element.
bool isAttachmentElement(const Node* n);
// Reads an attachment element by the rules of the attachment table.
std::optional<Attachment> readAttachment(const Node* n);

// Runs of Unicode white space made one space, none at either end.
std::string squish(std::string_view s);
// Whether s holds a character that is not Unicode white space.
bool hasNonSpace(std::string_view s);
// The text of every descendant in document order, not descending into
// foreign or dropped elements.
std::string textContent(const Node* n);
bool isDroppedElement(std::string_view name);
bool isAllowedElement(std::string_view name);
bool isAllowedAttribute(std::string_view name);
// Whether the white-space separated words of s (a class value) hold word.
bool hasWord(std::string_view s, std::string_view word);

// Replaces each attachment element of the parsed body: the replacer gets each
// readable one and answers a node to put in its place, or null; the element
// goes with its content either way. An unparsable body gives an empty tree.
using Replacer = std::function<Node*(Fragment&, const Attachment&)>;
Fragment withNodes(std::string_view body, const Replacer& replace);
// A replacer that answers a text node with the label function's result.
Replacer withLabels(std::function<std::string(const Attachment&)> label);

}  // namespace velmo::notebody
