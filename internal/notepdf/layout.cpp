// The layout: the title band, the body's blocks, inline runs cut into
// words and wrapped into lines, the lines' and markers' drawing operations,
// pagination and the frame of every page. Every length is in points.
#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>

#include "notebody/notebody.hpp"
#include "notepdf/internal.hpp"

namespace velmo::notepdf {

namespace {

using notebody::Node;
using notebody::NodeType;

// Turns a note's node tree into drawing operations and spreads them over pages. lay() runs the
// title band and then the body through one layout: block elements call each other down the tree,
// inline content becomes spans, then words, then wrapped lines, and each line becomes an item
// whose operations are placed relative to the item's own top. paginate() then gives the items a
// page and a height on it, and pageOps() adds that height and draws the group boxes behind. Items
// point to groups and page items point to items, so the laidOut result must outlive both later
// steps.
constexpr double px(double v) { return v * kPx; }

// A stretch of inline content in one style. A forced break or an image has a span of its own, with
// no text.
struct span {
  std::string text;
  style st;
  bool brk = false;
  const Node* img = nullptr;
};
// Part of a word in one style, with its width already measured. An empty text with a width is the
// padding at either end of inline code.
struct frag {
  std::string text;
  style st;
  double w = 0;
};
// A fragment on a line; x counts from the line's left end, before alignment and the column's
// position are added.
struct placed {
  std::string text;
  style st;
  double w = 0, x = 0;
};
// What wrapping keeps together unless it is wider than a whole line. space says that white space
// followed, in the style spaceSt; brk ends the line after the word; bareBrk marks a break with no
// word before it, which makes an empty line.
struct word {
  std::vector<frag> frags;
  double w = 0;
  bool space = false;
  style spaceSt;
  bool brk = false, bareBrk = false;
};
struct textLine {
  std::vector<placed> frags;
  double w = 0;
};

enum markerKind : int { markerDisc = 0, markerCircle = 1, markerNumber = 2, markerTask = 3 };
// The bullet, number or box of one list item. It is shared by pointer with the contexts inside the
// item, and done records that a line has already drawn it.
struct marker {
  int kind = markerDisc;
  std::string text;
  bool checked = false, done = false;
};

// What a block hands down to its content. Nested blocks change a copy, so the caller's column,
// style and groups stay as they were. lead is a factor of the font size, tight drops the gaps
// after paragraphs, and depth counts the enclosing lists.
struct blockCtx {
  double x = 0, w = 0;
  style st;
  double lead = 0;
  marker* mk = nullptr;
  std::vector<const group*> groups;
  bool tight = false;
  int depth = 0;
};

// These names end a run of inline content in blocks(); any other element is laid out as part of
// the text around it.
bool blockElement(std::string_view n) {
  static constexpr std::string_view names[] = {"p",  "h1", "h2",         "h3",         "h4",  "h5", "h6",
                                               "ul", "ol", "li",         "blockquote", "pre", "figure",
                                               "figcaption", "hr", "div", "dl", "dt", "dd", "address",
                                               "velmo-image"};
  for (auto s : names)
    if (s == n) return true;
  return false;
}
// Blocks whose own first line can carry a list item's marker. For the others, such as pre or ul,
// block() first makes an empty line to hold it.
bool paragraphLike(std::string_view n) {
  static constexpr std::string_view names[] = {"p",  "address", "dt", "dd", "figcaption", "h1", "h2",
                                               "h3", "h4",      "h5", "h6", "li",         "div", "figure"};
  for (auto s : names)
    if (s == n) return true;
  return false;
}

// s must not be empty. Steps back over at most four bytes to a lead byte, and gives U+FFFD when
// the sequence found there doesn't end exactly at the end of s.
char32_t lastRune(std::string_view s) {
  std::size_t i = s.size();
  int back = 0;
  while (i > 0 && back < 4) {
    i--, back++;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  std::size_t j = i;
  char32_t r = nextRune(s, j);
  return j == s.size() ? r : U'\uFFFD';
}
char32_t firstRune(std::string_view s) {
  std::size_t i = 0;
  return s.empty() ? U'\uFFFD' : nextRune(s, i);
}

// True for an empty text as well.
bool onlyWhiteSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!isWhiteSpace(nextRune(s, i))) return false;
  return true;
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> integer(const std::string* s) {
  // Takes a null pointer, so an attribute that may be absent can be passed straight in. A number
  // too large for 64 bits gives nothing, and the caller's default applies.
  if (!s || s->empty()) return std::nullopt;
  std::string_view v(*s);
  if (v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string upper(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) appendRune(out, char32_t(utf8proc_toupper(utf8proc_int32_t(nextRune(s, i)))));
  return out;
}

}  // namespace

// All text below a node, depth first in document order.
std::string textOf(const Node* n) {
  std::string out;
  if (!n) return out;
  if (n->Type == NodeType::Text) out += n->Data;
  const Node* c = n->FirstChild;
  // Walks by the parent and sibling links instead of recursion, so a deep tree uses no extra
  // stack.
  while (c) {
    if (c->Type == NodeType::Text) out += c->Data;
    if (c->FirstChild) {
      c = c->FirstChild;
      continue;
    }
    while (c != n && !c->NextSibling) c = c->Parent;
    // Climbing back to n itself ends the walk before it can reach n's own siblings.
    if (c == n) break;
    c = c->NextSibling;
  }
  return out;
}

bool hasClass(const Node* n, std::string_view cls) {
  const std::string* v = n->Get("class");
  // Spaces around both the list and the name make whole names match: "image" isn't found in
  // "image-gallery".
  const std::string all = fmt::format(" {} ", v ? std::string_view(*v) : std::string_view());
  return all.find(fmt::format(" {} ", cls)) != std::string::npos;
}

bool linkable(std::string_view href) {
  std::string low;
  for (char c : href.substr(0, 8)) low += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return low.starts_with("https://") || low.starts_with("http://") || low.starts_with("mailto:") ||
         low.starts_with("tel:");
}

namespace {

// The state of one build's layout.
struct layout {
  const Faces& faces;
  const std::map<std::string, Image>& images;
  // Holds each group by its own pointer, so the addresses that items keep stay valid while the
  // vector grows.
  std::vector<std::unique_ptr<group>>& groupStore;
  // How many emoji pictures may still be used; null means no limit. It is a pointer so that the
  // layouts made for gallery captions draw on the same count.
  int* emojiLeft = nullptr;
  std::vector<item> items;

  const face& fc(int id) const { return *faces[std::size_t(id)]; }

  // Adds tracking after each character, the last one included. An emoji fragment is 1.2 times the
  // size for each picture: two at 11 points take 26.4. Its text was already chosen as emoji, so
  // pieces() is told that no character is covered by a font.
  double width(std::string_view text, const style& st) const {
    if (st.emoji) {
      const emojiSet* e = emojis();
      std::size_t n = e ? e->pieces(text, [](char32_t) { return false; }).size() : 0;
      return 1.2 * st.size * double(n);
    }
    const face& f = fc(st.face);
    double w = 0;
    char32_t prev = 0;
    bool first = true;
    for (std::size_t i = 0; i < text.size();) {
      char32_t r = nextRune(text, i);
      w += f.advance(r) * st.size + (first ? 0 : f.kerning(st.size, prev, r)) + st.tracking;
      prev = r, first = false;
    }
    return w;
  }

