// The cleaner of mail HTML, the stand-alone page that shows a mail body,
// and the plain text of an HTML body.
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "emails/html.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

using html::Node;
using html::Type;

// Makes the HTML of a mail fit to show in a page of its own, and also turns it into plain text.
// Sanitize parses the source, and a Cleaner copies the permitted elements and attributes into a
// new document, gathers the style sheets apart and notes whether the mail refers to remote
// content. CSS is first rewritten by plainCSS, because the patterns that look for active code and
// network loads match only unescaped text. Page then wraps the styles and body, and TextPage
// builds the same page from plain text. HTMLText walks the parsed tree by itself, without the
// cleaner.
template <size_t N>
bool among(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// These elements go together with everything inside them. An element in neither this list nor
// kKept loses only its tags, so a name whose text must not show belongs here.
constexpr std::string_view kDropped[] = {
    "script", "noscript", "iframe", "frame",  "frameset", "object", "embed", "applet",
    "input",  "button",   "select", "textarea", "option", "link",   "meta",  "base",
    "title",  "svg",      "math",   "template", "video",  "audio",  "source", "track",
    "canvas", "map",      "area",   "param",  "dialog"};

// Elements copied under their own name with filtered attributes. The walk deals with style, body
// and img before it consults this list.
constexpr std::string_view kKept[] = {
    "a",      "abbr",  "address", "article", "b",       "bdi",     "bdo",    "big",    "blockquote",
    "br",     "caption", "center", "cite",   "code",    "col",     "colgroup", "dd",   "del",
    "dfn",    "div",   "dl",      "dt",      "em",      "figcaption", "figure", "font", "footer",
    "h1",     "h2",    "h3",      "h4",      "h5",      "h6",      "header", "hr",     "i",
    "img",    "ins",   "kbd",     "li",      "main",    "mark",    "nav",    "ol",     "p",
    "pre",    "q",     "s",       "samp",    "section", "small",   "span",   "strike", "strong",
    "sub",    "summary", "details", "sup",   "table",   "tbody",   "td",     "tfoot",  "th",
    "thead",  "time",  "tr",      "tt",      "u",       "ul",      "var",    "wbr"};

// Attributes copied with their value unchanged. Those whose value needs a check are absent or
// caught earlier: href and src are added by Run and image, while attrs handles style and
// background before looking here.
constexpr std::string_view kKeptAttrs[] = {
    "style",   "class",  "title",       "dir",         "lang",    "align",   "valign",
    "width",   "height", "bgcolor",     "color",       "border",  "cellpadding", "cellspacing",
    "colspan", "rowspan", "face",       "size",        "alt",     "start",   "type",
    "nowrap",  "span",   "frame",       "rules",       "summary", "headers", "scope",
    "abbr",    "hspace", "vspace",      "clear",       "noshade", "reversed", "datetime"};

// HTMLText starts a new line before and after each of these.
constexpr std::string_view kBlocks[] = {
    "p",       "div",    "li",     "tr", "table", "blockquote", "hr", "h1", "h2",
    "h3",      "h4",     "h5",     "h6", "section", "article",  "header", "footer", "ul",
    "ol",      "pre",    "dl",     "dt", "dd",    "center",     "address", "figure"};

// A grey box the size of the image, drawn without any load.
constexpr std::string_view kPlaceholder =
    "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20viewBox%3D%220%200%204%203%22"
    "%20preserveAspectRatio%3D%22none%22%3E%3Crect%20width%3D%224%22%20height%3D%223%22%20fill%3D%22%23eceef1%22%2F%3E"
    "%3C%2Fsvg%3E";

// The two data-placeholder-height values, box and strip, are written by Cleaner::image, so rule
// and code must change together.
constexpr std::string_view kPageStyle =
    "html{color-scheme:light}"
    "body{margin:0;padding:20px 24px;font:15px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,"
    "Helvetica,Arial,sans-serif;color:#1f2328;background:#fff;overflow-wrap:anywhere}"
    "img{max-width:100%}"
    "img:not([data-placeholder]){height:auto}"
    "[data-placeholder-height=box]{height:90px}"
    "[data-placeholder-height=strip]{height:24px}"
    "pre.plain{white-space:pre-wrap;font:inherit;margin:0}"
    "a{color:#0b57d0}";

// Expects the output of plainCSS; an escaped or comment-split keyword in raw CSS would not match.
// The static is compiled once, on first use.
const RE2& activePattern() {
  static const RE2 re(R"((?i)(expression\s*\(|javascript:|vbscript:|behavior\s*:|-moz-binding|@import))");
  return re;
}
// Matches the opening of a load, including spaces and an opening quote, so the match ends exactly
// where the address begins. Both users rely on that to test the next five bytes for "data:".
const RE2& loadPattern() {
  static const RE2 re(R"re((?i)(?:url|image-set)\(\s*['"]?\s*)re");
  return re;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether an escaped character may be written plainly: the letters, digits
// and punctuation the patterns look for, never a quote, backslash or break.
bool plainable(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '(' ||
         c == ':' || c == '@' || c == '-' || c == '/';
}

// The URL reader of the cleaner: a scheme, and after "//" an authority.
struct URL {
  std::string scheme;  // lower case
  std::string host;
  std::string opaque;  // what follows "scheme:" when it is not "/..."
};

// Splits an absolute URL just far enough to judge its scheme and host. Relative addresses and
// malformed ones yield nothing, which callers treat as a refusal.
std::optional<URL> readURL(std::string_view v) {
  for (char c : v) {
    // Browsers drop tabs and line breaks inside a URL, so one that holds them could be read there
    // with another scheme than here.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  size_t colon = v.find(':');
  // Refusing an empty scheme also keeps scheme[0] below within range.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = v.substr(0, colon);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  URL u{lowerASCII(scheme), {}, {}};
  std::string_view rest = v.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    // The last '@' ends the user part, so a name that itself contains '@' can't pass for the host:
    // "a@b@h:80" leaves "h:80", and then "h".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    // An IPv6 address keeps its brackets and its colons; the port rule below would cut it at the
    // first colon.
    if (auth.starts_with('[')) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      auth = auth.substr(0, close + 1);
    } else if (size_t c = auth.find(':'); c != std::string_view::npos) {
      for (char d : auth.substr(c + 1)) {
        if (d < '0' || d > '9') return std::nullopt;
      }
      auth = auth.substr(0, c);
    }
    // Browsers read a backslash in a web address as a slash, which would end the host at another
    // place than the cut above.
    for (char c : auth) {
      if (c == ' ' || c == '\\' || c == '<' || c == '>' || c == '"') return std::nullopt;
    }
    u.host = std::string(auth);
  } else if (!rest.starts_with('/')) {
    // Set for forms such as "mailto:x". An address with a single slash after the scheme gets
    // neither host nor opaque part, and safeLink refuses it.
    u.opaque = std::string(rest);
  }
  return u;
}

