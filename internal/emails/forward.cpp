// Forwarded mail: a forwarding message becomes the message it forwards,
// attached or written inline into its body. And whether a message says
// anything beyond carrying its attachments.
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "emails/html.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

using html::Node;
using html::Type;

// One pass of unwrap peels one forward, so a message nested deeper comes back with the remaining
// forwards still in it.
constexpr int kMaxUnwrap = 12;

// The patterns are compiled on the first call and, being static, outlive the pointers kept in v.
// They are anchored at both ends, so callers pass trimmed text.
const std::vector<const RE2*>& forwardMarkers() {
  static const RE2 a(R"((?i)^-{2,}\s*forwarded message\s*-{2,}$)");
  static const RE2 b(R"((?i)^begin forwarded message:?$)");
  static const std::vector<const RE2*> v{&a, &b};
  return v;
}

// These lines introduce quoted replies as well as forwards, so inlineForward tries them only under
// a subject with a forward prefix.
const std::vector<const RE2*>& replyMarkers() {
  static const RE2 a(R"(^_{10,}$)");
  static const RE2 b(R"((?i)^-{2,}\s*original message\s*-{2,}$)");
  static const std::vector<const RE2*> v{&a, &b};
  return v;
}

bool matchAny(const std::vector<const RE2*>& patterns, std::string_view text) {
  for (const RE2* p : patterns) {
    if (RE2::PartialMatch(text, *p)) return true;
  }
  return false;
}

// Compares whole names between spaces, so "gmail_quote_x" does not count as "gmail_quote".
bool hasClass(const Node* n, std::string_view name) {
  if (!n->element()) return false;
  std::string cls = html::attr(n, "class");  // trimmed
  size_t i = 0;
  while (i < cls.size()) {
    while (i < cls.size() && cls[i] == ' ') ++i;
    size_t j = cls.find(' ', i);
    if (j == std::string::npos) j = cls.size();
    if (std::string_view(cls).substr(i, j - i) == name) return true;
    i = j;
  }
  return false;
}

// The first node in document order, n itself first, that passes the test.
template <class Test>
const Node* find(const Node* n, Test&& test) {
  const Node* found = nullptr;
  html::walk(
      n,
      [&](const Node* x) {
        // Later visits leave the result alone, so the first match in document order stays.
        if (found != nullptr) return false;
        if (test(x)) {
          found = x;
          return false;
        }
        return true;
      },
      [](const Node*) {});
  return found;
}

// Text nodes are joined with nothing between them: "<b>From: </b>Ann" reads "From: Ann", which
// lets a header line split over several elements be recognised.
std::string allText(const Node* n) {
  std::string out;
  html::walk(
      n,
      [&](const Node* x) {
        if (x->type == Type::Text) out += x->data;
        return true;
      },
      [](const Node*) {});
  return trimSpace(out);
}

bool blankText(const Node* n) { return n->type == Type::Text && trimSpace(n->data).empty(); }

// The following siblings of n and of each ancestor up to stop.
std::vector<const Node*> after(const Node* n, const Node* stop) {
  std::vector<const Node*> out;
  for (const Node* cur = n; cur != nullptr && cur != stop; cur = cur->parent) {
    for (const Node* s = cur->next; s != nullptr; s = s->next) out.push_back(s);
  }
  // Line breaks and blank text between the header block and the body are dropped at the front
  // only; later ones belong to the body.
  size_t k = 0;
  while (k < out.size() && (out[k]->is("br") || blankText(out[k]))) ++k;
  out.erase(out.begin(), out.begin() + static_cast<long>(k));
  return out;
}

// Replies use the same two classes, so the attribution must also say "forwarded message". That
// check is part of the search, which lets it pass over a reply's quote and still find a forward
// further on. It also guarantees that the second search for the attribution finds one.
std::vector<const Node*> gmailForward(const Node* root) {
  const Node* quote = find(root, [](const Node* x) {
    if (!hasClass(x, "gmail_quote")) return false;
    const Node* a = find(x, [](const Node* y) { return hasClass(y, "gmail_attr"); });
    return a != nullptr && lowerASCII(allText(a)).find("forwarded message") != std::string::npos;
  });
  if (quote == nullptr) return {};
  const Node* attr = find(quote, [](const Node* y) { return hasClass(y, "gmail_attr"); });
  return after(attr, quote);
}