  const group* newGroup(group g) {
    groupStore.push_back(std::make_unique<group>(g));
    return groupStore.back().get();
  }

  // --- inline runs ---

  void inlineNode(const Node* n, std::vector<span>& spans, style st) {
    // st comes by value, so what an element changes reaches its children but not its siblings.
    if (n->Type == NodeType::Text) {
      const emojiSet* e = emojis();
      if (!e) {
        spans.push_back({withoutSelectors(n->Data), st});
        return;
      }
      const face& f = fc(st.face);
      // A lone symbol that is text by default stays text when the current face has a glyph for it.
      for (auto& p : e->pieces(n->Data, [&f](char32_t r) { return f.has(r); })) {
        span s{std::move(p.text), st};
        // Once the count is used up, further emoji go through as plain text in the current face.
        if (!p.picture.empty() && (!emojiLeft || *emojiLeft > 0)) {
          s.st.emoji = true;
          if (emojiLeft) --*emojiLeft;
        } else {
          s.text = withoutSelectors(s.text);
        }
        spans.push_back(std::move(s));
      }
      return;
    }
    if (n->Type != NodeType::Element) return;
    const std::string& name = n->Data;
    if (name == "br") {
      spans.push_back({.brk = true});
      return;
    }
    if (name == "velmo-image") {
      spans.push_back({.img = n});
      return;
    }
    if (name == "b" || name == "strong") {
      // Code and interface text keep their own face, as only the body and title faces switch to
      // the bold one.
      if (st.face == faceBody || st.face == faceTitle) st.face = faceBold;
    } else if (name == "i" || name == "em" || name == "var" || name == "dfn" || name == "cite" || name == "address") {
      st.oblique = true;
    } else if (name == "s" || name == "del") {
      st.strike = true;
    } else if (name == "u" || name == "ins") {
      st.underline = true;
    } else if (name == "mark") {
      st.mark = true;
    } else if (name == "code" || name == "kbd" || name == "samp" || name == "tt") {
      st.face = faceMono, st.size *= 0.82, st.color = colors::codeText, st.code = true;
    } else if (name == "sub") {
      // The shift is taken from the size before it shrinks, so the order of the two assignments
      // matters. In the same way a superscript at 11 points rises 3.85 and becomes 8.25 points.
      st.rise -= 0.2 * st.size, st.size *= 0.75;
    } else if (name == "sup") {
      st.rise += 0.35 * st.size, st.size *= 0.75;
    } else if (name == "big") {
      st.size *= 1.15;
    } else if (name == "small") {
      st.size *= 0.85;
    } else if (name == "a") {
      // An address that linkable refuses leaves the text in place with no link and no underline.
      if (const std::string* href = n->Get("href"); href && linkable(*href)) st.link = *href, st.underline = true;
    } else if (name == "velmo-label") {
      st.face = faceUI;
      if (const std::string* kind = n->Get("data-kind")) {
        if (*kind == "tag") st.color = colors::muted;
        else if (*kind == "mention") st.color = colors::mentionText;
        else if (*kind == "project") st.color = colors::projectText;
      }
    }
    for (const Node* c = n->FirstChild; c; c = c->NextSibling) inlineNode(c, spans, st);
  }

  // --- words ---

  std::vector<word> words(const std::vector<span>& spans) const {
    // Spans don't end a word; white space and breaks do. A word that turns bold halfway is one
    // word of two fragments and isn't broken there. W is the word being built, and C the style of
    // the inline code that is open, if any.
    std::vector<word> out;
    word W;
    std::optional<style> C;
    auto add = [&](frag f) {
      // Fragments of the same style are joined. Their widths were measured apart, so the kerning
      // between the last character of one and the first of the next is added here. Empty fragments
      // stay separate because they are padding.
      if (!W.frags.empty() && !f.text.empty() && !W.frags.back().text.empty() && W.frags.back().st == f.st) {
        frag& last = W.frags.back();
        double k = f.st.emoji ? 0 : fc(f.st.face).kerning(f.st.size, lastRune(last.text), firstRune(f.text));
        last.text += f.text;
        last.w += f.w + k;
      } else {
        W.frags.push_back(std::move(f));
      }
    };
    // Ends inline code with padding of 0.3 times its size. When the code ended in white space its
    // last word is already in out, so the padding and its width are added there; otherwise it
    // would begin the next word, after the space.
    auto closeCode = [&] {
      if (!C) return;
      frag sp{"", *C, 0.3 * C->size};
      if (!W.frags.empty() || out.empty() || out.back().brk || (out.back().space && !out.back().spaceSt.code)) {
        W.frags.push_back(std::move(sp));
      } else {
        out.back().w += 0.3 * C->size;
        out.back().frags.push_back(std::move(sp));
      }
      C.reset();
    };
    auto finish = [&] {
      // An empty word isn't stored, so a row of white space makes one separation.
      if (W.frags.empty()) return;
      W.w = 0;
      for (const frag& f : W.frags) W.w += f.w;
      out.push_back(std::move(W));
      W = word{};
    };
    for (const span& s : spans) {
      if (s.brk) {
        closeCode();
        finish();
        // A break belongs to the word before it. At the start, or after another break, there is
        // none to take it, so two breaks between "a" and "b" give three lines with the middle one
        // empty.
        if (out.empty() || out.back().brk) out.push_back(word{.brk = true, .bareBrk = true});
        else out.back().brk = true;
        continue;
      }
      if (s.text.empty()) continue;
      std::string_view T(s.text);
      style plain = s.st;
      // Cleared so that an emoji within inline code compares equal to the code around it and
      // doesn't close the padding early.
      plain.emoji = false;
      while (!T.empty()) {
        std::size_t at = std::string_view::npos, after = 0;
        for (std::size_t i = 0; i < T.size();) {
          std::size_t start = i;
          char32_t r = nextRune(T, i);
          // A no-break space stays inside the word.
          if (isWhiteSpace(r) && r != 0xA0) {
            at = start, after = i;
            break;
          }
        }
        if (at != 0) {
          std::string_view S = at == std::string_view::npos ? T : T.substr(0, at);
          if (C && (!s.st.code || plain != *C)) closeCode();
          if (s.st.code && !C) {
            C = plain;
            add(frag{"", *C, 0.3 * C->size});
          }
          add(frag{std::string(S), s.st, width(S, s.st)});
          // The rest of the span has no white space, so the word is left open and the next span
          // can continue it.
          if (at == std::string_view::npos) break;
        }
        T.remove_prefix(after);
        if (!s.st.code) closeCode();
        finish();
        // White space at the start or after a break has no word to belong to and is dropped. In a
        // longer row the first one's style is kept.
        if (!out.empty() && !out.back().space && !out.back().brk) out.back().space = true, out.back().spaceSt = s.st;
      }
    }
    closeCode();
    finish();
    return out;
  }

  // --- wrapping ---

  struct wrapper {
    const layout& l;
    double maxW;
    std::vector<textLine> lines;
    textLine L;
    double x = 0;