// Serves one Run: sheets and remote build up during the walk and are read after it.
class Cleaner {
 public:
  Cleaner(bool allow, std::stop_token stop) : allow_(allow), stop_(std::move(stop)) {}

  // False when the stop was asked for before the walk ended.
  bool Run(const Node* src, html::Document& dst) {
    // A source node waiting to be copied and the node in the new document that receives it. The
    // explicit stack keeps deeply nested mail from using up the call stack.
    struct Item {
      const Node* n;
      Node* parent;
    };
    std::vector<Item> stack;
    auto pushChildren = [&](const Node* n, Node* parent) {
      // Children are pushed last to first, so they are popped, and appended, in document order.
      for (const Node* c = n->last; c != nullptr; c = c->prev) stack.push_back({c, parent});
    };
    pushChildren(src, dst.root());
    for (std::size_t walked = 0; !stack.empty(); ++walked) {
      // The counter also advances when an iteration ends in continue, so skipped nodes count
      // towards the next check.
      if (walked % html::kStopEvery == 0 && stop_.stop_requested()) return false;
      auto [n, p] = stack.back();
      stack.pop_back();
      switch (n->type) {
        case Type::Text:
          p->append(dst.make(Type::Text, n->data));
          continue;
        case Type::Document:
          pushChildren(n, p);
          continue;
        case Type::Element:
          break;
        default:
          continue;  // comments and doctypes go
      }
      // Style sheets are taken out here; without this branch the element would be unwrapped
      // further down and its CSS would appear as text.
      if (n->is("style")) {
        style(n);
        continue;
      }
      if (n->ns != html::NS::HTML || among(n->data, kDropped)) continue;
      // Page writes a body of its own, so the one from the mail becomes a div that carries its
      // permitted attributes.
      if (n->is("body")) {
        Node* div = dst.make(Type::Element, "div");
        div->attrs = attrs(n);
        p->append(div);
        pushChildren(n, div);
        continue;
      }
      if (n->is("img")) {
        if (Node* img = image(n, dst)) p->append(img);
        continue;
      }
      // An unlisted element is unwrapped: its children go to the parent it would have had. This is
      // also how the walk gets through html and head to the styles inside.
      if (!among(n->data, kKept)) {
        pushChildren(n, p);
        continue;
      }
      Node* e = dst.make(Type::Element, n->data);
      e->attrs = attrs(n);
      if (n->is("a")) {
        std::string href = html::attr(n, "href");
        // attrs never passes href, target or rel, so a link gets them only from here, once each. A
        // refused address leaves the a element and its text without a link.
        if (safeLink(href)) {
          e->attrs.push_back({"", "href", href});
          e->attrs.push_back({"", "target", "_blank"});
          e->attrs.push_back({"", "rel", "noopener noreferrer"});
        }
      }
      p->append(e);
      pushChildren(n, e);
    }
    return true;
  }

