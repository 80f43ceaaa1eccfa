// The note body format, shared by notes, task descriptions and project
// descriptions: a sanitised HTML fragment of a fixed set of elements,
// attributes and URL schemes, in which mentions of people, tags, project
// references and images are empty custom elements that carry identifiers.
//
// Every body the server receives goes through Parse before it is stored;
// the stored text is the sanitiser's canonical output (the id form), served
// and read again without further cleaning. Other packages see a body only
// through this package: they list its attachments, rewrite them, and turn
// the body into text, Markdown or its served form.
//
// Every function is pure (no database, no shared mutable state) and may run
// on any number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "notebody/tree.hpp"

namespace velmo::notebody {

// The attachment kinds.
enum class Kind : int { Mention = 1, Tag = 2, TagName = 3, Project = 4, Image = 5 };

// The element name of a kind: velmo-mention, velmo-tag, velmo-project or velmo-image.
std::string_view ElementName(Kind k);

// One attachment element. Fields that do not belong to the kind are empty.
struct Attachment {
  enum Kind Kind = notebody::Kind::Mention;
  std::string ID;        // person, tag or project id
  std::string Alias;     // mentions: the name form the body shows
  std::string TagName;   // tags by name
  std::string SignedID;  // images
  std::string Caption;   // images

  // The element in id form.
  std::string HTML() const;
  bool operator==(const Attachment&) const = default;
};

// What a rewrite callback answers for one attachment element: keep writes
// that attachment (possibly another one) in id form; otherwise a non-empty
// text is written in its place as text; neither drops the element.
struct Replacement {
  std::optional<Attachment> keep;
  std::string text;
};

// The replacement that drops the element.
inline const Replacement kDrop{};
// The replacement that writes the text in place of the element.
inline Replacement AsText(std::string text) { return Replacement{std::nullopt, std::move(text)}; }
// The replacement that keeps the attachment unchanged.
Replacement Keep(const Attachment& a);

using Callback = std::function<Replacement(const Attachment&)>;

// The longest clean body the savers keep, in bytes. A body whose clean form
// would be longer may be refused as too long before it is all read (a
// lower bound of its length is past this): the savers answer it as they
// answer a clean body over the limit.
inline constexpr std::size_t kMaxBody = 1048576;

struct Parsed {
  std::string body;                   // the id form
  std::vector<std::string> problems;  // texts that follow the body field's name
  // Refused as longer than kMaxBody; the body and the problems are empty.
  bool tooLong = false;
};

// Sanitises a body into its stored form. An empty input gives an empty
// output and no problems.
Parsed Parse(std::string_view body);

// The memory that parses of bodies from outside may hold together. Each
// parse may take memory in proportion to its body and to the formatting
// elements the tree builder reopens in it, up to 256 MiB; the roads that
// read a body a client sent are admitted to it first, so that many large
// bodies at once queue instead of taking the machine's memory.
class Admissions {
 public:
  struct Limits {
    std::size_t Total;          // bytes the admitted parses may hold together
    std::size_t MaxWaiting;     // beyond as many waiting, a body is refused at once
    std::chrono::milliseconds MaxWait;
    // Parses that may take at most this much (bodies of some tens of
    // kilobytes: what people write) go in at once, outside the pool, so
    // that large bodies never hold up ordinary ones.
    std::size_t Unqueued = 0;
  };
  explicit Admissions(Limits l);
  Admissions(const Admissions&) = delete;
  Admissions& operator=(const Admissions&) = delete;
  // The process's: an eighth of the machine's memory, from 256 MiB to 1
  // GiB, for parses that may take more than 16 MiB.
  static Admissions& Process();
  std::size_t Waiting() const;
  std::size_t Held() const;
  std::size_t Total() const { return limits_.Total; }

 private:
  friend class Admission;
  struct Waiter;
  Status acquire(const Context& ctx, std::size_t bytes);
  void release(std::size_t bytes);
  void grantLocked();

  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Waiter*> queue_;
  std::size_t held_ = 0;
};

// "notebody: too many bodies are being read; try again shortly": an
// admission that waited its longest, or found too many waiting.
const Error& ErrBusy();

// One road's admission, held until it goes. It takes what a parse of a
// body of that size holds; a parse on the road's thread meanwhile that needs
// more (formatting elements the tree builder reopens) waits its turn for
// the whole of it, and when none comes the body is refused and the
// admission tells why.
//
//   notebody::Admission admitted;
//   TRY(admitted.Wait(r.ctx, html.size()));   // ErrBusy(), or the context's end
//   auto parsed = notebody::Parse(html);
//   TRY(admitted.Refusal());                  // likewise, for what the parse needed
class Admission {
 public:
  Admission() = default;
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  // Waits, in turn, until a parse of a body of that size fits in `from`
  // (none: the process's).
  Status Wait(const Context& ctx, std::size_t bodySize, Admissions* from = nullptr);
  // ErrBusy() or the context's end when a parse on the road waited in vain
  // for what it needed (its body was refused meanwhile); ok otherwise.
  Status Refusal() const;

 private:
  friend std::optional<std::size_t> admitParse(std::size_t need);
  std::optional<std::size_t> take(std::size_t need);