    // Closes the current line, even an empty one, and starts the next at x = 0.
    void end() {
      L.w = x;
      lines.push_back(std::move(L));
      L = textLine{};
      x = 0;
    }
    void place(std::string text, const style& st, double w) {
      L.frags.push_back({std::move(text), st, w, x});
      x += w;
    }
    // Lays out a fragment of a word too wide for the line, breaking between pictures or between
    // characters wherever the width runs out.
    void split(const frag& f) {
      if (f.text.empty()) return place("", f.st, f.w);
      if (f.st.emoji) {
        const emojiSet* e = emojis();
        if (!e) return place(f.text, f.st, f.w);
        for (auto& p : e->pieces(f.text, [](char32_t) { return false; })) {
          double pw = l.width(p.text, f.st);
          // x > 0 keeps a picture wider than the whole line from making empty lines: it is placed
          // and sticks out.
          if (x + pw > maxW && x > 0) end();
          place(std::move(p.text), f.st, pw);
        }
        return;
      }
      const face& fa = l.fc(f.st.face);
      std::string chunk;
      chunk.reserve(32);
      double s = 0;
      char32_t last = 0;
      for (std::size_t i = 0; i < f.text.size();) {
        char32_t r = nextRune(f.text, i);
        double a = fa.advance(r) * f.st.size + f.st.tracking;
        if (!chunk.empty()) a += fa.kerning(f.st.size, last, r);
        // x is what the line already holds and s what the chunk adds. With a width of 20 and
        // advances of 6, three characters make 18, and the fourth would make 24, so it starts a
        // new line. The second condition puts at least one character on each line.
        if (s + x + a > maxW && (x > 0 || !chunk.empty())) {
          if (!chunk.empty()) {
            // Measured before the call, because place() takes the string over by move.
            double cw = l.width(chunk, f.st);
            place(std::move(chunk), f.st, cw);
            chunk.clear();
          }
          end();
          s = 0;
          // The character now begins a line, so the kerning with its predecessor is left out.
          a = fa.advance(r) * f.st.size + f.st.tracking;
        }
        appendRune(chunk, r);
        s += a;
        last = r;
      }
      if (!chunk.empty()) {
        double cw = l.width(chunk, f.st);
        place(std::move(chunk), f.st, cw);
      }
    }
  };

  std::vector<textLine> wrap(const std::vector<word>& ws, double maxW) const {
    // Greedy wrapping: each word goes on the current line if it fits. P is the word before it on
    // the same line, or null after a forced break, and decides whether a space goes between them.
    wrapper w{*this, maxW};
    const word* P = nullptr;
    for (const word& wd : ws) {
      if (wd.bareBrk) {
        w.end();
        P = nullptr;
        continue;
      }
      double sp = 0;
      // The space has the style in which it was written, which may differ from both words, for
      // example inside a link.
      if (P && P->space && !w.L.frags.empty()) sp = fc(P->spaceSt.face).advance(U' ') * P->spaceSt.size;
      // A word that doesn't fit moves to a new line, and the space before it is dropped with sp.
      if (!w.L.frags.empty() && sp + w.x + wd.w > maxW) {
        w.end();
        sp = 0;
      }
      if (sp > 0) w.place(" ", P->spaceSt, sp);
      if (wd.w <= maxW - w.x) {
        for (const frag& f : wd.frags) w.place(f.text, f.st, f.w);
      } else {
        // Reached when the word is wider than the room left, which after the step above means it
        // is too wide even at the start of a line.
        for (const frag& f : wd.frags) w.split(f);
      }
      if (wd.brk) {
        w.end();
        P = nullptr;
      } else {
        P = &wd;
      }
    }
    // A forced break has already closed its line, so a break at the very end adds no empty one.
    if (!w.L.frags.empty()) w.end();
    return std::move(w.lines);
  }

  // --- line and marker operations ---

  double baseline(const style& st, double lineH) const {
    // Centres the text's height in the line. At 11 points, a line of 18.7, an ascent of 0.9 and a
    // descent of 0.3, the baseline is 2.75 + 9.9 = 12.65 below the line's top.
    const face& f = fc(st.face);
    return 0.5 * (lineH - (f.ascent + f.descent) * st.size) + f.ascent * st.size;
  }

  template <class Same, class On, class Emit>
  static void runs(const std::vector<placed>& fr, Same same, On on, Emit emit) {
    // Calls emit once for each stretch of neighbours that same() finds equal to the first of them,
    // if on() holds for it. Spaces at the end of a stretch aren't counted in its length, and a
    // stretch of a single space is skipped, so underlines and boxes don't run on past the last
    // word.
    std::size_t i = 0;
    while (i < fr.size()) {
      std::size_t j = i + 1;
      while (j < fr.size() && same(fr[i], fr[j])) j++;
      std::size_t last = j - 1;
      while (last > i && fr[last].text == " ") last--;
      if (on(fr[i]) && !(last == i && fr[i].text == " ")) emit(fr[i], (fr[last].x + fr[last].w) - fr[i].x);
      i = j;
    }
  }

  std::vector<op> lineOps(const std::vector<placed>& fr, int align, double lineW, double lineH, const blockCtx& c,
                          const style& st) const {
    // The order of the steps is the order of painting: highlights and code boxes go under the
    // text, then strikes, underlines and link areas follow. x is already the final position, while
    // y counts from the line's top.
    std::vector<op> out;
    double S = st.size, base = baseline(st, lineH);
    double x0 = align == 1 ? c.x + 0.5 * (c.w - lineW) : c.x;
    runs(fr, [](const placed& a, const placed& b) { return a.st.mark == b.st.mark; },
         [](const placed& a) { return a.st.mark; },
         [&](const placed& f, double ext) {
           out.push_back(op{.kind = opRect, .x = x0 + f.x - 0.1 * S, .y = base - 0.95 * S, .w = ext + 0.2 * S,
                            .h = 1.25 * S, .fill = colors::highlight, .radius = 2});
         });
    runs(fr, [](const placed& a, const placed& b) { return a.st.code == b.st.code; },
         [](const placed& a) { return a.st.code; },
         [&](const placed& f, double ext) {
           // The box follows the code's own smaller size, not the paragraph's.
           double F = f.st.size;
           out.push_back(op{.kind = opRect, .x = x0 + f.x, .y = base - F, .w = ext, .h = 1.4 * F,
                            .fill = colors::codeFill, .stroke = colors::codeBorder, .strokeW = 0.6, .radius = 3});
         });
    // The place in out of the operation that the next fragment may join. It is an index because
    // push_back can move the elements.
    std::optional<std::size_t> rem;
    std::size_t textStart = out.size();
    for (const placed& f : fr) {
      if (f.text.empty()) {
        rem.reset();
        continue;
      }
      // Joining is right only where the text drawn as one string has the same width as its parts.
      // That holds without tracking and below 14 points, where face::kerning gives 0; larger text
      // keeps one operation per fragment at its measured x.
      if (rem && out[*rem].st == f.st && f.st.tracking == 0 && f.st.size < 14) {
        out[*rem].text += f.text;
        continue;
      }
      if (!onlyWhiteSpace(f.text)) {
        out.push_back(op{.kind = f.st.emoji ? opEmoji : opText, .x = x0 + f.x, .y = base - f.st.rise, .text = f.text,
                         .st = f.st});
        rem = out.size() - 1;
      } else {
        rem.reset();
      }
    }
    // Joining can leave the space between words at the end of an operation when the next fragment
    // has another style.
    for (std::size_t i = textStart; i < out.size(); i++)
      if (out[i].kind == opText)
        while (!out[i].text.empty() && out[i].text.back() == ' ') out[i].text.pop_back();
    // A change of colour also ends the stretch, so each line is drawn in the colour of its own
    // text. The thickness and height come from the paragraph's size S, which keeps the line level
    // across smaller text.
    runs(fr, [](const placed& a, const placed& b) { return a.st.strike == b.st.strike && a.st.color == b.st.color; },
         [](const placed& a) { return a.st.strike; },
         [&](const placed& f, double ext) {
           out.push_back(op{.kind = opRect, .x = x0 + f.x, .y = base - 0.3 * S, .w = ext, .h = 0.06 * S,
                            .fill = f.st.color});
         });
    runs(fr,
         [](const placed& a, const placed& b) { return a.st.underline == b.st.underline && a.st.color == b.st.color; },
         [](const placed& a) { return a.st.underline; },
         [&](const placed& f, double ext) {
           out.push_back(op{.kind = opRect, .x = x0 + f.x, .y = base + 0.14 * S, .w = ext, .h = 0.06 * S,
                            .fill = f.st.color});
         });
    // Words under the same address share one area per line, with the spaces between them included.
    runs(fr, [](const placed& a, const placed& b) { return a.st.link == b.st.link; },
         [](const placed& a) { return !a.st.link.empty(); },
         [&](const placed& f, double ext) {
           // The address is copied before the operation is made, so that
           // making it throws nothing: GCC 12 otherwise takes the unwinding
           // of its members for a use of a member it has not made.
           std::string uri = f.st.link;
           out.push_back(op{.kind = opLink, .x = x0 + f.x, .y = base - S, .w = ext, .h = 1.3 * S, .uri = std::move(uri)});
         });
    return out;
  }

