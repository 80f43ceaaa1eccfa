/*
 * Converts Markdown to HTML with md4c in two passes. Recorder's callbacks turn the parse into a
 * flat list of events, and Renderer walks that list to write the tags, because a list's start tag
 * depends on items that come later. Attribute text is escaped while recording and body text while
 * rendering. Input over the size limit, or input md4c fails on, goes through Text instead, which
 * shows it as escaped paragraphs.
 */
#include "markdown/markdown.hpp"

#include <md4c.h>

#include <string>
#include <vector>

#include "base/html.hpp"

namespace velmo::markdown {
namespace {

// Raw HTML is not switched off in the parser, so it arrives as HTML blocks and HTML text, which
// Renderer passes through appendLiteral. Indented lines do not start code blocks.
constexpr unsigned kFlags = MD_FLAG_NOINDENTEDCODEBLOCKS | MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH |
                            MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_TASKLISTS;

// Raw markup is shown as text.
void appendLiteral(std::string& out, std::string_view s) { AppendHTMLEscaped(out, s); }

// The single quote is left alone, so attributes built from this text must be written in double
// quotes, as Renderer does.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// The percent sign is in the set so that an address already holding "%20" is not encoded a second
// time.
bool urlSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a space becomes "%20" and a two-byte UTF-8 letter becomes two escapes.
// The ampersand and the single quote are legal in URLs but get HTML entities, and must be tested
// before urlSafe, which accepts both.
void appendURL(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (char ch : s) {
    // Unsigned, so that bytes above 127 give a table index from 0 to 15 in the shift below.
    auto c = static_cast<unsigned char>(ch);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#39;";
    } else if (urlSafe(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// An attribute's text as md4c splits it; entities are kept as written, for
// the HTML reader to decode.
std::string attributeText(const MD_ATTRIBUTE& a, bool url) {
  std::string out;
  // md4c closes the offsets with an entry equal to the size. That ends the loop and makes reading
  // entry i + 1 valid for the last piece.
  for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
    std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY: out += piece; break;
      // A NUL becomes the replacement character U+FFFD, as percent escapes in a URL and as its
      // UTF-8 bytes in text.
      case MD_TEXT_NULLCHAR: out += url ? "%EF%BF%BD" : "\xEF\xBF\xBD"; break;
      default:
        if (url) {
          appendURL(out, piece);
        } else {
          appendEscaped(out, piece);
        }
    }
  }
  return out;
}

// The parse is recorded first, so that a list can be told a checklist
// (all its items begin with a box) before its start tag is written.
struct Event {
  enum Kind : unsigned char { EnterBlock, LeaveBlock, EnterSpan, LeaveSpan, Text } kind;
  // The three enumerations share the same small numbers, so a type has no meaning until kind has
  // been checked.
  int type;            // MD_BLOCKTYPE, MD_SPANTYPE or MD_TEXTTYPE
  std::string text;    // text; href of a link or image; language of code
  std::string title;   // link and image titles
  unsigned number = 0; // heading level, list start
  bool task = false;   // a list item that begins with a box
  bool checked = false;
  char mark = 0;       // a list's marker
};

// md4c takes plain function pointers, so the callbacks are static and find their object through
// the user data pointer. They copy what they need, as the parsed buffer is gone once parse
// returns, before rendering starts. Returning 0 lets the parse go on; another value would abort
// it.
struct Recorder {
  std::vector<Event> events;

  static int enterBlock(MD_BLOCKTYPE type, void* detail, void* self) {
    Event e{Event::EnterBlock, type, {}, {}};
    switch (type) {
      case MD_BLOCK_H: e.number = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level; break;
      case MD_BLOCK_OL: {
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        e.number = d->start;
        e.mark = d->mark_delimiter;
        break;
      }
      case MD_BLOCK_UL: e.mark = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->mark; break;
      case MD_BLOCK_LI: {
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        e.task = d->is_task != 0;
        e.checked = d->is_task && (d->task_mark == 'x' || d->task_mark == 'X');
        break;
      }
      case MD_BLOCK_CODE: {
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        // Escaped here, so Renderer can put it straight into the class attribute; link and image
        // addresses and titles are handled the same way.
        e.text = attributeText(d->lang, false);
        break;
      }
      default: break;
    }
    static_cast<Recorder*>(self)->events.push_back(std::move(e));
    return 0;
  }
  static int leaveBlock(MD_BLOCKTYPE type, void*, void* self) {
    static_cast<Recorder*>(self)->events.push_back({Event::LeaveBlock, type, {}, {}});
    return 0;
  }
  static int enterSpan(MD_SPANTYPE type, void* detail, void* self) {
    Event e{Event::EnterSpan, type, {}, {}};
    if (type == MD_SPAN_A) {
      auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
      e.text = attributeText(d->href, true);
      e.title = attributeText(d->title, false);
    } else if (type == MD_SPAN_IMG) {
      auto* d = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
      e.text = attributeText(d->src, true);
      e.title = attributeText(d->title, false);
    }
    static_cast<Recorder*>(self)->events.push_back(std::move(e));
    return 0;
  }
  static int leaveSpan(MD_SPANTYPE type, void*, void* self) {
    static_cast<Recorder*>(self)->events.push_back({Event::LeaveSpan, type, {}, {}});
    return 0;
  }
  static int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    auto& events = static_cast<Recorder*>(self)->events;
    // Joins neighbouring runs of plain text into one event. Other types stay separate because
    // their type decides how they are escaped, and any block or span event in between ends the
    // run.
    if (type == MD_TEXT_NORMAL && !events.empty() && events.back().kind == Event::Text &&
        events.back().type == MD_TEXT_NORMAL) {
      events.back().text.append(text, size);
      return 0;
    }
    events.push_back({Event::Text, type, std::string(text, size), {}});
    return 0;
  }
};

// Good for one Render call, which moves the output away. It keeps a reference to the events, so
// they must outlive it.
class Renderer {
 public:
  explicit Renderer(std::vector<Event>& events) : events_(events) { markChecklists(); }