// The header lines are direct children of the quote, and the body starts at the first child that
// is neither blank nor a header. A quote that opens with other text is taken for an ordinary reply
// and gives nothing, as does one that holds headers alone.
std::vector<const Node*> appleForward(const Node* root) {
  const Node* bq = find(root, [](const Node* x) {
    return x->is("blockquote") && lowerASCII(html::attr(x, "type")) == "cite";
  });
  if (bq == nullptr) return {};
  int headers = 0;
  for (const Node* c = bq->first; c != nullptr; c = c->next) {
    if (blankText(c) || c->is("br") || c->type == Type::Comment) continue;
    std::string text = allText(c);
    if (matchAny(forwardMarkers(), text) || isHeaderLine(text)) {
      ++headers;
      continue;
    }
    if (headers == 0) return {};
    std::vector<const Node*> out;
    for (const Node* s = c; s != nullptr; s = s->next) out.push_back(s);
    return out;
  }
  return {};
}

// The marked element holds the header block and the body follows it as siblings. With the parent
// as the stop, nothing outside that parent is taken.
std::vector<const Node*> outlookForward(const Node* root) {
  const Node* div = find(root, [](const Node* x) {
    if (!x->element()) return false;
    for (const auto& a : x->attrs) {
      if (a.ns.empty() && lowerASCII(a.key) == "id") return a.val == "divRplyFwdMsg";
    }
    return false;
  });
  if (div == nullptr) return {};
  return after(div, div->parent);
}

}  // namespace

// The first layout that yields nodes wins. The nodes point into doc, so they are rendered while it
// is still alive. Without known markup, or when the result is blank, there is no value.
std::optional<std::string> forwardedHTML(std::string_view src) {
  auto doc = html::parse(src);
  if (!doc) return std::nullopt;
  std::vector<const Node*> nodes = gmailForward(doc->root());
  if (nodes.empty()) nodes = appleForward(doc->root());
  if (nodes.empty()) nodes = outlookForward(doc->root());
  std::string out;
  for (const Node* n : nodes) html::render(out, n);
  std::string t = trimSpace(out);
  if (t.empty()) return std::nullopt;
  return t;
}

// Builds the forwarded message from copies and leaves m as it was. Just the first marker counts:
// if no usable header block follows it, later markers are not tried.
std::optional<InlineForward> inlineForward(const Message& m) {
  static const RE2 fwdSubject(R"((?i)^\s*(fwd?|fw)\s*:)");
  std::vector<std::string> lines = splitLines(m.Text);
  bool replies = RE2::PartialMatch(m.Subject, fwdSubject);
  size_t marker = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Quote marks are stripped from a view, so "> Begin forwarded message:" is recognised while
    // the line itself stays whole for the note.
    std::string_view l = lines[i];
    while (!l.empty() && (l.front() == '>' || l.front() == ' ')) l.remove_prefix(1);
    l = trimView(l);
    if (matchAny(forwardMarkers(), l) || (replies && matchAny(replyMarkers(), l))) {
      marker = i;
      break;
    }
  }
  if (marker == lines.size()) return std::nullopt;
  // The marker is below lines.size(), so adding one is in range; a marker on the last line gives
  // an empty block.
  HeaderBlock hb = readHeaders(std::vector<std::string>(lines.begin() + static_cast<long>(marker) + 1, lines.end()));
  if (!hb.ok) return std::nullopt;

  InlineForward f;
  Message& fm = f.message;
  fm.MessageID = m.MessageID;
  fm.Attachments = m.Attachments;
  fm.embedded = m.embedded;
  fm.embeddedAt = m.embeddedAt;
  // Subject and date start as the forwarder's and are replaced if the header block has its own.
  // From, To and Cc are not preset, so the forwarder's addresses do not pass for the original's.
  fm.Subject = m.Subject;
  fm.Date = m.Date;
  auto field = [&](const char* name) -> const std::string* {
    auto it = hb.fields.find(name);
    return it == hb.fields.end() ? nullptr : &it->second;
  };
  if (const std::string* s = field("subject")) fm.Subject = clip(oneLine(*s), 998);
  if (const std::string* s = field("from")) fm.From = looseAddress(*s);
  if (const std::string* s = field("to")) fm.To = looseList(*s);
  if (const std::string* s = field("cc")) fm.Cc = looseList(*s);
  const std::string* date = field("date");
  // Some mail programs write "Sent" where others write "Date"; it is read when "Date" is missing
  // or empty.
  if (date == nullptr || date->empty()) date = field("sent");
  if (date != nullptr) {
    if (auto d = looseDate(*date, m.Date)) fm.Date = d;
  }
  // The quote marks come off before the text is normalised.
  fm.Text = clip(normalize(unquote(hb.rest)), 200000);
  // Without known forward markup the HTML stays empty. Keeping the wrapper's HTML would show the
  // forwarder's words as part of the original.
  if (!m.HTML.empty()) fm.HTML = forwardedHTML(m.HTML).value_or(std::string());
  f.note = joinLines(lines, 0, marker);
  return f;
}

