// The records the layout passes along, the fonts, the emoji set and the
// drawing record, shared by the package's files and its drawing side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "images/images.hpp"
#include "notebody/tree.hpp"
#include "notepdf/notepdf.hpp"

namespace velmo::notepdf {

// --- page geometry (points) ---
inline constexpr double kPageW = 595.28, kPageH = 841.89;
inline constexpr double kLeft = 68, kTop = 64;
inline constexpr double kContentW = 459.28;
inline constexpr double kBodyH = 705.89;
inline constexpr double kPx = 11.0 / 19.0;  // one CSS pixel
inline constexpr double kSkew = 0.21255656167002213;  // tan 12°

// --- UTF-8 ---
// The code point at s[i], moving i past it; an invalid byte is U+FFFD.
char32_t nextRune(std::string_view s, std::size_t& i);
void appendRune(std::string& s, char32_t r);
std::size_t runeCount(std::string_view s);
bool isWhiteSpace(char32_t r);
// The text without its variation selectors (U+FE00 to U+FE0F, U+E0100 to
// U+E01EF). A selector chooses how the character before it is shown (U+FE0E
// as text, U+FE0F as an emoji picture), which the emoji pieces have settled
// by the time text is measured and drawn; it is never a glyph of its own.
std::string withoutSelectors(std::string_view s);

// --- colours ---
struct rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const rgb&) const = default;
};
namespace colors {
inline constexpr rgb bandFill{0x1A, 0x1B, 0x30}, paper{0xF2, 0xF1, 0xEA}, bandMeta{0xA4, 0xA7, 0xC2},
    headerText{0xC9, 0xCB, 0xE0}, accent{0x5B, 0x5B, 0xD6}, markTab{0x8B, 0x8C, 0xF8}, text{0x16, 0x18, 0x1D},
    muted{0x5B, 0x61, 0x6E}, rule{0xCD, 0xD1, 0xD8}, border{0x8C, 0x90, 0x96}, codeFill{0xF6, 0xF7, 0xF9},
    codeBorder{0xE3, 0xE6, 0xEB}, codeText{0x1F, 0x23, 0x28}, codeLabel{0x67, 0x70, 0x80},
    highlight{0xFB, 0xE9, 0xA0}, white{0xFF, 0xFF, 0xFF}, mentionText{0x14, 0x47, 0xE6},
    projectText{0x00, 0x82, 0x36};
}  // namespace colors
rgb blend(rgb a, rgb b, double t);

// --- fonts ---
enum faceID : int { faceBody = 0, faceBold = 1, faceTitle = 2, faceUI = 3, faceMono = 4 };
inline constexpr int kFaces = 5;

struct face {
  std::string name;
  std::string_view data;  // the TrueType file, carried in the program
  std::unordered_map<char32_t, double> adv;
  std::unordered_map<char32_t, std::uint16_t> glyphs;  // the font's glyph number of each character in adv
  double notdef = 0;
  std::unordered_map<std::uint64_t, double> kern;
  double ascent = 0, descent = 0;

  bool has(char32_t r) const { return adv.contains(r); }
  // The glyph drawn for r: 0, the missing-glyph shape, when the font has none.
  std::uint16_t glyph(char32_t r) const {
    auto it = glyphs.find(r);
    return it == glyphs.end() ? 0 : it->second;
  }
  double advance(char32_t r) const {
    auto it = adv.find(r);
    return it == adv.end() ? notdef : it->second;
  }
  double kerning(double size, char32_t prev, char32_t r) const;
  double width(std::string_view text, double size) const;
};
using Faces = std::vector<const face*>;
// Parses one face from its font and kerning file (kern empty: none).
Result<std::unique_ptr<face>> parseFace(std::string name, std::string_view ttf, std::string_view kern);
// The five carried faces, loaded once per process.
Result<Faces> faces();

// --- emoji ---
struct emojiForm {
  std::string picture;
  bool text = false;
};
struct emojiPiece {
  std::string text, picture;
};
class emojiSet {
 public:
  // Reads an archive of PNG pictures and keys.txt.
  static Result<std::unique_ptr<emojiSet>> Open(std::string_view zip);
  template <class F>
  std::pair<std::size_t, std::string> match(std::string_view text, F&& covered) const;
  template <class F>
  std::vector<emojiPiece> pieces(std::string_view text, F&& covered) const;
  // The decoded picture (straight RGBA), cached.
  Result<std::shared_ptr<const images::RGBA>> picture(const std::string& name) const;
  std::size_t keyCount() const { return forms_.size(); }

