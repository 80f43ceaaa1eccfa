// Writes the sanitised form of generated and known-hostile HTML into a
// folder, one file per input, for a browser-grade parser to inspect.
// usage: notebody_differential <vectors file> <output folder> [count]
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "notebody/notebody.hpp"

namespace {

const std::vector<std::string> kTags = {
    "a", "b", "i", "p", "div", "span", "ul", "ol", "li", "pre", "code", "table", "tr", "td", "th",
    "tbody", "caption", "figure", "figcaption", "blockquote", "h1", "h3", "br", "hr", "mark", "del",
    "script", "style", "iframe", "img", "svg", "math", "mi", "mtext", "foreignObject", "desc",
    "title", "textarea", "select", "option", "template", "noscript", "object", "embed", "form",
    "input", "button", "font", "u", "x-custom", "velmo-mention", "velmo-tag", "velmo-project",
    "velmo-image", "xmp", "plaintext", "noembed", "noframes", "base", "meta", "link", "annotation-xml",
    "frameset", "body", "html", "head", "isindex", "image", "listing", "dialog", "details", "video"};
const std::vector<std::string> kAttrs = {
    "href", "cite", "class", "title", "onclick", "onerror", "onload", "style", "src", "srcdoc",
    "role", "aria-checked", "value", "start", "lang", "xlink:href", "formaction", "data-language",
    "person-id", "tag-id", "tag-name", "signed-id", "caption", "alias", "project-id", "xmlns",
    "ONMOUSEOVER", "action", "background", "poster", "datetime", "abbr", "encoding"};
// One value holds a double quote, so it ends a double-quoted attribute early and adds a second
// one, yet stays whole inside single quotes.
const std::vector<std::string> kValues = {
    "javascript:alert(1)", "JaVaScRiPt:alert(1)", " \tjava\nscript:x", "&#106;avascript:x",
    "java&#x09;script:x", "data:text/html,<script>x</script>", "vbscript:x", "http://ok.example/",
    "/rel", "#frag", "checklist", "checkbox", "true", "x\" onmouseover=\"y", "01hqz3k5m7n9p1r3s5t7v9w1x3",
    "callout callout--warning", "text/html", "&quot;><script>x</script>", "mailto:a@b", "\x01javascript:x",
    "", "<img src=x onerror=y>", "language-js"};
const std::vector<std::string> kText = {
    "text", "<", ">", "&", "&amp;", "&lt;script&gt;", "\"", "'", "\xC2\xA0", "<!--", "-->", "]]>",
    "<![CDATA[x]]>", "</", "<?x?>", "\n", "`", "\xFF", "&#0;", "<!doctype html>"};

// Builds one input from budget random steps: on average a third open a tag, a third add text, a
// sixth close the last opened tag and a sixth close a random one. The random close leaves the open
// list alone, so nesting drifts out of step and the parser has to repair it.
std::string generate(std::mt19937& rng, int budget) {
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::string s;
  std::vector<std::string> open;
  for (int i = 0; i < budget; ++i) {
    switch (rng() % 6) {
      case 0:
      case 1: {
        std::string tag = pick(kTags);
        s += "<" + tag;
        for (int a = static_cast<int>(rng() % 4); a > 0; --a) {
          s += " " + pick(kAttrs);
          switch (rng() % 4) {
            case 0: break;
            // Unquoted values are cut to 8 bytes, so the first entry becomes javascri. An empty
            // value is fine, because substr accepts position 0 of an empty string.
            case 1: s += "=" + pick(kValues).substr(0, 8); break;
            case 2: s += "='" + pick(kValues) + "'"; break;
            default: s += "=\"" + pick(kValues) + "\"";
          }
        }
        s += rng() % 8 == 0 ? "/>" : ">";
        open.push_back(tag);
        break;
      }
      case 2:
        if (!open.empty()) {
          s += "</" + open.back() + ">";
          open.pop_back();
        } else {
          s += "</" + pick(kTags) + ">";
        }
        break;
      case 3: s += "</" + pick(kTags) + ">"; break;
      default: s += pick(kText);
    }
  }
  return s;
}

// Lets a one-line vector hold line feeds: a backslash followed by n becomes one line feed and
// other backslashes stay. The backslash itself has no escape, so two backslashes and an n give a
// backslash and a line feed.
std::string unescapeLine(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <vectors file> <output folder> [count]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  std::ifstream vectors(argv[1]);
  for (std::string line; std::getline(vectors, line);) {
    if (!line.empty() && line[0] != '#') inputs.push_back(unescapeLine(line));
  }
  // A file that cannot be opened ends up here as well, since getline then yields no lines.
  if (inputs.empty()) {
    std::fprintf(stderr, "no vectors in %s\n", argv[1]);
    return 2;
  }
  int count = argc > 3 ? std::stoi(argv[3]) : 3000;
  // The fixed seed repeats the same inputs on each run with the same count, so numbered files can
  // be compared. Adding or removing a table entry changes what is generated.
  std::mt19937 rng(20261215);
  for (int i = 0; i < count; ++i) inputs.push_back(generate(rng, 5 + static_cast<int>(rng() % 60)));

  int unsettled = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string out = velmo::notebody::Parse(inputs[i]).body;
    // Parsing the output again should change nothing. A difference is only counted and printed;
    // the exit code stays 0.
    if (velmo::notebody::Parse(out).body != out) ++unsettled;
    // Binary mode keeps line feeds and stray bytes as they are. The folder must already exist,
    // because std::ofstream does not create it.
    std::ofstream f(std::string(argv[2]) + "/" + std::to_string(i) + ".html", std::ios::binary);
    f << out;
    std::ofstream in(std::string(argv[2]) + "/" + std::to_string(i) + ".in", std::ios::binary);
    in << inputs[i];
  }
  std::printf("sanitised %zu inputs (%d not settled after the repeats)\n", inputs.size(), unsettled);
  return 0;
}