// An attached message takes precedence over an inline one. With two or more attached there is no
// telling which is meant, so just the inline form is tried. The loop ends at the first pass that
// finds neither.
void unwrap(Message& m) {
  for (int pass = 0; pass < kMaxUnwrap; ++pass) {
    Message fwd;
    std::string note;
    if (m.embedded.size() == 1) {
      fwd = std::move(m.embedded[0]);
      size_t own = m.embeddedAt[0];
      for (size_t i = 0; i < m.Attachments.size(); ++i) {
        // The wrapper's other attachments go behind the inner message's own, which keeps the
        // positions in fwd.embeddedAt right. The one that carried the inner message is left out,
        // since its content is now the message itself.
        if (i != own) fwd.Attachments.push_back(std::move(m.Attachments[i]));
      }
      if (fwd.MessageID.empty()) fwd.MessageID = m.MessageID;
      m.embedded.clear();
      m.embeddedAt.clear();
      note = m.Text;
    } else if (auto inl = inlineForward(m)) {
      fwd = std::move(inl->message);
      note = std::move(inl->note);
    } else {
      return;
    }
    // The outermost note wins: the first pass sets it and later passes hand it on, so the words of
    // forwarders in between are dropped.
    fwd.ForwardNote = m.Forwarded ? m.ForwardNote : clip(trimSpace(note), 2000);
    fwd.Forwarded = true;
    m = std::move(fwd);
  }
}

// ---- Saying nothing -------------------------------------------------------------

bool BlankSubject(std::string_view subject) {
  // The repeated group takes a whole chain such as "Re: Fwd[2]: " in one replacement. The colon is
  // required, so "Fwd" alone counts as a word.
  static const RE2 prefixes(R"((?i)^\s*((re|fw|fwd|aw|wg|tr|sv|vs)(\[\d+\])?\s*:\s*)+)");
  std::string s(subject);
  RE2::Replace(&s, prefixes, "");
  return trimSpace(s).empty();
}

// Works by paragraphs, split at empty lines. Every paragraph leaves one empty line behind, dropped
// or not, and so does the end of the input.
std::vector<std::string> dropDisclaimers(const std::vector<std::string>& lines) {
  static constexpr std::string_view kPhrases[] = {
      "intended recipient", "intended solely for", "is confidential", "are confidential",
      "privileged and confidential", "strictly confidential", "if you have received this",
      "if you are not the intended", "this e-mail and any", "this email and any", "this message and any",
      "to unsubscribe", "unsubscribe from", "registered in england", "registered office", "company number",
      "company no.", "vat registration", "vat number", "before printing this"};
  std::vector<std::string> out, para;
  auto close = [&] {
    std::string joined;
    // Lines are joined with a space so that a phrase broken over two lines is still found.
    for (const auto& l : para) {
      if (!joined.empty()) joined += ' ';
      joined += l;
    }
    // Unicode lower case is not needed: the phrases are ASCII.
    joined = lowerASCII(joined);
    size_t words = 0;
    bool inWord = false;
    for (char c : joined) {
      bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      if (!space && !inWord) ++words;
      inWord = !space;
    }
    bool drop = false;
    // Twelve words are the minimum, so a short remark such as "is confidential" is kept as
    // something the sender wrote.
    if (words > 11) {
      for (auto p : kPhrases) {
        if (joined.find(p) != std::string::npos) drop = true;
      }
    }
    if (!drop) out.insert(out.end(), para.begin(), para.end());
    out.emplace_back();
    para.clear();
  };
  for (const auto& l : lines) {
    if (l.empty()) {
      close();
    } else {
      para.push_back(l);
    }
  }
  close();
  return out;
}