  std::vector<op> markerOps(const marker& m, double lineH, const blockCtx& c, const style& st) const {
    // Markers stand to the left of c.x, in the indent that list() has taken off the column, and
    // share the first line's baseline.
    double S = st.size, base = baseline(st, lineH);
    switch (m.kind) {
      case markerDisc:
        return {op{.kind = opDisc, .x = c.x - 0.85 * S, .y = base - 0.33 * S, .w = 0.34 * S, .fill = st.color}};
      case markerCircle:
        return {op{.kind = opDisc, .x = c.x - 0.85 * S, .y = base - 0.33 * S, .w = 0.34 * S, .stroke = st.color,
                   .strokeW = 0.07 * S}};
      case markerNumber: {
        // Numbers are set flush right, ending 0.4 times the size before the text, so the dots of
        // "9." and "10." line up.
        double w = fc(st.face).width(m.text, S);
        return {op{.kind = opText, .x = c.x - 0.4 * S - w, .y = base, .text = m.text,
                   .st = style{.face = st.face, .size = S, .color = colors::text}}};
      }
      default: {
        // At 11 points the box starts 17.875 left of the text and ends 6.325 left of it, which
        // fits the indent of 1.75 times the size that list() uses for task lists.
        op box{.kind = opRect, .x = c.x - 1.75 * S + 0.125 * S, .y = 0.25 * lineH - 0.1 * S, .w = 1.05 * S,
               .h = 1.05 * S, .strokeW = 1.1, .radius = 2.5};
        if (m.checked) {
          box.fill = box.stroke = colors::text;
          return {box, op{.kind = opTick, .x = box.x, .y = box.y, .w = 1.05 * S}};
        }
        box.fill = colors::white, box.stroke = colors::border;
        return {box};
      }
    }
  }

  // --- blocks ---

  bool lastKeep() const { return !items.empty() && items.back().keep; }
  // The gap takes over keep from the item before it. Without that, the gap after a heading would
  // break the chain that ties the heading to the next block.
  void gapItem(double h, const blockCtx& c) { items.push_back(item{.h = h, .gap = true, .keep = lastKeep(), .groups = c.groups}); }
  void paragraphGap(const blockCtx& c) {
    if (!c.tight) gapItem(px(16), c);
  }
  // Unlike a gap, padding isn't dropped at the edge of a page, and it carries the groups so that
  // their boxes cover it.
  void pad(double h, bool keep, const std::vector<const group*>& groups) {
    items.push_back(item{.h = h, .keep = keep, .groups = groups});
  }

  void lines(const std::vector<span>& spans, bool keep, int align, double lead, const blockCtx& c, const style& st) {
    auto ls = wrap(words(spans), c.w);
    // Content without words still gets one empty line, which gives it height and a place for a
    // list marker.
    if (ls.empty()) ls.emplace_back();
    double lh = lead * st.size;
    std::size_t n = ls.size();
    for (std::size_t i = 0; i < n; i++) {
      item it{.h = lh, .keep = keep || (i == 0 && n > 1) || (n > 2 && i == n - 2), .groups = c.groups};
      it.ops = lineOps(ls[i].frags, align, ls[i].w, lh, c, st);
      // The first line made inside a list item takes the marker, however deep the block that made
      // it.
      if (c.mk && !c.mk->done) {
        auto m = markerOps(*c.mk, lh, c, st);
        it.ops.insert(it.ops.end(), m.begin(), m.end());
        c.mk->done = true;
      }
      items.push_back(std::move(it));
    }
  }

  void paragraphSpans(const std::vector<span>& spans, bool keep, int align, double lead, const blockCtx& c,
                      const style& st) {
    // An image inside a paragraph cuts it in two: the text before it, the figure, then the text
    // after it.
    std::vector<span> run;
    for (const span& s : spans) {
      if (s.img) {
        if (!run.empty()) lines(run, keep, align, lead, c, st);
        run.clear();
        figure(s.img, c);
        continue;
      }
      run.push_back(s);
    }
    // A paragraph without any spans still makes its empty line, but one made of images alone adds
    // none after them.
    if (spans.empty() || !run.empty()) lines(run, keep, align, lead, c, st);
  }

  void paragraph(const std::vector<const Node*>& nodes, bool keep, double lead, const blockCtx& c, const style& st,
                 int align = 0) {
    std::vector<span> spans;
    for (const Node* n : nodes) inlineNode(n, spans, st);
    paragraphSpans(spans, keep, align, lead, c, st);
  }
  void textParagraph(std::string text, bool keep, double lead, const blockCtx& c, const style& st, int align = 0) {
    // The node lives for this call only, which is enough because spans hold copies of a text
    // node's characters.
    Node t;
    t.Type = NodeType::Text;
    t.Data = std::move(text);
    paragraph({&t}, keep, lead, c, st, align);
  }
  static std::vector<const Node*> children(const Node* n) {
    std::vector<const Node*> out;
    for (const Node* c = n->FirstChild; c; c = c->NextSibling) out.push_back(c);
    return out;
  }

