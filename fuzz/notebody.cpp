// The note body sanitiser and everything that reads a stored body. Beyond not
// crashing: sanitising the stored form again changes nothing; binding
// replacements into it gives what rewriting it gives, and reading it
// without a parse what the parse reads; a checklist
// item set reads back as set, and exists exactly where it could be read;
// a body read as written without a parse is the tree the parse builds, and
// one taken as stored without a parse is what the parse gives;
// Markdown output is whole lines; the tags the scan before the parse
// counts as surely written are no more than the stored form's.
//
// Input: an HTML fragment, as a client sends a body.
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"

namespace {

// The bytes of the tags of a body in stored form, where every "<" starts a
// tag and the next ">" ends it.
std::size_t tagBytes(std::string_view stored) {
  std::size_t n = 0;
  for (std::size_t at = stored.find('<'); at != std::string_view::npos; at = stored.find('<', at + 1)) {
    std::size_t end = stored.find('>', at);
    if (end == std::string_view::npos) break;
    n += end - at + 1;
    at = end;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  std::string_view in = Input(data, size);

  notebody::Parsed p = notebody::Parse(in);
  const std::string& body = p.body;
  if (!p.tooLong && !(body.empty() && !p.problems.empty())) {
    std::string clean;
    std::optional<char32_t> standIns;
    std::size_t counted = notebody::scanMarkup(notebody::gumboInput(in, clean, standIns), {}).cleanAtLeast;
    Check(counted <= tagBytes(body), "the tags counted as surely written are written",
          std::string(in) + "\n---\n" + body);
  }
  if (notebody::sanitizesToItself(in)) {
    notebody::Parsed full = notebody::parseRepeating(in);
    Check(full.body == in && full.problems.empty(), "a body known to sanitise to itself is what the parse gives",
          std::string(in) + "\n---\n" + full.body);
  }
  notebody::Parsed again = notebody::Parse(body);
  Check(again.body == body, "a stored body sanitised again is the same", body + "\n---\n" + again.body);

  auto relabel = [](const notebody::Attachment& a) {
    if (a.Kind == notebody::Kind::Image) return notebody::AsText("[image]");
    if (a.Kind == notebody::Kind::TagName) return notebody::kDrop;
    return notebody::Keep(a);
  };
  (void)notebody::Rewrite(in, relabel);
  auto rewritten = notebody::Rewrite(body, relabel);
  auto bound = notebody::Bind(body, relabel);
  Check(rewritten.has_value() && bound.has_value() && bound->body == *rewritten,
        "binding into a stored body gives what rewriting it gives", body);
  (void)notebody::Description(in);

  // What the server does with a stored body.
  auto list = notebody::Attachments(body);
  (void)notebody::IDs(list, notebody::Kind::Mention);
  (void)notebody::ImageCount(list);
  notebody::Names names;
  for (const auto& a : list) {
    if (a.Kind == notebody::Kind::Mention) names.AddPerson(a.ID, "Ann", {"Annie"});
    if (a.Kind == notebody::Kind::Tag) names.Tags[a.ID] = "work";
    if (a.Kind == notebody::Kind::Image) names.Images[a.SignedID] = "photo.png";
  }
  notebody::ImageMap images;
  for (const auto& a : list)
    if (a.Kind == notebody::Kind::Image) images[a.SignedID] = {"image/png", "/files/x", "/files/x/p", "x.png", 3, 2, 1};
  (void)notebody::Serve(body, images);
  (void)notebody::BodyText(body, names);
  Check(notebody::ShowsText(body) == notebody::hasNonSpace(notebody::BodyText(body, {})),
        "whether a stored body shows text is what its text says", body);
  (void)notebody::ReadingText(body, names);
  (void)notebody::Excerpt(body, names);
  std::string title = notebody::TitleText(body, names);
  (void)notebody::Name("", title);
  Check(notebody::SearchText(body) == notebody::parsedSearchText(body), "a stored body's search text is the parse's",
        body);
  if (auto literal = notebody::storedFragment(body)) {
    auto parsed = notebody::gumboFragment(body);
    Check(parsed && notebody::sameTree(literal->Root(), parsed->Root()), "a stored body read as written is the parse's tree",
          body);
  }
  if (auto literal = notebody::storedFragment(in)) {
    auto parsed = notebody::gumboFragment(in);
    Check(!parsed || notebody::sameTree(literal->Root(), parsed->Root()), "markup read as written is the parse's tree",
          std::string(in));
  }
  (void)notebody::Tree(body, names);
  std::string md = notebody::Markdown(body, names);
  Check(md.empty() || md.back() == '\n', "Markdown is whole lines", md);

  for (int i = 0; i < 3; ++i) {
    auto state = notebody::ChecklistItem(body, i);
    auto set = notebody::WithChecklistItem(body, i, !state.value_or(false));
    Check(state.has_value() == set.has_value(), "a checklist item can be set exactly where it can be read");
    if (!set) break;
    Check(notebody::ChecklistItem(*set, i) == !*state, "a checklist item set reads back as set", *set);
  }
  return 0;
}