  Admissions* from_ = nullptr;
  std::size_t bytes_ = 0;
  Context ctx_;
  Admission* outer_ = nullptr;
  std::optional<Error> refusal_;
};

// How many bodies this thread has parsed: for checks that a road (the
// writer's transaction, say) parses none.
std::uint64_t ParsesHere();

// The error of Rewrite for markup nested too deeply.
const Error& ErrNestedTooDeeply();
// The error of Rewrite and Description for a body whose clean form would be
// longer than kMaxBody.
const Error& ErrTooLong();

// Sanitises a body, asking fn once per readable attachment element, in
// document order, what becomes of it. Unreadable ones are dropped silently.
Result<std::string> Rewrite(std::string_view body, const Callback& fn);

// A body in stored form (what Parse, Rewrite and Bind answer) with fn
// asked once per attachment element, in document order, what becomes of
// it: the bytes Rewrite gives, made without parsing the body, since the
// stored form writes attachment elements in one fixed way and nothing else
// can look like them. This is how savers put what the database says (tags
// made from names, images signed anew) into a body sanitised beforehand,
// and how stored bodies follow renames. A body whose attachment elements
// are not written as the stored form writes them is rewritten by Rewrite.
// `attachments` are those the result holds.
struct Bound {
  std::string body;
  std::vector<Attachment> attachments;
};
Result<Bound> Bind(std::string_view stored, const Callback& fn);

// Every readable attachment of the body in document order, repeats
// included; empty when the body cannot be parsed.
std::vector<Attachment> Attachments(std::string_view body);

// The distinct ids of the attachments of that kind, in order of first appearance.
std::vector<std::string> IDs(const std::vector<Attachment>& list, Kind k);

// The number of image attachments, repeats counted.
int ImageCount(const std::vector<Attachment>& list);

// The sanitiser for project descriptions: every attachment element dropped.
// Fails only with ErrNestedTooDeeply() or ErrTooLong().
Result<std::string> Description(std::string_view text);

// What the caller knows of one image, for the served form.
struct ImageInfo {
  std::string ContentType;
  std::string URL;
  std::string PreviewURL;
  std::string Filename;
  std::int64_t Filesize = 0;
  int Width = 0;
  int Height = 0;

  // Appends the served velmo-image element for the attachment.
  void appendHTML(std::string& out, const Attachment& a) const;
};

using ImageMap = std::unordered_map<std::string, ImageInfo>;

// The state of checklist item number index (items counted from 0 in
// document order over the whole body); none when there is no such item.
std::optional<bool> ChecklistItem(std::string_view body, int index);

// The body with the state of checklist item index set; none exactly when
// ChecklistItem gives none for that index.
std::optional<std::string> WithChecklistItem(std::string_view body, int index, bool checked);

// "info", "warning", or empty when the node is no callout.
std::string_view CalloutKind(const Node* n);

// Whether the node is a li child of a ul whose class holds the word "checklist".
bool isChecklistItem(const Node* n);

// The served form: each image written with its address and size from the
// map, an image missing from the map left out.
std::string Serve(std::string_view body, const ImageMap& images);

// The names with which bodies become text: id to name maps, each possibly
// empty (an id that is not a key is unknown).
struct Names {
  std::unordered_map<std::string, std::string> People;
  std::unordered_map<std::string, std::string> Tags;
  std::unordered_map<std::string, std::string> Projects;
  std::unordered_map<std::string, std::vector<std::string>> Aliases;
  std::unordered_map<std::string, std::string> Images;  // signed id to a name for the image

  // The label with images not shown: "@name", "#tag", "^project" or empty.
  std::string Label(const Attachment& a) const;
  void AddPerson(const std::string& id, std::string name, std::vector<std::string> aliases);

  std::string label(bool images, const Attachment& a) const;
};

// The plain text with line structure, images shown; trailing line breaks removed.
std::string BodyText(std::string_view body, const Names& names);
// Whether BodyText with no names shows a character that is not white
// space: what the savers ask to know that a body is not empty. A body in
// stored form is answered without a parse.
bool ShowsText(std::string_view body);
// The reading text for the AI: plain text with "## " before headings and
// "[x] " or "[ ] " before checklist items.
std::string ReadingText(std::string_view body, const Names& names);
// The flat text of the first 5000 characters of the body's markup.
std::string Excerpt(std::string_view body, const Names& names);
// The flat text of the whole body, images not shown.
std::string TitleText(std::string_view body, const Names& names);
// The flat text with each attachment a space: what search indexes store.
std::string SearchText(std::string_view body);
// SearchText, or for a body in stored form only its start once that passes
// `bytes` bytes: a start of SearchText that `whole` says is all of it or not.
struct TextStart {
  std::string text;
  bool whole = true;
};
TextStart SearchTextStart(std::string_view body, std::size_t bytes);
// The title when not empty, else the text cut to 60 characters, else "Untitled note".
std::string Name(std::string_view title, std::string_view text);
// The text cut to n characters with "..." at a space where there is one.
std::string Truncate(std::string_view text, int n);
// The parsed body with attachments replaced for the PDF export: images as
// velmo-image (signed-id, caption), mentions, tags and projects as
// velmo-label elements (data-kind) holding their label.
Fragment Tree(std::string_view body, const Names& names);

// The body as Markdown (CommonMark with strikethrough, task lists, alerts
// and ==highlight==); every line ends with a line feed, empty for a body
// with nothing to write.
std::string Markdown(std::string_view body, const Names& names);
// "# " and the title as one heading line, or empty for a blank title.
std::string MarkdownTitle(std::string_view title);

}  // namespace velmo::notebody