  void blocks(const Node* n, const blockCtx& c) {
    // Inline children are collected until a block element comes, then laid out as one paragraph,
    // so loose text between blocks works without a p around it.
    std::vector<const Node*> run;
    auto flush = [&] {
      bool any = false;
      for (const Node* r : run)
        if (r->Type != NodeType::Text || !onlyWhiteSpace(r->Data)) any = true;
      // White space between two block elements makes no paragraph and no gap.
      if (any) {
        paragraph(run, false, c.lead, c, c.st);
        paragraphGap(c);
      }
      run.clear();
    };
    for (const Node* ch = n->FirstChild; ch; ch = ch->NextSibling) {
      if (ch->IsElement() && blockElement(ch->Data)) {
        flush();
        block(ch, c);
      } else {
        run.push_back(ch);
      }
    }
    flush();
  }

  void block(const Node* el, const blockCtx& c) {
    const std::string& name = el->Data;
    // This block can't carry the marker on a first line of its own, so an empty line holds it. The
    // line is kept with the next so that the marker doesn't end a page alone.
    if (c.mk && !c.mk->done && !paragraphLike(name)) paragraph({}, true, c.lead, c, c.st);
    double em = c.st.size;
    if (name == "p" || name == "address" || name == "figcaption") {
      paragraph(children(el), false, c.lead, c, c.st);
      paragraphGap(c);
    } else if (name == "dt") {
      style st = c.st;
      if (st.face == faceBody || st.face == faceTitle) st.face = faceBold;
      paragraph(children(el), false, c.lead, c, st);
      paragraphGap(c);
    } else if (name == "dd") {
      blockCtx in = c;
      // The indent comes off the width too, so the right edge stays where it was.
      in.x += 1.5 * em, in.w -= 1.5 * em;
      paragraph(children(el), false, c.lead, in, c.st);
      paragraphGap(c);
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      heading(el, c);
    } else if (name == "ul" || name == "ol") {
      list(el, c);
      // A nested list adds no gap, as its items belong to the rhythm of the outer list.
      if (c.depth == 0) paragraphGap(c);
    } else if (name == "li") {
      blocks(el, c);
    } else if (name == "hr") {
      // A rule one fifth of the column wide: 91.86 points at full width.
      items.push_back(item{.h = px(8) + 0.75,
                           .ops = {op{.kind = opRect, .x = c.x, .y = px(8), .w = 0.2 * c.w, .h = 0.75,
                                      .fill = colors::border}},
                           .groups = c.groups});
      paragraphGap(c);
    } else if (name == "div" && hasClass(el, "image-gallery")) {
      gallery(el, c);
      paragraphGap(c);
    } else if (name == "div" && !notebody::CalloutKind(el).empty()) {
      callout(el, notebody::CalloutKind(el), c);
    } else if (name == "div" || name == "figure" || name == "dl") {
      // Must come after the gallery and callout tests, since those are divs as well.
      blocks(el, c);
    } else if (name == "pre") {
      code(el, c);
    } else if (name == "blockquote") {
      quote(el, c);
    } else if (name == "velmo-image") {
      figure(el, c);
      paragraphGap(c);
    }
  }

  void heading(const Node* el, const blockCtx& c) {
    // Applies to h4, h5 and h6; the switch replaces it for the larger levels. The leading is line
    // height over size: h1 has 24 pixels times 1.333, which is 32.
    double size = px(16), leading = 1.5;
    switch (el->Data[1]) {
      case '1': size = px(24), leading = 1.3333333333333333; break;
      case '2': size = px(20), leading = 1.4; break;
      case '3': size = px(18), leading = 1.5555555555555556; break;
    }
    style st = c.st;
    st.face = faceBold, st.size = size;
    // Comes on top of the gap that the block before has left. A heading that opens the body gets
    // none.
    if (!items.empty()) gapItem(px(8), c);
    // All lines are kept with what follows, so a heading doesn't end a page while its block starts
    // the next.
    paragraph(children(el), true, leading, c, st);
    paragraphGap(c);
  }

  void list(const Node* el, const blockCtx& c) {
    // A single task item gives the whole list the wider indent, so that all its texts line up.
    bool task = false;
    for (const Node* ch = el->FirstChild; ch; ch = ch->NextSibling)
      if (ch->Is("li") && ch->Get("aria-checked")) task = true;
    double indent = (task ? 1.75 : 1.5) * c.st.size;
    // Lists nested deeper than the column allows keep the last indent that
    // leaves a quarter of the page's width, so their text stays readable
    // and on the page.
    if (c.w - indent < kContentW / 4) indent = 0;
    std::int64_t counter = integer(el->Get("start")).value_or(1);
    bool ordered = el->Data == "ol";
    for (const Node* li = el->FirstChild; li; li = li->NextSibling) {
      if (!li->Is("li")) continue;
      blockCtx ic = c;
      ic.x += indent, ic.w -= indent, ic.tight = true, ic.depth = c.depth + 1;
      marker m{.kind = c.depth == 0 ? markerDisc : markerCircle};
      if (ordered) {
        // A value on an item restarts the count, and the items after it go on from there.
        if (auto v = integer(li->Get("value"))) counter = *v;
        m.kind = markerNumber;
        m.text = std::to_string(counter) + ".";
        // Added as unsigned, because a start or value at the top of the 64-bit range would
        // overflow a signed sum.
        counter = std::int64_t(std::uint64_t(counter) + 1);
      }
      if (const std::string* checked = li->Get("aria-checked")) {
        m.kind = markerTask;
        m.checked = *checked == "true";
        // Set on the item's context, so nested lists inside a finished task are muted and struck
        // through too.
        if (m.checked) ic.st.color = colors::muted, ic.st.strike = true;
      }
      // m lives for this turn of the loop, and the contexts that point to it are done with by its
      // end.
      ic.mk = &m;
      blocks(li, ic);
      // An item that has made no line to carry its marker, such as an empty one, gets an empty
      // line for it.
      if (!m.done) paragraph({}, false, ic.lead, ic, ic.st);
    }
  }

  // Called before a box's closing padding, which would otherwise have the last paragraph's gap
  // added to it.
  void dropTrailingGap() {
    if (!items.empty() && items.back().gap) items.pop_back();
  }

  void quote(const Node* el, const blockCtx& c) {
    double em = c.st.size;
    // The bar has no height here: pageOps() stretches it over the items that carry it.
    const group* bar = newGroup(group{.x = c.x, .w = 0.25 * em, .fill = colors::rule});
    blockCtx in = c;
    in.x += 1.5 * em, in.w -= 1.5 * em, in.st.oblique = true;
    in.groups.push_back(bar);
    double p = 0.25 * c.lead * em;
    // Kept with the next item, so the opening padding doesn't stand alone at the foot of a page.
    // At 11 points and a lead of 1.7 it is 4.675 high.
    pad(p, true, in.groups);
    blocks(el, in);
    dropTrailingGap();
    pad(p, false, in.groups);
    // Uses the outer context, so the gap lies outside the bar.
    paragraphGap(c);
  }