  std::string Render() {
    for (const Event& e : events_) {
      switch (e.kind) {
        case Event::EnterBlock: enterBlock(e); break;
        case Event::LeaveBlock: leaveBlock(e); break;
        case Event::EnterSpan: enterSpan(e); break;
        case Event::LeaveSpan: leaveSpan(e); break;
        case Event::Text: text(e); break;
      }
    }
    return std::move(out_);
  }

 private:
  // A bullet list is a checklist when it has items and each begins with a
  // box; the answer is kept on its enter event (task).
  void markChecklists() {
    struct Open {
      size_t at;
      bool all = true;
      int items = 0;
    };
    // A stack, so that an item counts toward the innermost open list. A checklist may thus hold a
    // plain nested list without losing its own mark.
    std::vector<Open> lists;
    for (size_t i = 0; i < events_.size(); ++i) {
      Event& e = events_[i];
      // Based on type alone, which a span or text event can match by number; each use below
      // therefore tests kind as well.
      bool list = e.type == MD_BLOCK_UL || e.type == MD_BLOCK_OL;
      if (e.kind == Event::EnterBlock && list) {
        lists.push_back({i});
      } else if (e.kind == Event::EnterBlock && e.type == MD_BLOCK_LI && !lists.empty()) {
        lists.back().all = lists.back().all && e.task;
        ++lists.back().items;
      } else if (e.kind == Event::LeaveBlock && list && !lists.empty()) {
        Open o = lists.back();
        lists.pop_back();
        Event& start = events_[o.at];
        // Ordered lists get false even when all their items have boxes; those boxes are written as
        // text.
        start.task = start.type == MD_BLOCK_UL && o.items > 0 && o.all;
      }
    }
  }

  // Writes the box held back by a list item just ahead of its first inline content. In a loose
  // list this places it inside the paragraph, after the p tag, rather than between li and p.
  void beforeInline() {
    if (pendingBox_.empty()) return;
    out_ += pendingBox_;
    pendingBox_.clear();
  }

  void enterBlock(const Event& e) {
    switch (e.type) {
      case MD_BLOCK_QUOTE: out_ += "<blockquote>\n"; break;
      case MD_BLOCK_UL:
        // One entry per open list, pushed for both kinds and popped on leaving, so the top entry
        // belongs to the list of the current item.
        checklists_.push_back(e.task);
        out_ += e.task ? "<ul class=\"checklist\">\n" : "<ul>\n";
        break;
      case MD_BLOCK_OL:
        checklists_.push_back(false);
        // A list starting at 3 gets start="3"; the attribute is left out for 1, the HTML default.
        out_ += e.number != 1 ? "<ol start=\"" + std::to_string(e.number) + "\">\n" : "<ol>\n";
        break;
      case MD_BLOCK_LI:
        if (!checklists_.empty() && checklists_.back()) {
          out_ += e.checked ? "<li role=\"checkbox\" aria-checked=\"true\">"
                            : "<li role=\"checkbox\" aria-checked=\"false\">";
        } else {
          out_ += "<li>";
          // Reached in lists with mixed items: a checked "a" beside a plain "b" shows as "[x] a"
          // in an ordinary list.
          if (e.task) pendingBox_ = e.checked ? "[x] " : "[ ] ";
        }
        break;
      case MD_BLOCK_HR: out_ += "<hr>\n"; break;
      case MD_BLOCK_H:
        // Leave events carry no level, so it is kept for the end tag. Headings do not nest, so one
        // value is enough.
        heading_ = e.number;
        out_ += "<h" + std::to_string(e.number) + ">";
        break;
      case MD_BLOCK_CODE:
        out_ += "<pre><code";
        if (!e.text.empty()) out_ += " class=\"language-" + e.text + "\"";
        out_ += ">";
        break;
      case MD_BLOCK_HTML: html_.clear(); inHTML_ = true; break;
      case MD_BLOCK_P: out_ += "<p>"; break;
      case MD_BLOCK_TABLE: out_ += "<table>\n"; break;
      case MD_BLOCK_THEAD: out_ += "<thead>\n"; break;
      case MD_BLOCK_TBODY: out_ += "<tbody>\n"; break;
      case MD_BLOCK_TR: out_ += "<tr>\n"; break;
      case MD_BLOCK_TH: out_ += "<th>"; break;
      case MD_BLOCK_TD: out_ += "<td>"; break;
      default: break;
    }
  }