  // The cleaned text of all style elements in document order, separated by line breaks.
  std::string sheets;
  // Tells that the mail refers to remote content, whether or not that content was allowed.
  bool remote = false;

 private:
  // CSS that would load something from the network, made to load nothing
  // when remote content is not allowed; it stays otherwise.
  std::string css(std::string plain) {
    // The argument must already have been through plainCSS. The flag is set before the permission
    // is looked at, so callers can learn of remote content in both cases.
    if (loadsRemote(plain)) {
      remote = true;
      if (!allow_) plain = withoutRemoteLoads(plain);
    }
    return plain;
  }

  // Builds the filtered attribute list in source order, with names in lower case. Attributes with
  // a namespace are left out, as are unlisted names, event handlers among them.
  std::vector<html::Attr> attrs(const Node* n) {
    std::vector<html::Attr> out;
    for (const auto& a : n->attrs) {
      if (!a.ns.empty()) continue;
      std::string name = lowerASCII(a.key);
      if (name == "style") {
        std::string plain = plainCSS(a.val);
        // An inline style with active code is dropped whole, while a style sheet loses only the
        // matching parts.
        if (activeCSS(plain)) continue;
        out.push_back({"", name, css(std::move(plain))});
      } else if (name == "background") {
        // Only http and https backgrounds count here; others are dropped without setting the flag.
        if (!isRemote(a.val)) continue;
        remote = true;
        if (allow_) out.push_back({"", name, a.val});
      } else if (among(name, kKeptAttrs)) {
        out.push_back({"", name, a.val});
      }
    }
    return out;
  }

  void style(const Node* n) {
    static const RE2 closing(R"((?i)</)");
    std::string text;
    for (const Node* c = n->first; c != nullptr; c = c->next) {
      if (c->type == Type::Text) text += c->data;
    }
    std::string plain = plainCSS(text);
    RE2::GlobalReplace(&plain, activePattern(), "/* removed */");
    plain = css(std::move(plain));
    // Turns "</" into "<\/", so the text can't close the style element that Page puts around it.
    // This must come after plainCSS, which would turn "\/" back into "/".
    RE2::GlobalReplace(&plain, closing, R"(<\\/)");
    if (!sheets.empty()) sheets += '\n';
    sheets += plain;
  }