  void callout(const Node* el, std::string_view kind, const blockCtx& c) {
    bool warning = kind == "warning";
    rgb fill = warning ? rgb{0xFF, 0xFB, 0xEB} : rgb{0xEF, 0xF6, 0xFF};
    rgb stroke = warning ? rgb{0xFE, 0xE6, 0x85} : rgb{0xBE, 0xDB, 0xFF};
    rgb text = warning ? rgb{0x97, 0x3C, 0x00} : rgb{0x14, 0x47, 0xE6};
    double em = c.st.size;
    const group* box =
        newGroup(group{.x = c.x, .w = c.w, .fill = fill, .stroke = stroke, .strokeW = 0.6, .radius = px(8)});
    blockCtx in = c;
    // Both sides are inset by one em. Clearing mk leaves a list marker that is still waiting to a
    // line outside the box.
    in.x += em, in.w -= 2 * em, in.mk = nullptr;
    in.groups.push_back(box);
    pad(0.6 * em, true, in.groups);
    textParagraph(warning ? "WARNING" : "NOTE", true, 1.7, in,
                  style{.face = faceUI, .size = 0.62 * em, .color = text, .tracking = 0.0496 * em});
    blocks(el, in);
    dropTrailingGap();
    pad(0.6 * em, false, in.groups);
    paragraphGap(c);
  }

  void code(const Node* el, const blockCtx& c) {
    // Code is set at 0.76 times the size around it: 8.36 points for 11, with an inset of 11.7.
    double cs = 0.76 * c.st.size, inset = 1.4 * cs;
    const group* box = newGroup(group{.x = c.x, .w = c.w, .fill = colors::codeFill, .stroke = colors::codeBorder,
                                      .strokeW = 0.6, .radius = px(12)});
    blockCtx in = c;
    in.x += inset, in.w -= 2 * inset, in.mk = nullptr;
    in.groups.push_back(box);
    style st{.face = faceMono, .size = cs, .color = colors::codeText};
    pad(1.1 * cs, true, in.groups);
    const std::string* lang = el->Get("data-language");
    if (lang && !lang->empty() && *lang != "plain") {
      textParagraph(upper(*lang), true, 1.7, in,
                    style{.face = faceUI, .size = 0.75 * cs, .color = colors::codeLabel, .tracking = 0.06 * cs});
      pad(0.6 * cs, true, in.groups);
    }
    std::string text;
    for (char ch : withoutSelectors(textOf(el))) {
      // A tab is two spaces wherever it stands. Going byte by byte is fine, as no byte of a longer
      // UTF-8 sequence equals a tab.
      if (ch == '\t') text += "  ";
      else text += ch;
    }
    // One newline at the end closes the last line and doesn't start another; further ones show as
    // empty lines.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t pos = 0;
    // Runs at least once, so an empty block still shows one blank line.
    while (true) {
      std::size_t nl = text.find('\n', pos);
      preLine(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos), 1.7, in,
              st);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    pad(1.1 * cs, false, in.groups);
    paragraphGap(c);
  }

  // Wraps one source line without collapsing its white space. A run always takes at least one
  // character, so the loop moves on even in a very narrow column.
  void preLine(std::string_view text, double lead, const blockCtx& c, const style& st) {
    const face& f = fc(st.face);
    double lh = lead * st.size;
    std::vector<std::string> visual;
    std::string run;
    double runW = 0;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t at = i;
      char32_t r = nextRune(text, i);
      double a = f.advance(r) * st.size;
      if (!run.empty() && runW + a > c.w) {
        std::size_t firstSolid = run.find_first_not_of(' ');
        std::size_t sp = run.rfind(' ');
        // Breaks after the last space, but only if it comes after some text. The indent at the
        // start is no place to break: "    foo bar" can break after "foo ", while "    foobar" is
        // cut at the character that doesn't fit.
        if (firstSolid != std::string::npos && sp != std::string::npos && sp > firstSolid) {
          visual.push_back(run.substr(0, sp + 1));
          run.erase(0, sp + 1);
          runW = f.width(run, st.size);
        } else {
          visual.push_back(std::move(run));
          run.clear();
          runW = 0;
        }
      }
      // Appends the source bytes, not the decoded character.
      run.append(text.substr(at, i - at));
      runW += a;
    }
    visual.push_back(std::move(run));
    double base = (lh - (f.ascent + f.descent) * st.size) / 2 + f.ascent * st.size;
    for (auto& v : visual) {
      item it{.h = lh, .groups = c.groups};
      // A blank line keeps its height but draws nothing. The test has to come before v is moved
      // into the operation.
      if (!onlyWhiteSpace(v)) it.ops.push_back(op{.kind = opText, .x = c.x, .y = base, .text = std::move(v), .st = st});
      items.push_back(std::move(it));
    }
  }

  static std::string signedID(const Node* el) {
    const std::string* id = el->Get("signed-id");
    return id ? *id : std::string();
  }
  const Image* imageOf(const Node* el) const {
    auto it = images.find(signedID(el));
    // The note's image map may lack the picture; the callers test for null and then leave the
    // image out.
    return it == images.end() ? nullptr : &it->second;
  }

  static std::pair<double, double> imageSize(const Image& img, double maxW, double maxH) {
    double nw = img.Width * kPx, nh = img.Height * kPx;
    if (nw <= 0 || nh <= 0) return {0, 0};
    // Shrinks and doesn't enlarge. A picture of 1600 by 800 pixels is 926.3 by 463.2 points; in a
    // column of 459.28 the factor is 0.4958, giving 459.28 by 229.64.
    double s = std::min({1.0, maxW / nw, maxH / nh});
    // Deep nesting can make the column's width negative, which would give a negative size.
    if (s < 0) s = 0;
    return {nw * s, nh * s};
  }

  void figure(const Node* el, const blockCtx& c) {
    const Image* img = imageOf(el);
    if (!img) return;
    auto [w, h] = imageSize(*img, c.w, px(512));
    const std::string* cap = el->Get("caption");
    std::string id = signedID(el);  // made first, as the link's address in lineOps
    // Kept with the next item only when there is a caption to stay with.
    items.push_back(item{.h = h,
                         .keep = cap && !cap->empty(),
                         .ops = {op{.kind = opImage, .x = c.x + (c.w - w) / 2, .y = 0, .w = w, .h = h,
                                    .img = std::move(id)}},
                         .groups = c.groups});
    caption(cap ? *cap : std::string(), c);
  }

  void caption(const std::string& text, const blockCtx& c) {
    if (onlyWhiteSpace(text)) return;
    pad(px(8), true, c.groups);
    textParagraph(text, false, 20.0 / 14.0, c, style{.face = faceUI, .size = px(14), .color = colors::muted}, 1);
  }

