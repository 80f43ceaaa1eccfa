// Characters that gumbo would replace. Its input decoder turns the code
// points HTML calls invalid into U+FFFD: the controls other than tab, line
// feed, form feed and carriage return, DEL, the C1 controls and the
// noncharacters. A body keeps every character but NUL, so before parsing
// each of those is written as a stand-in from a block of 256 private-use
// code points that the input never names (neither as a character nor as a
// numeric character reference), and after parsing every stand-in in the
// tree's texts and attribute values becomes its character again. Nothing
// else of the tree can tell them apart: stand-ins and the characters they
// stand for are alike ordinary characters to the tokenizer and the tree
// builder.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notebody/internal.hpp"

namespace velmo::notebody {
namespace {

// The private-use planes 15 and 16, in blocks of 256.
constexpr char32_t kFirstBlock = 0xF0000;
constexpr std::size_t kBlocks = 2 * 0x10000 / 256;

bool replacedByParser(char32_t c) {
  return (c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The place of a replaced code point among the stand-ins of a block, and back.
char32_t indexOf(char32_t c) {
  if (c < 0x20) return c;                                    // 0x01-0x1F
  if (c <= 0x9F) return 0x20 + (c - 0x7F);                   // 0x20-0x40
  if (c <= 0xFDEF) return 0x41 + (c - 0xFDD0);               // 0x41-0x60
  return 0x61 + 2 * (c >> 16) + (c & 1);                     // 0x61-0x82
}
constexpr char32_t kIndexes = 0x83;
char32_t fromIndex(char32_t i) {
  if (i < 0x20) return i;
  if (i <= 0x40) return 0x7F + (i - 0x20);
  if (i <= 0x60) return 0xFDD0 + (i - 0x41);
  i -= 0x61;
  return ((i / 2) << 16) | 0xFFFE | (i & 1);
}

void mark(std::bitset<kBlocks>& named, std::uint64_t cp) {
  if (cp >= kFirstBlock && cp < kFirstBlock + kBlocks * 256) named.set((cp - kFirstBlock) / 256);
}

// The value of the numeric character reference whose digits start at i
// (just after "&#"), as the tokenizer reads it, capped past the largest
// code point.
std::uint64_t referenceValue(std::string_view s, std::size_t i) {
  bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : !hex                 ? -1
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + std::uint64_t(d);
    if (v > 0x10FFFF) v = 0x110000;
  }
  return v;
}

}  // namespace

std::optional<char32_t> standInBlock(std::string_view body) {
  bool any = false;
  std::bitset<kBlocks> named;
  for (std::size_t i = 0; i < body.size();) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x80) {
      if (c == '&' && i + 1 < body.size() && body[i + 1] == '#') mark(named, referenceValue(body, i + 2));
      any = any || replacedByParser(c);
      ++i;
      continue;
    }
    Rune r = decodeRune(body, i);
    if (r.len > 1) {
      any = any || replacedByParser(r.cp);
      mark(named, r.cp);
    }
    i += r.len;
  }
  if (!any) return std::nullopt;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    // The last block of each plane ends in its noncharacters, which the
    // stand-ins never reach.
    if (!named.test(b)) return kFirstBlock + char32_t(b * 256);
  }
  return std::nullopt;  // every block named: the parser's replacement stands
}

std::string withStandIns(std::string_view body, char32_t block) {
  std::string out;
  out.reserve(body.size() + body.size() / 8);
  for (std::size_t i = 0; i < body.size();) {
    Rune r = decodeRune(body, i);
    if (replacedByParser(r.cp)) {
      appendRune(out, block + indexOf(r.cp));
    } else {
      out.append(body.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

namespace {

// Turns the stand-ins of a NUL-terminated text of the tree back in place;
// the text only gets shorter.
void restoreText(const char* text, char32_t block) {
  if (text == nullptr) return;
  std::string_view s(text);
  std::size_t at = s.find_first_of("\xF3\xF4");
  if (at == std::string_view::npos) return;
  char* out = const_cast<char*>(text) + at;  // the parse's own copy, in its arena
  std::string rune;
  for (std::size_t i = at; i < s.size();) {
    Rune r = decodeRune(s, i);
    rune.clear();
    if (r.len == 4 && r.cp >= block && r.cp < block + kIndexes) {
      appendRune(rune, fromIndex(r.cp - block));
    } else {
      rune.assign(s.substr(i, r.len));
    }
    for (char c : rune) *out++ = c;
    i += r.len;
  }
  *out = '\0';
}

}  // namespace

void restoreStandIns(const GumboNode* root, char32_t block) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    switch (n->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboVector& attrs = n->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i)
          restoreText(static_cast<const GumboAttribute*>(attrs.data[i])->value, block);
        const GumboVector& children = n->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
        restoreText(n->v.text.text, block);
        break;
      default:
        break;
    }
  }
}

}  // namespace velmo::notebody