  // Returns the copied image, or null for one to be left out. Inline data of the listed bitmap
  // types is kept, web addresses depend on the permission, and other sources, relative ones
  // included, are dropped.
  Node* image(const Node* n, html::Document& dst) {
    static const RE2 inlineImage(R"((?i)^data:image/(png|gif|jpe?g|webp);base64,[a-z0-9+/=\s]+$)");
    static const RE2 autoHeight(R"((?i)^\s*height\s*:\s*auto\s*(!important\s*)?$)");
    std::string src = html::attr(n, "src");
    bool placeholder;
    if (RE2::FullMatch(src, inlineImage)) {
      placeholder = false;
    } else if (isRemote(src)) {
      remote = true;
      placeholder = !allow_;
    } else if (lowerASCII(src).starts_with("cid:")) {
      // Images that point to a part of the mail get the placeholder even when remote images are
      // allowed, and they don't set the remote flag.
      placeholder = true;
    } else {
      return nullptr;
    }
    Node* img = dst.make(Type::Element, "img");
    img->attrs = attrs(n);
    if (placeholder) {
      auto has = [&](std::string_view name) {
        return std::any_of(n->attrs.begin(), n->attrs.end(),
                           [&](const html::Attr& a) { return a.ns.empty() && lowerASCII(a.key) == name; });
      };
      // Any mention of "width" in the inline style counts, so max-width alone is enough to leave
      // the width to the mail.
      bool widthKnown = has("width") || lowerASCII(html::attr(n, "style")).find("width") != std::string::npos;
      if (!widthKnown) img->attrs.push_back({"", "width", "120"});
      if (!has("height")) {
        // An image of unknown size becomes 120 wide and, by the box rule of the page style, 90
        // high, the 4:3 shape of the placeholder drawing. With a known width only a strip 24 high
        // is reserved.
        img->attrs.push_back({"", "data-placeholder-height", widthKnown ? "strip" : "box"});
        // An inline height:auto would override the height from the page style, so that declaration
        // is cut out: "width:9px;height:auto;color:red" becomes "width:9px;color:red".
        for (auto& a : img->attrs) {
          if (a.key != "style") continue;
          std::string kept;
          size_t start = 0;
          bool first = true;
          for (;;) {
            size_t semi = a.val.find(';', start);
            std::string_view decl = std::string_view(a.val).substr(
                start, semi == std::string::npos ? std::string::npos : semi - start);
            if (!RE2::FullMatch(decl, autoHeight)) {
              // The separator goes before every kept declaration but the first, so removing the
              // leading one leaves no stray semicolon.
              if (!first) kept += ';';
              kept += decl;
              first = false;
            }
            if (semi == std::string::npos) break;
            start = semi + 1;
          }
          a.val = std::move(kept);
        }
      }
      img->attrs.push_back({"", "data-placeholder", ""});
      img->attrs.push_back({"", "src", std::string(kPlaceholder)});
    } else {
      img->attrs.push_back({"", "src", src});
    }
    return img;
  }

  // Every url() and image-set() that loads from the network becomes "none".
  static std::string withoutRemoteLoads(std::string_view css) {
    // Copies the CSS piece by piece; pos is the first byte not yet written to out. For "url(x.png)
    // red" the result is "none red".
    std::string out;
    re2::StringPiece input(css.data(), css.size());
    re2::StringPiece m;
    size_t pos = 0;
    while (loadPattern().Match(input, pos, css.size(), RE2::UNANCHORED, &m, 1)) {
      size_t start = static_cast<size_t>(m.data() - css.data());
      size_t after = start + m.size();
      std::string rest = lowerASCII(css.substr(after, 5));
      out.append(css, pos, start - pos);
      if (rest.size() >= 5 && rest.starts_with("data:")) {
        // A data address stays, and the search resumes inside the call, so a network address later
        // in the same image-set is still found.
        out.append(css, start, after - start);
        pos = after;
        continue;
      }
      // The end of the call: its closing parenthesis, past quoted text and
      // nested calls; an unclosed call runs to the end as CSS reads it.
      size_t i = start + css.substr(start).find('(') + 1;
      // Scanning starts right after the parenthesis, before any quote the pattern took in, so that
      // quote is seen and a ')' within it doesn't end the call.
      int depth = 1;
      char quote = 0;
      for (; i < css.size() && depth > 0; ++i) {
        char c = css[i];
        if (c == '\\') {
          // The escaped character is skipped, so neither \) nor an escaped quote counts. This can
          // carry i past the end, which the min below corrects.
          ++i;
        } else if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      }
      out += "none";
      pos = std::min(i, css.size());
    }
    out.append(css, pos, std::string_view::npos);
    return out;
  }