  void gallery(const Node* el, const blockCtx& c) {
    std::vector<const Node*> imgs;
    for (const Node* ch = el->FirstChild; ch; ch = ch->NextSibling)
      if (ch->IsElement() && ch->Data == "velmo-image" && imageOf(ch)) imgs.push_back(ch);
    if (imgs.empty()) return;
    // Two or four pictures stand in pairs; any other number goes in threes, so a single picture
    // takes one third of the width. At full width three columns are 150 points each.
    std::size_t cols = imgs.size() == 2 || imgs.size() == 4 ? 2 : 3;
    double C = (c.w - double(cols - 1) * px(8)) / double(cols);
    for (std::size_t r = 0; r * cols < imgs.size(); r++) {
      if (r > 0) gapItem(px(12), c);
      std::vector<op> imageOps;
      std::vector<std::vector<item>> caps;
      std::vector<double> heights;
      double rowH = 0, tallest = 0;
      for (std::size_t j = 0; j < cols && r * cols + j < imgs.size(); j++) {
        const Node* n = imgs[r * cols + j];
        const Image& img = *imageOf(n);
        double cx = c.x + double(j) * (C + px(8));
        // The picture is scaled to the column's width, up as well as down. If that makes it taller
        // than 512 pixels, the height is set to the limit and the width reduced in proportion.
        double w = C, h = img.Width > 0 ? img.Height * C / img.Width : 0;
        if (h > px(512)) w = px(512) * C / h, h = px(512);
        std::string id = signedID(n);  // made first, as the link's address in lineOps
        imageOps.push_back(op{.kind = opImage, .x = cx + (C - w) / 2, .y = 0, .w = w, .h = h, .img = std::move(id)});
        // The caption is laid out into a list of its own, so its height is known before the row is
        // built. Groups and the emoji count are shared with this layout.
        layout sub{faces, images, groupStore, emojiLeft, {}};
        const std::string* cap = n->Get("caption");
        sub.caption(cap ? *cap : std::string(), blockCtx{.x = cx, .w = C});
        double total = h;
        for (const item& it : sub.items) total += it.h;
        rowH = std::max(rowH, total);
        tallest = std::max(tallest, h);
        heights.push_back(h);
        caps.push_back(std::move(sub.items));
      }
      // A row that fits on a page becomes one item, so that no page break can part a picture from
      // its caption.
      if (rowH <= kBodyH) {
        item row{.h = rowH, .ops = imageOps, .groups = c.groups};
        for (std::size_t j = 0; j < caps.size(); j++) {
          double dy = heights[j];
          for (const item& it : caps[j]) {
            for (op o : it.ops) {
              // The caption's positions count from its own line, so they are moved below the
              // picture and the lines before them.
              o.y += dy;
              row.ops.push_back(std::move(o));
            }
            dy += it.h;
          }
        }
        items.push_back(std::move(row));
        continue;
      }
      items.push_back(item{.h = tallest, .keep = true, .ops = imageOps, .groups = c.groups});
      // The row is taller than a page, so the captions must be able to break. Line k of every
      // caption goes into one item, as high as the highest of them, until no caption has a line k.
      for (std::size_t k = 0;; k++) {
        item merged{.groups = c.groups};
        bool any = false;
        for (const auto& cell : caps) {
          if (k >= cell.size()) continue;
          any = true;
          merged.ops.insert(merged.ops.end(), cell[k].ops.begin(), cell[k].ops.end());
          merged.h = std::max(merged.h, cell[k].h);
          merged.keep = merged.keep || cell[k].keep;
        }
        if (!any) break;
        items.push_back(std::move(merged));
      }
    }
  }

  // --- the title band ---

  std::pair<std::vector<op>, double> bandAt(const Note& n, double titleSize) {
    blockCtx c{.x = 0, .w = kContentW};
    if (!n.Meta.empty()) {
      textParagraph(n.Meta, true, 10.0 / 7.0, c, style{.face = faceUI, .size = px(14), .color = colors::bandMeta});
      if (!n.Title.empty()) items.push_back(item{.h = 6});
    }
    if (!n.Title.empty())
      textParagraph(n.Title, true, 1.1, c,
                    style{.face = faceTitle, .size = titleSize, .color = colors::white, .tracking = -0.025 * titleSize});
    std::vector<op> ops;
    // b is the height reached from the top of the page, while operations count from the content's
    // top, 64 points lower.
    double b = 92;
    for (item& it : items) {
      for (op& o : it.ops) {
        o.y += b - 64;
        ops.push_back(std::move(o));
      }
      b += it.h;
    }
    // The band and the body share this list. Clearing it keeps the band out of the body and lets
    // band() try again from nothing.
    items.clear();
    return {std::move(ops), n.Title.empty() ? 28 + b : 44 + b};
  }

  std::pair<std::vector<op>, double> band(const Note& n) {
    int saved = emojiLeft ? *emojiLeft : 0;
    std::pair<std::vector<op>, double> got;
    for (double size : {32.0, 28.0, 24.0, 20.0, 16.0}) {
      // Each try uses up emoji from the count, so it is set back first; otherwise the discarded
      // tries would leave fewer pictures for the body.
      if (emojiLeft) *emojiLeft = saved;
      got = bandAt(n, size);
      // Stops at the largest title that keeps the band within 340 points. If none does, the result
      // for 16 points stands.
      if (got.second <= 340) break;
    }
    return got;
  }
};

std::vector<op> mark(double x, double y, double size) {
  // The shapes are given on a grid 72 units high; at size 16 a unit is 0.222 points. Order
  // matters: the sheet is drawn over the left part of the three tabs, and the bars over the sheet.
  double c = size / 72;
  auto r = [](double x, double y, double w, double h, double radius, rgb fill) {
    return op{.kind = opRect, .x = x, .y = y, .w = w, .h = h, .fill = fill, .radius = radius};
  };
  std::vector<op> out{r(x + 48 * c, y + 6 * c, 24 * c, 14 * c, 4.5 * c, colors::markTab),
                      r(x + 48 * c, y + 24 * c, 24 * c, 14 * c, 4.5 * c, blend(colors::paper, colors::bandFill, 0.55)),
                      r(x + 48 * c, y + 42 * c, 24 * c, 14 * c, 4.5 * c, blend(colors::paper, colors::bandFill, 0.35)),
                      r(x, y, 58 * c, 72 * c, 8 * c, colors::paper)};
  const double bars[] = {25, 36, 30, 22};
  for (int k = 0; k < 4; k++)
    out.push_back(r(x + 10 * c, y + (18 + 10 * k) * c, bars[k] * c, 4.5 * c, 2.25 * c, colors::bandFill));
  return out;
}

}  // namespace

laidOut lay(const Faces& f, const Note& n) {
  laidOut out;
  // One allowance of emoji pictures for the whole note; the band draws on it before the body does.
  int left = 1000;
  layout l{f, n.Images, out.groups, &left, {}};
  auto [ops, h] = l.band(n);
  out.band = std::move(ops);
  out.bandH = h;
  // A note without a body still gets its band.
  if (n.Body)
    l.blocks(n.Body, blockCtx{.x = 0, .w = kContentW, .st = style{.face = faceBody, .size = 11, .color = colors::text},
                              .lead = 1.7});
  out.items = std::move(l.items);
  return out;
}

// first is where items begin on page one, below the band. The result points into items, which must
// stay unchanged as long as the pages are used.
std::vector<std::vector<pageItem>> paginate(const std::vector<item>& items, double first) {
  std::vector<std::vector<pageItem>> pages;
  std::vector<pageItem> cur;
  double y = first;
  for (const item& it : items) {
    // With 690 points used, a line of 18.7 reaches 708.7 and passes the 705.89 limit. An empty
    // page is left only if it is the first and begins lower than the others, as the next page then
    // offers more room.
    if (y + it.h > kBodyH && !it.gap && (!cur.empty() || (pages.empty() && y > 0))) {
      // Steps back over items that must stay with the next one, so that a heading moves along with
      // its paragraph.
      std::size_t j = cur.size();
      while (j > 0 && cur[j - 1].it->keep) j--;
      // Here everything on the page is chained to the new item. Moving it all helps only from a
      // shortened first page, and only if the chain fits on a full one; otherwise the chain is
      // broken just before the item.
      if (j == 0 && (!pages.empty() || first <= 0 || it.h + (y - first) > kBodyH)) j = cur.size();
      // Gaps at the foot of the page are dropped.
      std::size_t k = j;
      while (k > 0 && cur[k - 1].it->gap) k--;
      // Page one may be stored empty, with just its band; an empty later page is left out.
      if (!(k == 0 && !pages.empty())) pages.emplace_back(cur.begin(), cur.begin() + std::ptrdiff_t(k));
      std::vector<pageItem> next;
      y = 0;
      for (std::size_t i = j; i < cur.size(); i++) {
        // The moved items are placed again from the top, and a gap there would only push them
        // down.
        if (next.empty() && cur[i].it->gap) continue;
        next.push_back({cur[i].it, y});
        y += cur[i].it->h;
      }
      cur = std::move(next);
    }
    // A gap isn't worth a new page: it is dropped when it doesn't fit or would come first.
    if (it.gap && (y + it.h > kBodyH || cur.empty())) continue;
    // Anything else is placed even if it is taller than the page.
    cur.push_back({&it, y});
    y += it.h;
  }
  while (!cur.empty() && cur.back().it->gap) cur.pop_back();
  // There is at least one page, even for a note without items.
  if (!cur.empty() || pages.empty()) pages.push_back(std::move(cur));
  return pages;
}

std::string fit(const face& f, std::string_view text, double size, double max) {
  if (f.width(text, size) <= max) return std::string(text);
  // Prefix widths, so each candidate costs one addition.
  std::vector<std::size_t> ends;
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < text.size();) {
    runes.push_back(nextRune(text, i));
    ends.push_back(i);
  }
  if (runes.empty()) return {};
  // pre[k] is the width of the first k characters, kerning included.
  std::vector<double> pre(runes.size() + 1, 0);
  for (std::size_t k = 0; k < runes.size(); k++)
    pre[k + 1] = pre[k] + f.advance(runes[k]) * size + (k ? f.kerning(size, runes[k - 1], runes[k]) : 0);
  // The full text is known not to fit, so the search starts one character short and goes down. If
  // even one character with the ellipsis is too wide, the result is empty.
  for (std::size_t k = runes.size() - 1; k >= 1; k--) {
    std::size_t j = k;
    while (j > 0 && runes[j - 1] == U' ') j--;
    // Spaces before the cut are left out: "Meeting notes" cut after eight characters becomes
    // "Meeting…", with j = 7.
    double w = pre[j] + f.advance(U'\u2026') * size + (j ? f.kerning(size, runes[j - 1], U'\u2026') : 0);
    if (w <= max) return std::string(text.substr(0, j ? ends[j - 1] : 0)) + "\u2026";
  }
  return {};
}

