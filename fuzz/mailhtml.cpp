// The mail HTML cleaner, the pages around it and the text of HTML bodies.
// Beyond not crashing: nothing active survives the cleaner (no element but
// the ones it keeps, no attribute but the ones it keeps or sets, only safe
// links, no style that reads as active CSS, and with remote images off no
// image or background that loads from the network); a mail that the cleaner
// finds nothing remote in cleans the same whether remote images are allowed
// or not; the collected style sheets cannot end their style element.
//
// Input: an HTML body.
#include <algorithm>
#include <string>

#include "emails/emails.hpp"
#include "emails/html.hpp"
#include "emails/internal.hpp"
#include "fuzz.hpp"

namespace velmo::fuzz {
namespace {

constexpr std::string_view kElements[] = {
    "a",      "abbr",  "address", "article", "b",       "bdi",     "bdo",    "big",    "blockquote",
    "br",     "caption", "center", "cite",   "code",    "col",     "colgroup", "dd",   "del",
    "dfn",    "div",   "dl",      "dt",      "em",      "figcaption", "figure", "font", "footer",
    "h1",     "h2",    "h3",      "h4",      "h5",      "h6",      "header", "hr",     "i",
    "img",    "ins",   "kbd",     "li",      "main",    "mark",    "nav",    "ol",     "p",
    "pre",    "q",     "s",       "samp",    "section", "small",   "span",   "strike", "strong",
    "sub",    "summary", "details", "sup",   "table",   "tbody",   "td",     "tfoot",  "th",
    "thead",  "time",  "tr",      "tt",      "u",       "ul",      "var",    "wbr",
    // what a second parse of the output adds around it
    "html", "head", "body"};

constexpr std::string_view kAttributes[] = {
    "style",   "class",  "title",   "dir",     "lang",    "align",   "valign",  "width",   "height",
    "bgcolor", "color",  "border",  "cellpadding", "cellspacing", "colspan", "rowspan", "face", "size",
    "alt",     "start",  "type",    "nowrap",  "span",    "frame",   "rules",   "summary", "headers",
    "scope",   "abbr",   "hspace",  "vspace",  "clear",   "noshade", "reversed", "datetime",
    // set by the cleaner itself
    "href", "target", "rel", "src", "background", "data-placeholder", "data-placeholder-height"};

template <std::size_t N>
bool among(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

void CheckCleaned(const emails::Cleaned& c, bool allow) {
  std::string lower = emails::lowerASCII(c.Styles);
  Check(lower.find("</") == std::string::npos, "a style sheet cannot close its element", c.Styles);
  auto doc = emails::html::parse(c.Body);
  if (!doc) return;  // deeper than a parse goes: nothing to walk
  emails::html::walk(
      doc->root(),
      [&](const emails::html::Node* n) {
        if (!n->element()) return true;
        Check(n->ns == emails::html::NS::HTML, "no foreign element survives", n->data);
        Check(among(n->data, kElements), "only kept elements survive", n->data);
        for (const auto& a : n->attrs) {
          Check(a.ns.empty() && among(a.key, kAttributes), "only kept attributes survive", a.key);
          if (a.key == "href") Check(emails::safeLink(a.val), "every link is safe", a.val);
          if (a.key == "style") {
            Check(!emails::activeCSS(emails::plainCSS(a.val)), "no style is active", a.val);
            if (!allow) Check(!emails::loadsRemote(emails::plainCSS(a.val)), "no style loads when blocked", a.val);
          }
          if (!allow && (a.key == "src" || a.key == "background")) {
            Check(!emails::isRemote(a.val), "nothing remote loads when blocked", a.val);
          }
        }
        return true;
      },
      [](const emails::html::Node*) {});
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  std::string_view in = Input(data, size);
  emails::Cleaned blocked = emails::Sanitize(in, false);
  emails::Cleaned allowed = emails::Sanitize(in, true);
  Check(blocked.Remote == allowed.Remote, "the remote flag does not depend on the choice");
  CheckCleaned(blocked, false);
  CheckCleaned(allowed, true);
  if (!blocked.Remote) {
    Check(blocked.Body == allowed.Body && blocked.Styles == allowed.Styles,
          "a mail with nothing remote cleans the same either way", blocked.Body);
  }
  emails::Page(blocked.Styles, blocked.Body);
  emails::TextPage(in);
  std::string text = emails::HTMLText(in);
  Check(text.find("\n\n\n") == std::string::npos, "the text of HTML has at most one empty line in a row", text);
  return 0;
}