  bool allow_;
  std::stop_token stop_;
};

void appendEscapedText(std::string& out, std::string_view s) { out += html::escape(s); }

}  // namespace

// Removes comments and writes simple escapes as the characters they stand for, so the patterns see
// the keywords a browser would. "\75 rl(" becomes "url(", since 0x75 is 'u'.
std::string plainCSS(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  char quote = 0;
  for (size_t i = 0; i < css.size();) {
    char c = css[i];
    if (quote == 0 && c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      size_t end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
      continue;
    }
    if (c == '\\' && i + 1 < css.size()) {
      size_t j = i + 1;
      if (isHex(css[j])) {
        char32_t v = 0;
        // A CSS escape has at most six hex digits, at positions i+1 to i+6.
        while (j < css.size() && j < i + 7 && isHex(css[j])) {
          v = v * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(css[j]))
                                                 ? css[j] - '0'
                                                 : (css[j] | 0x20) - 'a' + 10);
          ++j;
        }
        // One space after the digits belongs to the escape and goes with it.
        if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n')) ++j;
        if (j + 1 < css.size() && css[j - 1] == '\r' && css[j] == '\n') ++j;
        if (plainable(v)) {
          out.push_back(static_cast<char>(v));
        } else {
          // Other characters keep their escape exactly as written. Writing "\22 " out as a quote,
          // for example, would open a string that the CSS doesn't have.
          out.append(css, i, j - i);
        }
        i = j;
        continue;
      }
      if (css[j] != '\n' && plainable(static_cast<unsigned char>(css[j]))) {
        out.push_back(css[j]);
      } else {
        // Both bytes are copied at once, so an escaped quote never reaches the quote tracking
        // below.
        out.append(css, i, 2);
      }
      i += 2;
      continue;
    }
    if (quote != 0) {
      // An unfinished string ends at the line break, as in CSS; otherwise comments after it would
      // be taken for quoted text.
      if (c == quote || c == '\n') quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool activeCSS(std::string_view plain) { return RE2::PartialMatch(plain, activePattern()); }

// Any address that doesn't start with "data:" counts as a load, relative and cut-off ones too. The
// test must stay in step with withoutRemoteLoads, which removes what is reported here.
bool loadsRemote(std::string_view plain) {
  re2::StringPiece input(plain.data(), plain.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (loadPattern().Match(input, pos, plain.size(), RE2::UNANCHORED, &m, 1)) {
    size_t after = static_cast<size_t>(m.data() - plain.data()) + m.size();
    std::string rest = lowerASCII(plain.substr(after, 5));
    if (rest.size() < 5 || !rest.starts_with("data:")) return true;
    pos = after;
  }
  return false;
}

// An address without a scheme, such as one starting with "//", is not remote by this test, so
// image drops it rather than showing a placeholder.
bool isRemote(std::string_view url) {
  auto u = readURL(url);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// Accepts only the four listed schemes, and only with something after them: a bare "mailto:" is
// refused.
bool safeLink(std::string_view url) {
  auto u = readURL(url);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "mailto" && u->scheme != "tel") return false;
  return !u->host.empty() || !u->opaque.empty();
}

// A default stop token can't be asked to stop, and a stop is the only reason for an empty result,
// so the dereference is valid.
Cleaned Sanitize(std::string_view src, bool allowRemoteImages) { return *Sanitize(src, allowRemoteImages, {}); }

std::optional<Cleaned> Sanitize(std::string_view src, bool allowRemoteImages, std::stop_token stop) {
  auto doc = html::parse(src, stop);
  // Checked before doc, so a parse ended by a stop yields no result. A parse that fails by itself
  // falls through to the next line, which gives the source as escaped text.
  if (stop.stop_requested()) return std::nullopt;
  if (!doc) return Cleaned{"", html::escape(src), false};
  Cleaner c(allowRemoteImages, stop);
  html::Document out;
  if (!c.Run(doc->root(), out)) return std::nullopt;
  Cleaned r;
  for (const Node* n = out.root()->first; n != nullptr; n = n->next) html::render(r.Body, n);
  r.Styles = std::move(c.sheets);
  r.Remote = c.remote;
  return r;
}

// Both arguments are inserted as they are, without escaping, so they must come from Sanitize or be
// escaped by the caller as in TextPage.
std::string Page(std::string_view styles, std::string_view body) {
  std::string out;
  out.reserve(body.size() + styles.size() + 1024);
  out += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\"><base target=\"_blank\"><style>";
  out += kPageStyle;
  out += "</style>";
  // The mail's styles get their own element after the page's: an unclosed rule in them can't
  // damage the page style, and at equal weight they win.
  if (!styles.empty()) {
    out += "<style>";
    out += styles;
    out += "</style>";
  }
  out += "</head><body>";
  out += body;
  out += "</body></html>";
  return out;
}

std::string TextPage(std::string_view text) {
  // The last character may not be punctuation, so a full stop or closing bracket after an address
  // stays outside the link.
  static const RE2 address(R"re(https?://[^\s<>"]*[^\s<>".,;:!?)\]'}])re");
  std::string body = "<pre class=\"plain\">";
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (address.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    // Matching runs on the raw text and each piece is escaped afterwards. In escaped text a quote
    // would have become an entity, and the pattern would no longer stop at it.
    appendEscapedText(body, text.substr(pos, start - pos));
    std::string link = html::escape(std::string_view(m.data(), m.size()));
    body += "<a href=\"" + link + "\" target=\"_blank\" rel=\"noopener noreferrer\">" + link + "</a>";
    pos = start + m.size();
  }
  appendEscapedText(body, text.substr(pos));
  body += "</pre>";
  return Page("", body);
}

// Works in three passes: the walk writes text with line breaks around blocks, then each line is
// trimmed, then runs of blank lines are shortened. The result is empty if the source can't be
// parsed.
std::string HTMLText(std::string_view src) {
  auto doc = html::parse(src);
  if (!doc) return {};
  static constexpr std::string_view kSkipped[] = {"head", "script", "style", "title", "noscript", "template"};
  std::string out;
  html::walk(
      doc->root(),
      [&](const Node* n) {
        if (n->type == Type::Text) {
          std::string_view s = n->data;
          // A run of spaces, line breaks and no-break spaces becomes one space, counted anew for
          // each text node. The no-break kinds take two and three bytes in UTF-8, and skip covers
          // them whole.
          bool space = false;
          for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            size_t skip = 0;
            if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n') {
              skip = 1;
            } else if (s.compare(i, 2, "\xC2\xA0") == 0) {
              skip = 2;
            } else if (s.compare(i, 3, "\xE2\x80\xAF") == 0) {
              skip = 3;
            }
            if (skip != 0) {
              if (!space) out += ' ';
              space = true;
              i += skip - 1;
            } else {
              out += c;
              space = false;
            }
          }
          return false;
        }
        if (n->type == Type::Document) return true;
        if (n->type != Type::Element) return false;
        if (n->ns == html::NS::HTML) {
          if (among(n->data, kSkipped)) return false;
          if (n->data == "br") {
            out += '\n';
            return false;
          }
          // Keeps neighbouring cells apart; the row itself is a block and supplies the line
          // breaks.
          if (n->data == "td" || n->data == "th") out += ' ';
          if (among(n->data, kBlocks)) out += '\n';
        }
        return true;
      },
      [&](const Node* n) {
        // Closes the block that the first function opened. Two paragraphs a and b thus give
        // "\na\n\nb\n", with a blank line between them.
        if (n->type == Type::Element && n->ns == html::NS::HTML && among(n->data, kBlocks)) out += '\n';
      });
  std::vector<std::string> lines = splitLines(out);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    // Trimming must come before the count below, so that a line of mere spaces counts as blank.
    joined += trimSpace(lines[i]);
  }
  std::string result;
  size_t run = 0;
  for (char c : joined) {
    if (c == '\n') {
      // At most two line breaks in a row survive, that is one blank line: "a\n\n\n\nb" becomes
      // "a\n\nb".
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    result += c;
  }
  return trimSpace(result);
}

}  // namespace velmo::emails