std::vector<op> frame(const Faces& f, const Note& n, const std::vector<op>& band, double bandH, int p, int N) {
  const face& ui = *f[faceUI];
  std::string label = "Page " + std::to_string(p) + " of " + std::to_string(N);
  // The label's width is needed first: it sets the label flush right and limits the texts beside
  // it on later pages.
  double wl = ui.width(label, 7.5), lx = kContentW - wl;
  auto baseline = [&](double y0, double H, double s) {
    return y0 + (H - (ui.ascent + ui.descent) * s) / 2 + ui.ascent * s;
  };
  std::vector<op> out;
  // The first page shows the full band. p counts from 1.
  if (p == 1) {
    out.push_back(op{.kind = opRect, .x = -68, .y = -64, .w = kPageW, .h = bandH, .fill = colors::bandFill});
    auto m = mark(0, -30, 16);
    out.insert(out.end(), m.begin(), m.end());
    out.insert(out.end(), band.begin(), band.end());
    out.push_back(op{.kind = opText, .x = lx, .y = baseline(-30, 16, 7.5), .text = label,
                     .st = style{.face = faceUI, .size = 7.5, .color = colors::bandMeta}});
    out.push_back(op{.kind = opRect, .x = 0, .y = bandH - 68, .w = 44, .h = 8, .fill = colors::accent, .radius = 2});
    // Covers the accent bar from the band's lower edge down. The bar is 8 high and starts 4 above
    // that edge, so its upper half remains, with round corners at the top only.
    out.push_back(op{.kind = opRect, .x = -1, .y = bandH - 64, .w = 46, .h = 5, .fill = colors::white});
    return out;
  }
  out.push_back(op{.kind = opRect, .x = -68, .y = -64, .w = kPageW, .h = 30, .fill = colors::bandFill});
  double base = baseline(-64, 30, 7.5), x = 0;
  std::pair<const std::string*, style> texts[] = {
      {&n.Title, style{.face = faceBold, .size = 7.5, .color = colors::white}},
      {&n.Meta, style{.face = faceUI, .size = 7.5, .color = colors::headerText}}};
  for (auto& [text, st] : texts) {
    const face& fa = *f[std::size_t(st.face)];
    // The title comes first and the other text gets what is left. The 24 points keep both clear of
    // the page label.
    std::string t = fit(fa, withoutEmoji(fa, *text), 7.5, kContentW - wl - 24 - x);
    if (t.empty()) continue;
    double w = fa.width(t, 7.5);
    out.push_back(op{.kind = opText, .x = x, .y = base, .text = std::move(t), .st = st});
    x += w + 8;
  }
  out.push_back(op{.kind = opText, .x = lx, .y = base, .text = label,
                   .st = style{.face = faceUI, .size = 7.5, .color = colors::headerText}});
  return out;
}

std::vector<op> pageOps(std::vector<op> out, const std::vector<pageItem>& items) {
  struct extent {
    const group* g;
    double top, bottom;
  };
  // Boxes are kept in the order in which their groups first appear. An item lists its outer groups
  // before the inner ones, so an inner box is painted over the one around it. Heights come from
  // this page's items alone, so a group that crosses a page break gets a box on each page.
  std::vector<extent> boxes;
  for (const pageItem& pi : items)
    for (const group* g : pi.it->groups) {
      auto it = std::find_if(boxes.begin(), boxes.end(), [g](const extent& e) { return e.g == g; });
      if (it == boxes.end()) boxes.push_back({g, pi.y, pi.y + pi.it->h});
      else it->bottom = pi.y + pi.it->h;
    }
  for (const extent& e : boxes)
    out.push_back(op{.kind = opRect, .x = e.g->x, .y = e.top, .w = e.g->w, .h = e.bottom - e.top, .fill = e.g->fill,
                     .stroke = e.g->stroke, .strokeW = e.g->strokeW, .radius = e.g->radius});
  for (const pageItem& pi : items)
    for (op o : pi.it->ops) {
      // Works on a copy, as the items are shared and stay relative to their own top.
      o.y += pi.y;
      out.push_back(std::move(o));
    }
  return out;
}

}  // namespace velmo::notepdf
