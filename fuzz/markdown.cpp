// Markdown and plain-text import, and the sanitiser the import feeds. Beyond
// not crashing: raw HTML never passes through (every tag in the output is
// one the converter writes itself); the sanitised import is a stored body
// that sanitises to itself.
//
// Input: Markdown text (also imported as plain text).
#include <array>
#include <string>

#include "fuzz.hpp"
#include "markdown/markdown.hpp"
#include "notebody/notebody.hpp"

namespace velmo::fuzz {
namespace {

// The element names that the converters write.
constexpr std::array<std::string_view, 24> kOwnTags = {
    "p",  "br", "h1",    "h2",    "h3",    "h4", "h5", "h6", "ul",     "ol",  "li",  "blockquote",
    "hr", "pre", "code", "table", "thead", "tbody", "tr", "th", "td", "em", "strong", "del"};
constexpr std::array<std::string_view, 3> kSpanTags = {"a", "img", "mark"};

// The name of the first tag in the output that the converters do not write.
std::string ForeignTag(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t i = at + 1;
    if (i < html.size() && html[i] == '/') ++i;
    std::size_t start = i;
    while (i < html.size() && ((html[i] >= 'a' && html[i] <= 'z') || (html[i] >= '0' && html[i] <= '9'))) ++i;
    std::string_view name = html.substr(start, i - start);
    bool own = false;
    for (auto t : kOwnTags) own = own || t == name;
    for (auto t : kSpanTags) own = own || t == name;
    if (!own || i >= html.size() || (html[i] != '>' && html[i] != ' ')) return std::string(html.substr(at, 40));
  }
  return {};
}

void CheckImport(std::string_view html) {
  std::string foreign = ForeignTag(html);
  Check(foreign.empty(), "imported text carries no markup of its own", foreign);
  notebody::Parsed p = notebody::Parse(html);
  Check(notebody::Parse(p.body).body == p.body, "an imported body sanitised again is the same", p.body);
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  std::string_view in = Input(data, size);
  CheckImport(markdown::HTML(in));
  CheckImport(markdown::Text(in));
  return 0;
}