  void leaveBlock(const Event& e) {
    switch (e.type) {
      case MD_BLOCK_QUOTE: out_ += "</blockquote>\n"; break;
      case MD_BLOCK_UL: checklists_.pop_back(); out_ += "</ul>\n"; break;
      case MD_BLOCK_OL: checklists_.pop_back(); out_ += "</ol>\n"; break;
      // An item without inline content has not used its box; clearing it keeps the box from
      // showing up in the next item.
      case MD_BLOCK_LI: pendingBox_.clear(); out_ += "</li>\n"; break;
      case MD_BLOCK_H: out_ += "</h" + std::to_string(heading_) + ">\n"; break;
      case MD_BLOCK_CODE: out_ += "</code></pre>\n"; break;
      case MD_BLOCK_HTML: htmlBlock(); break;
      case MD_BLOCK_P: out_ += "</p>\n"; break;
      case MD_BLOCK_TABLE: out_ += "</table>\n"; break;
      case MD_BLOCK_THEAD: out_ += "</thead>\n"; break;
      case MD_BLOCK_TBODY: out_ += "</tbody>\n"; break;
      case MD_BLOCK_TR: out_ += "</tr>\n"; break;
      case MD_BLOCK_TH: out_ += "</th>\n"; break;
      case MD_BLOCK_TD: out_ += "</td>\n"; break;
      default: break;
    }
  }

  // A raw HTML block shows as one paragraph of its lines, escaped.
  void htmlBlock() {
    // Text events collected the block into html_ unescaped. Trailing newlines are trimmed first,
    // as each would otherwise add an empty line at the end of the paragraph.
    inHTML_ = false;
    while (!html_.empty() && html_.back() == '\n') html_.pop_back();
    out_ += "<p>";
    size_t i = 0;
    for (;;) {
      size_t nl = html_.find('\n', i);
      appendLiteral(out_, std::string_view(html_).substr(i, nl == std::string::npos ? std::string::npos : nl - i));
      if (nl == std::string::npos) break;
      out_ += "<br>";
      i = nl + 1;
    }
    out_ += "</p>\n";
  }

  void enterSpan(const Event& e) {
    beforeInline();
    // Inside an image the output stands within the open alt attribute, so no tag may be written
    // and just the text of nested spans is kept. Nested images are counted so that the outermost
    // one closes the attribute.
    if (image_ > 0) {
      if (e.type == MD_SPAN_IMG) ++image_;
      return;
    }
    switch (e.type) {
      case MD_SPAN_EM: out_ += "<em>"; break;
      case MD_SPAN_STRONG: out_ += "<strong>"; break;
      case MD_SPAN_DEL: out_ += "<del>"; break;
      case MD_SPAN_CODE: out_ += "<code>"; break;
      case MD_SPAN_A:
        out_ += "<a href=\"" + e.text + "\"";
        if (!e.title.empty()) out_ += " title=\"" + e.title + "\"";
        out_ += ">";
        break;
      case MD_SPAN_IMG:
        ++image_;
        // Kept until the image ends, because the alt text comes in between and the leave event has
        // no title.
        imageTitle_ = e.title;
        out_ += "<img src=\"" + e.text + "\" alt=\"";
        break;
      default: break;
    }
  }