std::string wordReplace(std::string_view text, std::string_view word) {
  // Capitals are not counted as word characters, so the text must be lower case already. Bytes
  // from 0x80 up are, so a word touching an accented letter is not taken as standing alone.
  auto inWord = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80; };
  std::string out;
  size_t pos = 0, from = 0;
  // An empty word would match without moving forward, so it skips the loop. pos marks the start of
  // the text not yet copied, from the place where the search goes on.
  while (!word.empty()) {
    size_t at = text.find(word, from);
    if (at == std::string_view::npos) break;
    size_t end = at + word.size();
    bool alone = (at == 0 || !inWord(static_cast<unsigned char>(text[at - 1]))) &&
                 (end == text.size() || !inWord(static_cast<unsigned char>(text[end])));
    if (!alone) {
      from = at + 1;
      continue;
    }
    out.append(text, pos, at - pos);
    // The space keeps the neighbours from running together into a new word.
    out += ' ';
    pos = from = end;
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

bool NothingToSay(std::string_view text) {
  static const RE2 endDash(R"((?i)^(on\b.{0,200}\bwrote:|-{2,}\s*original message\s*-{2,}|_{10,})$)");
  static const RE2 signature(R"((?i)^(sent from (my |mail for |yahoo|outlook|proton)|get outlook for |sent via |sent with ))");
  static const RE2 signOff(
      R"((?i)^(thanks|thank you|thanks again|many thanks|thanks so much|cheers|regards|kind regards|best regards|warm regards|warmest regards|best wishes|all the best|best|sincerely|yours sincerely|yours faithfully|yours truly|speak soon|talk soon|ta)\b[\s,.!]*$)");
  // Greeting words match in any case, but a name must start with a capital: "hi Ann," is a
  // greeting, "hi invoice" is not.
  static const RE2 greeting(
      R"(^(?i:hi|hello|hey|hiya|dear|morning|afternoon|evening|good (?:morning|afternoon|evening)|greetings)(?:,?\s+(?:\p{Lu}[\p{L}'.-]*|(?i:all|team|there|everyone|folks|both)))?(?:\s+\p{Lu}[\p{L}'.-]*){0,2}\s*[,!.:]?$)");
  static const RE2 letterOrDigit(R"([\p{L}\p{Nd}])");
  // Longer phrases stand before their parts, since they are removed in this order. Taking "please"
  // first would turn "please find" into "find", which then counts as content.
  static constexpr std::string_view kFiller[] = {
      "please find attached", "please find enclosed", "please find", "please see attached",
      "please see the attached", "please see", "see attached", "see the attached", "attached please find",
      "attached is", "attached are", "attached", "enclosed", "for your information", "for your records",
      "for your reference", "for info", "fyi", "here you go", "here you are", "here it is", "here they are",
      "as requested", "as discussed", "as promised", "many thanks", "thank you", "thanks", "cheers", "please",
      "hope this helps"};

  std::vector<std::string> kept;
  for (const std::string& raw : splitLines(normalize(text))) {
    std::string line;
    for (size_t i = 0; i < raw.size(); ++i) {
      // The no-break space is two bytes in UTF-8, and RE2's \s does not match it. It becomes a
      // plain space, and the extra step skips its second byte.
      if (raw.compare(i, 2, "\xC2\xA0") == 0) {
        line += ' ';
        ++i;
      } else {
        line += raw[i];
      }
    }
    line = trimSpace(line);
    // Everything below a signature line or the start of a quoted message is ignored, not just the
    // line itself.
    if (line == "--" || RE2::FullMatch(line, endDash)) break;
    if (line.starts_with('>') || RE2::PartialMatch(line, signature)) continue;
    kept.push_back(std::move(line));
  }
  kept = dropDisclaimers(kept);
  // Looks for a sign-off in the last eight lines, blank ones included, from the bottom up; with 20
  // lines these are 12 to 19. The cut takes the names and company lines below it too.
  size_t from = kept.size() > 8 ? kept.size() - 8 : 0;
  for (size_t i = kept.size(); i-- > from;) {
    if (RE2::FullMatch(kept[i], signOff)) {
      kept.resize(i);
      break;
    }
  }
  std::string joined = " ";
  for (const auto& l : kept) {
    // Greetings are tested before lower-casing because the pattern needs the capital of the name.
    if (l.empty() || RE2::FullMatch(l, greeting)) continue;
    joined += lowerUnicode(l);
    joined += ' ';
  }
  for (auto w : kFiller) joined = wordReplace(joined, w);
  // Letters and digits of any script count as content; leftover punctuation does not.
  return !RE2::PartialMatch(joined, letterOrDigit);
}

// Either is enough: a subject of "Fwd:" gives true whatever the body says. The attachments
// themselves are not looked at.
bool Message::OnlyAttachments() const { return BlankSubject(Subject) || NothingToSay(Text); }

}  // namespace velmo::emails