 private:
  std::unordered_map<std::string, emojiForm> forms_;
  std::unordered_map<char32_t, bool> first_;
  int longest_ = 0;
  struct entry {
    std::string_view data;
    std::uint32_t size = 0;
    bool deflated = false;
  };
  std::unordered_map<std::string, entry> files_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const images::RGBA>> decoded_;
};
// The carried emoji set, loaded once per process; null when it can't be.
const emojiSet* emojis();
// Text with each emoji replaced by a space and white space collapsed.
std::string withoutEmoji(const face& f, std::string_view text);

template <class F>
std::pair<std::size_t, std::string> emojiSet::match(std::string_view text, F&& covered) const {
  std::size_t i = 0;
  char32_t r0 = text.empty() ? U'\uFFFD' : nextRune(text, i);
  if (!first_.contains(r0)) return {0, {}};
  // The byte ends of the first 1, 2, ... code points.
  std::size_t ends[16];
  int n = 0;
  ends[n++] = i;
  std::size_t j = i;
  while (n < longest_ && n < 16 && j < text.size()) {
    nextRune(text, j);
    ends[n++] = j;
  }
  for (int k = n - 1; k >= 0; k--) {
    auto it = forms_.find(std::string(text.substr(0, ends[k])));
    if (it == forms_.end()) continue;
    if (it->second.text && k == 0) {
      if (covered(r0)) continue;
      std::size_t at = i;
      if (at < text.size() && nextRune(text, at) == U'\uFE0E') continue;
    }
    return {ends[k], it->second.picture};
  }
  return {0, {}};
}

template <class F>
std::vector<emojiPiece> emojiSet::pieces(std::string_view text, F&& covered) const {
  std::vector<emojiPiece> out;
  std::size_t plain = 0, i = 0;
  while (i < text.size()) {
    auto [len, pic] = match(text.substr(i), covered);
    if (len > 0) {
      if (i > plain) out.push_back({std::string(text.substr(plain, i - plain)), {}});
      out.push_back({std::string(text.substr(i, len)), std::move(pic)});
      i += len;
      plain = i;
    } else {
      nextRune(text, i);
    }
  }
  if (plain < text.size()) out.push_back({std::string(text.substr(plain)), {}});
  return out;
}

// --- layout records ---
struct style {
  int face = faceBody;
  double size = 0;
  rgb color;
  bool oblique = false, strike = false, underline = false, code = false, mark = false;
  std::string link;
  bool emoji = false;
  double rise = 0, tracking = 0;
  bool operator==(const style&) const = default;
};

enum opKind : int { opText = 0, opRect = 1, opDisc = 2, opTick = 3, opImage = 4, opLink = 5, opEmoji = 6 };

struct op {
  opKind kind = opText;
  double x = 0, y = 0, w = 0, h = 0;
  std::string text;
  style st;
  std::optional<rgb> fill, stroke;
  double strokeW = 0, radius = 0;
  std::string img, uri;
};

struct group {
  double x = 0, w = 0;
  std::optional<rgb> fill, stroke;
  double strokeW = 0, radius = 0;
};

struct item {
  double h = 0;
  bool gap = false, keep = false;
  std::vector<op> ops;
  std::vector<const group*> groups;
};

struct pageItem {
  const item* it = nullptr;
  double y = 0;
};

// --- the drawing record ---
// Every page as the ops to draw in order, positions final (content
// coordinates), and the images they name.
struct drawing {
  std::vector<std::vector<op>> pages;
  std::map<std::string, Image> images;
};
std::string encodeDrawing(const drawing& d);
Result<drawing> decodeDrawing(std::string_view s);

// --- the layout's steps, for the package's own use and its tests ---
struct laidOut {
  std::vector<op> band;
  double bandH = 0;
  std::vector<std::unique_ptr<group>> groups;
  std::vector<item> items;
};
laidOut lay(const Faces& f, const Note& n);
std::vector<std::vector<pageItem>> paginate(const std::vector<item>& items, double first);
std::vector<op> frame(const Faces& f, const Note& n, const std::vector<op>& band, double bandH, int p, int N);
std::string fit(const face& f, std::string_view text, double size, double max);
// The ops of one page: frame, then the boxes of its groups, then its items.
std::vector<op> pageOps(std::vector<op> frameOps, const std::vector<pageItem>& items);

}  // namespace velmo::notepdf