  void leaveSpan(const Event& e) {
    if (image_ > 0) {
      // The counter goes down on image ends alone. An image with the text "a" and an emphasised
      // "b" ends up with the alt text "a b".
      if (e.type != MD_SPAN_IMG || --image_ > 0) return;
      out_ += "\"";
      if (!imageTitle_.empty()) out_ += " title=\"" + imageTitle_ + "\"";
      out_ += ">";
      return;
    }
    switch (e.type) {
      case MD_SPAN_EM: out_ += "</em>"; break;
      case MD_SPAN_STRONG: out_ += "</strong>"; break;
      case MD_SPAN_DEL: out_ += "</del>"; break;
      case MD_SPAN_CODE: out_ += "</code>"; break;
      case MD_SPAN_A: out_ += "</a>"; break;
      default: break;
    }
  }

  void text(const Event& e) {
    // Comes before any escaping, since htmlBlock needs the raw lines to split them and escapes
    // each one itself.
    if (inHTML_) {
      html_ += e.text;
      return;
    }
    beforeInline();
    switch (e.type) {
      case MD_TEXT_NULLCHAR: out_ += "\xEF\xBF\xBD"; break;
      case MD_TEXT_BR:
      // Soft breaks show as line breaks too, so the lines of the source are kept. In alt text,
      // where a tag cannot stand, a space is used.
      case MD_TEXT_SOFTBR: out_ += image_ > 0 ? " " : "<br>\n"; break;
      // Written as it stands for the browser to decode; escaping would turn its ampersand into
      // visible text.
      case MD_TEXT_ENTITY: out_ += e.text; break;
      case MD_TEXT_HTML: appendLiteral(out_, e.text); break;
      default: appendEscaped(out_, e.text); break;
    }
  }

  std::vector<Event>& events_;
  std::string out_;
  std::vector<bool> checklists_;
  // Holds "[x] " or "[ ] " between the start of an item and its first inline content, and is empty
  // otherwise.
  std::string pendingBox_;
  std::string html_;
  bool inHTML_ = false;
  // How many images are open; above 0 means the alt attribute is still being written.
  int image_ = 0;
  std::string imageTitle_;
  unsigned heading_ = 1;
};

// md4c reads past the end of some inputs (one ending inside a link
// destination, "[x](je"), so it never gets the caller's bytes as they
// are: every parse goes through here, on a copy followed by NUL bytes.
int parse(std::string_view md, const MD_PARSER& parser, void* userdata) {
  constexpr std::size_t kPadding = 16;
  std::string padded;
  padded.reserve(md.size() + kPadding);
  padded.append(md);
  padded.append(kPadding, '\0');
  // Gets the original length, so the NUL bytes lie beyond the declared input and are not parsed as
  // content.
  return md_parse(padded.data(), static_cast<MD_SIZE>(md.size()), &parser, userdata);
}

}  // namespace

std::string HTML(std::string_view md) {
  if (md.size() > kMaxMarkdown) return Text(md);
  Recorder rec;
  // Zeroing the struct sets abi_version to the 0 that md4c requires and leaves the optional
  // callbacks null.
  MD_PARSER parser{};
  parser.flags = kFlags;
  parser.enter_block = Recorder::enterBlock;
  parser.leave_block = Recorder::leaveBlock;
  parser.enter_span = Recorder::enterSpan;
  parser.leave_span = Recorder::leaveSpan;
  parser.text = Recorder::text;
  // The callbacks all return 0, so another result comes from md4c itself. The events recorded so
  // far are dropped and the whole input is shown as plain text.
  if (parse(md, parser, &rec) != 0) return Text(md);
  return Renderer(rec.events).Render();
}

// First turns CRLF into LF, so that blank lines can be found as two newlines, then writes a
// paragraph per block with br between lines. "a", "b", an empty line and "c" give one paragraph of
// a and b and a second of c. A lone carriage return is kept.
std::string Text(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  std::string out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t end = s.find("\n\n", i);
    if (end == std::string::npos) end = s.size();
    // Three newlines in a row leave one at the front of the next piece; trimming keeps it from
    // becoming an empty line.
    std::string_view piece = std::string_view(s).substr(i, end - i);
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    // Pieces of nothing but whitespace give no paragraph, so empty input returns an empty string.
    bool blank = piece.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
    if (!blank) {
      out += "<p>";
      size_t j = 0;
      for (;;) {
        size_t nl = piece.find('\n', j);
        appendLiteral(out, piece.substr(j, nl == std::string_view::npos ? std::string_view::npos : nl - j));
        if (nl == std::string_view::npos) break;
        out += "<br>";
        j = nl + 1;
      }
      out += "</p>";
    }
    // The last piece ends at the end of the text. Otherwise two newlines were found at end, so i
    // can reach s.size() but not pass it.
    if (end == s.size()) break;
    i = end + 2;
  }
  return out;
}

}  // namespace velmo::markdown
