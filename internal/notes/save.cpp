// The note record and its save road: reading the create and update body,
// the one save through which every change of a note's title, category,
// mood, kind or body passes, and the small readers shared by the package.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "api/decode.hpp"
#include "api/errors.hpp"
#include "base/encoding.hpp"
#include "base/html.hpp"
#include "categories/categories.hpp"
#include "notes/internal.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "sync/sync.hpp"
#include "tags/tags.hpp"
#include "text/text.hpp"
#include "uploads/uploads.hpp"
#include "vocab/vocab.hpp"

namespace velmo::notes {

// Vocabulary ------------------------------------------------------------------

const std::vector<std::string>& kindKeys() {
  // Built on the first call and kept for the life of the program, so callers may hold on to the
  // reference.
  static const std::vector<std::string> keys = vocab::Keys("note_kinds");
  return keys;
}

const std::map<std::string, std::string>& kindLabels() {
  // An entry without a label gets an empty one, but an entry without a key throws. A throw leaves
  // the static unset, so the next call tries again.
  static const std::map<std::string, std::string> labels = [] {
    std::map<std::string, std::string> out;
    boost::system::error_code ec;
    auto v = boost::json::parse(vocab::List("note_kinds"), ec);
    if (ec || !v.is_array()) throw std::runtime_error("notes: note_kinds: " + ec.message());
    for (const auto& item : v.as_array()) {
      const auto* o = item.if_object();
      if (!o) throw std::runtime_error("notes: note_kinds: an entry is not an object");
      const auto* k = o->if_contains("key");
      const auto* l = o->if_contains("label");
      if (!k || !k->is_string()) throw std::runtime_error("notes: note_kinds: an entry has no key");
      out[std::string(k->as_string())] = l && l->is_string() ? std::string(l->as_string()) : std::string();
    }
    return out;
  }();
  return labels;
}

const std::vector<std::string>& moodKeys() {
  static const std::vector<std::string> keys = vocab::Keys("moods");
  return keys;
}

bool isKind(std::string_view k) {
  const auto& keys = kindKeys();
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

static bool isMood(std::string_view m) {
  const auto& keys = moodKeys();
  return std::find(keys.begin(), keys.end(), m) != keys.end();
}

// Rows ------------------------------------------------------------------------

Status scanNote(const db::Rows& rows, note& n) {
  // Columns are read by position, so this order must match kNoteColumns. A column added to one has
  // to be added at the same place in the other.
  return rows.Scan(n.id, n.title, n.categoryID, n.mood, n.kind, n.kindSource, n.body, n.imageCount, n.editVersion,
                   n.editedAt, n.pinnedAt, n.deletedAt, n.createdAt, n.updatedAt, n.depositedAt, n.depositSource);
}

// A note that is deleted and one that never existed give the same NotFound.
Result<note> liveNote(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM notes WHERE id = ? AND deleted_at IS NULL", kNoteColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  note n;
  TRY(scanNote(rows, n));
  return n;
}

Result<std::vector<std::string>> idList(const db::Tx& tx, std::string_view query, std::span<const db::Arg> args) {
  return db::SelectIDs(tx, query, args);
}

// Keeps the caller's order and repeats: for b, x, b, a with x deleted, the result is b, b, a. The
// query itself sees each id once, through the set.
Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  std::set<std::string> distinct(ids.begin(), ids.end());
  std::vector<std::string> unique(distinct.begin(), distinct.end());
  auto live = TRY(idList(
      tx, fmt::format("SELECT id FROM notes WHERE deleted_at IS NULL AND id IN ({})", db::Marks(unique.size())),
      db::TextArgs(unique)));
  std::set<std::string> found(live.begin(), live.end());
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (found.contains(id)) out.push_back(id);
  return out;
}

Result<std::pair<std::int64_t, std::int64_t>> Counts(const db::Tx& tx, Time since) {
  std::int64_t edited = 0, pinned = 0;
  // Each comparison yields 0 or 1, so the sums count rows. Over no rows a sum is NULL, which
  // coalesce turns into 0.
  TRY(tx.QueryRow("SELECT coalesce(sum(edited_at >= ?), 0), coalesce(sum(pinned_at IS NOT NULL), 0) FROM notes "
                  "WHERE deleted_at IS NULL",
                  since)
          .Scan(edited, pinned));
  return std::pair{edited, pinned};
}

// Looks at live notes only, so it turns false again once the last one is deleted.
Result<bool> Started(const db::Tx& tx) {
  bool any = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM notes WHERE deleted_at IS NULL)").Scan(any));
  return any;
}

// Reading the input -----------------------------------------------------------

Prepared prepare(std::string_view html) {
  auto parsed = notebody::Parse(html);
  Prepared p{std::move(parsed.body), std::move(parsed.problems), {}, false, {}, parsed.tooLong};
  // Read from the parsed body rather than from the incoming HTML, so the list matches what Bind
  // will walk in save. The later comparison of the two counts depends on that.
  p.attachments = notebody::Attachments(p.body);
  p.text = notebody::ShowsText(p.body);
  // A body too long to keep is refused before anything reads its index.
  if (p.body.size() <= kMaxBody) p.indexed = indexedBody(p.body);
  return p;
}

// Marks body_html as given with a placeholder value; save takes the body from the prepared form
// and does not look at the placeholder.
void fields::setBody(std::string_view html) {
  input.body_html = api::Some(api::RawJSON("\"\""));
  body = prepare(html);
}

// Works on the raw JSON text so that it can be strict about the form: 7 passes, with or without
// spaces around it, while 7.0, 7e0, "7", 0 and -7 are refused.
Result<std::int64_t> editVersion(const api::RawJSON& raw) {
  auto refuse = [] { return Fail(api::ParamError("edit_version", "must be a positive integer")); };
  std::string_view t = raw.text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  if (t.empty() || t.find_first_of(".eE\"") != std::string_view::npos) return refuse();
  std::int64_t v = 0;
  if (!api::json::Unmarshal(t, v) || v <= 0) return refuse();
  return v;
}

// Sends the stored version along in the details. A client that sent 3 when the note is at 5 is
// told both numbers.
Error staleEdit(std::int64_t sent, std::int64_t stored) {
  api::Error e{.Status = 409,
               .Code = "conflict",
               .Message = fmt::format("The note was changed after edit_version {}. Fetch it and try again.", sent)};
  e.Details["edit_version"] = {fmt::format("is out of date; the note is at {}", stored)};
  return e;
}

// Keeps three cases of body_html apart. Left out, f.body stays unset and the stored body is kept;
// null gives an empty body, which clears it; a string is parsed here, ahead of the save.
Result<fields> decode(const Store& s, http::Request& r) {
  fields f;
  TRY(api::Decode(r, "note", f.input));
  const auto& b = f.input.body_html;
  if (b.Set && !b.Null) {
    std::string body;
    if (!api::json::Unmarshal(b.Value.text, body)) return Fail(api::ParamError("body_html", "must be a string"));
    notebody::Admission admitted;
    auto busy = [](const velmo::Error& e) { return e.Is(notebody::ErrBusy()) ? velmo::Error(api::ReadingBusy()) : e; };
    // Waits for admission by body size before the parse, and asks for a refusal once more after
    // it. At both points ErrBusy becomes the API's busy answer, and other errors pass through
    // unchanged.
    if (auto st = admitted.Wait(r.ctx, body.size(), s.Parses); !st) return Fail(busy(st.error()));
    f.body = prepare(body);
    if (auto st = admitted.Refusal(); !st) return Fail(busy(st.error()));
  } else if (b.Set) {
    f.body = Prepared{};
  }
  if (f.input.edit_version.Set) {
    // A null version is refused rather than read as left out, since leaving it out turns the stale
    // check off.
    if (f.input.edit_version.Null) return Fail(api::ParamError("edit_version", "must be a positive integer"));
    f.version = TRY(editVersion(f.input.edit_version.Value));
  }
  return f;
}

// Saving ----------------------------------------------------------------------

namespace {

// Collects distinct messages up to kMaxProblems. Once it is full the save is bound to be refused,
// so the loop over attachments uses full() to skip further lookups.
struct problems {
  std::vector<std::string> list;
  void add(std::string p) {
    if (list.size() >= kMaxProblems) return;
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
  }
  bool full() const { return list.size() >= kMaxProblems; }
};

// Names of up to 30 characters are shown whole. One of 31 becomes its first 27 and three dots,
// which is 30 again.
std::string shownTag(const std::string& name) {
  return RuneCount(name) > 30 ? std::string(FirstRunes(name, 27)) + "..." : name;
}

// Replaces the note's rows in the three link tables with what the bound body holds. With no
// attachments the note ends up with no rows at all.
Status syncReferences(const Store& s, const db::Tx& tx, const std::string& id,
                      const std::vector<notebody::Attachment>& atts) {
  auto tagIDs = notebody::IDs(atts, notebody::Kind::Tag);
  const db::Arg one[] = {db::Arg(id)};
  auto stored = TRY(idList(tx, "SELECT tag_id FROM taggings WHERE note_id = ?", one));
  // Has to be worked out before the delete below. With a and b stored and b and c in the new body,
  // only a is dropped.
  std::vector<std::string> dropped;
  for (const auto& t : stored)
    if (std::find(tagIDs.begin(), tagIDs.end(), t) == tagIDs.end()) dropped.push_back(t);
  TRY(tx.Exec("DELETE FROM taggings WHERE note_id = ?", id));
  for (const auto& t : tagIDs) TRY(tx.Exec("INSERT INTO taggings (note_id, tag_id) VALUES (?, ?)", id, t));
  // Must follow the inserts, because the clean-up goes by the taggings that exist at that moment.
  // A dropped tag that another note still carries stays.
  if (s.Tags && !dropped.empty()) TRY(s.Tags->DeleteUnused(tx, dropped));

  auto personIDs = notebody::IDs(atts, notebody::Kind::Mention);
  auto known = TRY(people::Lookup(tx, personIDs));
  TRY(tx.Exec("DELETE FROM mentions WHERE note_id = ?", id));
  // A mention of an unknown person gets no row, yet its element stays in the body; save does not
  // report it. Projects need no such test here, because save has refused unknown ones by now.
  for (const auto& p : personIDs)
    if (known.contains(p)) TRY(tx.Exec("INSERT INTO mentions (note_id, person_id) VALUES (?, ?)", id, p));

  TRY(tx.Exec("DELETE FROM project_references WHERE note_id = ?", id));
  for (const auto& p : notebody::IDs(atts, notebody::Kind::Project))
    TRY(tx.Exec("INSERT INTO project_references (note_id, project_id) VALUES (?, ?)", id, p));
  return {};
}

// A missing value and an empty string count as different.
bool sameText(const OptText& a, const OptText& b) { return a == b; }

}  // namespace

// Creates a note when stored is empty and updates it otherwise, returning the id. It first works
// out the new values and gathers all complaints, then checks the version, and only after that
// resolves tags and writes the row, links, search text and hooks. It runs in the caller's
// transaction, which an error must roll back.
Result<std::string> save(const Store& s, const db::Tx& tx, const std::optional<note>& stored, const fields& f) {
  const Input& in = f.input;
  valid::Errors errs;

  // 1. Title.
  OptText title = stored ? stored->title : OptText();
  // A field that was not sent keeps its stored value, and null clears it. A title that squishes to
  // nothing is cleared as well, so an empty title is not stored.
  if (in.title.Set) {
    title.reset();
    if (!in.title.Null) {
      std::string t = text::Squish(in.title.Value);
      if (!t.empty()) title = std::move(t);
    }
  }
  // Measured in characters, not bytes, so accented letters do not use up the limit faster.
  bool titleTooLong = title && RuneCount(*title) > std::size_t(kMaxTitle);

  // 2-4. Category, mood, kind.
  OptText category = stored ? stored->categoryID : OptText();
  bool badCategory = false;
  if (in.category_id.Set) {
    category.reset();
    if (!in.category_id.Null) {
      category = in.category_id.Value;
      // The result is only noted here and reported in step 6 with the others; TRY leaves early
      // just for a failed query.
      badCategory = !TRY(categories::Exists(tx, *category));
    }
  }
  OptText mood = stored ? stored->mood : OptText();
  bool badMood = false;
  if (in.mood.Set) {
    mood.reset();
    if (!in.mood.Null) {
      mood = in.mood.Value;
      badMood = !isMood(*mood);
    }
  }
  OptText kind = stored ? stored->kind : OptText();
  OptText kindSource = stored ? stored->kindSource : OptText();
  bool badKind = false;
  if (in.kind.Set) {
    kind.reset();
    // Sending a kind at all, even null, makes the owner its source. Without one, the stored source
    // stays.
    kindSource = "owner";
    if (!in.kind.Null) {
      kind = in.kind.Value;
      badKind = !isKind(*kind);
    }
  }

  // 5. The body's attachments.
  problems bodyProblems;
  // Records whether the body holds something worth keeping; a note needs either this or a title.
  bool content = false, tooLong = false;
  std::vector<std::string> pendingTags;  // tag names to find or make, distinct ignoring case
  std::map<std::string, std::string> images;  // signed id -> upload id, the images that passed
  std::vector<std::string> uploadOrder;
  if (f.body) {
    // The parser's complaints go in first, so they take the first places under the cap.
    for (const auto& p : f.body->problems) bodyProblems.add(p);
    // These remember the answers by id, so a tag or project named ten times costs one query.
    std::map<std::string, bool> tagSeen, projectSeen;
    std::set<std::string> imageSeen, nameSeen;
    for (const auto& a : f.body->attachments) {
      switch (a.Kind) {
        case notebody::Kind::Mention:
          content = true;
          break;
        case notebody::Kind::Tag:
          content = true;
          if (!bodyProblems.full() && !tagSeen.contains(a.ID)) {
            bool exists = false;
            TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM tags WHERE id = ?)", a.ID).Scan(exists));
            tagSeen[a.ID] = exists;
            if (!exists) bodyProblems.add(fmt::format("has a tag that doesn't exist (tag-id {})", a.ID));
          }
          break;
        case notebody::Kind::TagName: {
          std::string name = tags::NormalizeName(a.TagName);
          if (name.empty()) break;
          if (auto p = tags::Problem(name); !p.empty()) {
            bodyProblems.add(fmt::format("has a tag that {}: \u201c{}\u201d", p, shownTag(name)));
            break;
          }
          // Names that fold to the same text are queued once, in the spelling met first.
          if (nameSeen.insert(text::Fold(name)).second) pendingTags.push_back(name);
          content = true;
          break;
        }
        case notebody::Kind::Project: {
          if (bodyProblems.full()) break;
          auto it = projectSeen.find(a.ID);
          if (it == projectSeen.end()) {
            bool exists = TRY(projects::Exists(tx, a.ID));
            it = projectSeen.emplace(a.ID, exists).first;
            if (!exists) bodyProblems.add(fmt::format("has a project that doesn't exist (project-id {})", a.ID));
          }
          if (it->second) content = true;
          break;
        }
        case notebody::Kind::Image: {
          // An image that already passed counts again without a second check. One that failed is
          // in imageSeen but not in images, so it is skipped and its problem is not looked up
          // again.
          if (images.contains(a.SignedID)) {
            content = true;
            break;
          }
          if (bodyProblems.full() || !imageSeen.insert(a.SignedID).second) break;
          auto c = TRY(checkImage(s, tx, a.SignedID));
          if (!c.problem.empty()) {
            bodyProblems.add(c.problem);
            break;
          }
          images[a.SignedID] = c.uploadID;
          // The map is sorted by signed id, so the order of first appearance is kept apart for
          // syncImages.
          uploadOrder.push_back(c.uploadID);
          content = true;
          break;
        }
      }
    }
    // A body refused as too long is not said to be empty as well.
    if (!content) content = f.body->text || f.body->tooLong;
    tooLong = f.body->tooLong || f.body->body.size() > kMaxBody;
  } else {
    // With no body sent, the stored one decides. A new note without a body therefore needs a
    // title.
    content = stored && !stored->body.empty();
  }

  // 6. Validation, every message at once.
  if (titleTooLong) errs.Add("title", fmt::format("is too long (maximum is {} characters)", kMaxTitle));
  if (!title && !content) errs.Add("base", "Write a title or something in the note");
  if (tooLong) errs.Add("body", "is too long (at most 1 MB)");
  if (badCategory) errs.Add("category_id", "doesn't exist");
  if (badMood) errs.Add("mood", "is not included in the list");
  if (badKind) errs.Add("kind", "is not included in the list");
  for (const auto& p : bodyProblems.list) errs.Add("body", p);
  // Leaves here with the whole list if anything was added. Nothing has been written up to this
  // point.
  TRY(errs.Err());

  // 7. Stale edit.
  if (stored && f.version && *f.version != stored->editVersion) return Fail(staleEdit(*f.version, stored->editVersion));

  // 8. Tags and the stored form: the body was sanitised before the
  // transaction, so only what the database says goes in.
  std::string body = stored ? stored->body : std::string();
  std::vector<notebody::Attachment> atts;
  std::int64_t imageCount = stored ? stored->imageCount : 0;
  std::map<std::string, std::string> indexed;
  // True for a new note even without a body, so the link and image steps run for it too.
  bool bodyChanged = !stored;
  if (f.body) {
    // Typed names are turned into tags only now, so a request refused by validation or as stale
    // leaves no new tags behind.
    auto typed = TRY(tags::TypedTags::Make(tx, pendingTags));
    auto bound = TRY(notebody::Bind(f.body->body, [&](const notebody::Attachment& a) -> notebody::Replacement {
      switch (a.Kind) {
        case notebody::Kind::Mention:
        case notebody::Kind::Tag:
        case notebody::Kind::Project:
          return notebody::Keep(a);
        case notebody::Kind::TagName:
          return typed.Resolve(a);
        case notebody::Kind::Image: {
          auto it = images.find(a.SignedID);
          // Only images that passed the check above are kept; without an uploads service all of
          // them are dropped.
          if (it == images.end() || !s.Uploads) return notebody::kDrop;
          notebody::Attachment img;
          img.Kind = notebody::Kind::Image;
          // Builds the element afresh from the upload id found by the check, carrying over nothing
          // but the caption.
          img.SignedID = s.Uploads->SignedID(it->second);
          img.Caption = a.Caption;
          return notebody::Keep(img);
        }
      }
      return notebody::kDrop;
    }));
    // Measured again because binding changes the length: typed names become resolved tags and
    // images get new signed ids, so a body just under the limit can end above it.
    if (bound.body.size() > kMaxBody) {
      valid::Errors big;
      big.Add("body", "is too long (at most 1 MB)");
      return Fail(big.Err().error());
    }
    body = std::move(bound.body);
    atts = std::move(bound.attachments);
    // Counted after binding, so dropped images are left out.
    imageCount = notebody::ImageCount(atts);
    // Compares the bound form with the stored one, so differences that parsing and binding remove
    // do not count as a change.
    if (stored) bodyChanged = body != stored->body;
  }

  // 9-10. What changed.
  bool titleChanged = stored ? !sameText(title, stored->title) : bool(title);
  // The source counts too: sending the kind a note already has is still a change if its source was
  // not the owner.
  bool otherChanged = stored && (!sameText(category, stored->categoryID) || !sameText(mood, stored->mood) ||
                                 !sameText(kind, stored->kind) || !sameText(kindSource, stored->kindSource));
  // A save that changes nothing ends here: no new version, no new times, and no hooks.
  if (stored && !titleChanged && !otherChanged && !bodyChanged) return stored->id;

  // 11. The row.
  std::int64_t now = UnixMillis(tx.Now());
  std::string id;
  if (stored) {
    id = stored->id;
    // The version goes up by one for each real change, and edited_at moves with updated_at. The
    // reactions to other records move only updated_at.
    TRY(tx.Exec("UPDATE notes SET title = ?, category_id = ?, mood = ?, kind = ?, kind_source = ?, body_html = ?, "
                "image_count = ?, edit_version = edit_version + 1, edited_at = ?, updated_at = ? WHERE id = ?",
                title, category, mood, kind, kindSource, body, imageCount, now, now, id));
  } else {
    // A deposit brings its own id, which lets AddDeposited recognise it when it arrives again.
    id = f.deposit ? f.deposit->ID : tx.NewID();
    OptMs depositedAt;
    OptText source;
    if (f.deposit) {
      depositedAt = UnixMillis(f.deposit->At);
      if (!f.deposit->Source.empty()) source = f.deposit->Source;
    }
    // What ReleaseTitle and the search refresh below would set, written
    // with the row: each later UPDATE would write the whole row again,
    // body and all.
    const bool searchReady = f.body && atts.size() == f.body->attachments.size();
    // Counted in characters of the indexed text. The zero stands when the prepared text cannot be
    // used, and the refresh further down still runs.
    const std::int64_t searchLength = searchReady ? std::int64_t(RuneCount(f.body->indexed)) : 0;
    TRY(tx.Exec("INSERT INTO notes (id, title, category_id, mood, kind, kind_source, body_html, image_count, "
                "edit_version, edited_at, created_at, updated_at, deposited_at, deposit_source, auto_title, "
                "search_body_length) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?)",
                id, title, category, mood, kind, kindSource, body, imageCount, now, now, now, depositedAt, source,
                std::int64_t(titleChanged ? 0 : 1), searchLength));
  }

  // A title the owner set, changed or cleared is theirs for good; the AI's
  // own subscriber does the same, so this only keeps an owner's title from
  // reading as generated while no AI service follows the saves.
  if (titleChanged) TRY(ReleaseTitle(tx, id));

  // 12-13. Links and search.
  if (bodyChanged) {
    // When the body was cleared, atts is empty, so this removes the old links.
    TRY(syncReferences(s, tx, id, atts));
    TRY(syncImages(s, tx, id, uploadOrder));
  }
  // Every attachment kept (each reads as a space), the body's search text
  // is the one prepared with it.
  if (f.body && atts.size() == f.body->attachments.size()) indexed[id] = f.body->indexed;
  // A change of category, mood or kind alone skips the refresh.
  if (!stored || titleChanged || bodyChanged) TRY(refreshSearch(tx, {id}, indexed));

  // 14. Hooks.
  Saved saved{id, !stored, titleChanged, bodyChanged};
  // Runs last and in the same transaction, so subscribers find the row, links and search text
  // finished. An error from one of them fails the whole save.
  TRY(s.Hooks.Saved.Run(tx, saved));
  return id;
}

// For other packages ----------------------------------------------------------

Result<std::string> Store::CreateNote(const db::Tx& tx, const New& n) const {
  // An empty string means not given, so leaving out the kind also leaves its source unset, while a
  // given kind is recorded as the owner's.
  fields f;
  if (!n.Title.empty()) f.input.title = api::Some(n.Title);
  if (!n.CategoryID.empty()) f.input.category_id = api::Some(n.CategoryID);
  if (!n.Mood.empty()) f.input.mood = api::Some(n.Mood);
  if (!n.Kind.empty()) f.input.kind = api::Some(n.Kind);
  if (!n.BodyHTML.empty()) f.setBody(n.BodyHTML);
  return save(*this, tx, std::nullopt, f);
}

Result<std::string> Store::Create(const db::Tx& tx, std::string_view title, std::string_view categoryID,
                                  std::string_view bodyHTML) const {
  return CreateNote(tx, New{std::string(title), std::string(categoryID), {}, {}, std::string(bodyHTML)});
}

// Turns the names in a deposit into elements, adds them to the body as one last paragraph, and
// sends the result through the ordinary save with its checks.
Status Store::AddDeposited(const db::Tx& tx, const Deposited& d) const {
  // A deposit whose id is already known ends as a success, so the sender may repeat it without
  // making a second note.
  if (TRY(sync::Seen(tx, sync::Table("notes"), "note", d.ID))) return {};
  std::vector<std::string> elements;
  for (const auto& name : d.People) {
    auto m = TRY(people::Match(tx, name));
    // People and projects that match nothing are left out without an error. Tags go in by name
    // instead, and save finds or makes them; a name it refuses fails the whole deposit.
    if (m.ID.empty()) continue;
    std::string e = "<velmo-mention person-id=\"" + m.ID + "\"";
    // The alias lands inside a quoted attribute, so a quote or an angle bracket in it must be
    // escaped to keep the element whole.
    if (!m.Alias.empty()) e += " alias=\"" + HTMLEscaped(m.Alias) + "\"";
    elements.push_back(e + "></velmo-mention>");
  }
  for (const auto& name : d.Projects)
    if (auto id = TRY(projects::Named(tx, name)))
      elements.push_back("<velmo-project project-id=\"" + *id + "\"></velmo-project>");
  for (const auto& name : d.Tags) elements.push_back("<velmo-tag tag-name=\"" + HTMLEscaped(name) + "\"></velmo-tag>");
  std::string body = d.BodyHTML;
  if (!elements.empty()) {
    body += "<p>";
    // Puts a space between elements but none before the first, giving "<p>one two</p>" for two.
    for (std::size_t i = 0; i < elements.size(); ++i) body += (i ? " " : "") + elements[i];
    body += "</p>";
  }
  fields f;
  // Borrowed, not copied: the pointer is used only during the save call below, while the caller's
  // deposit is still there.
  f.deposit = &d;
  if (!d.Title.empty()) f.input.title = api::Some(d.Title);
  if (!body.empty()) f.setBody(body);
  if (!d.Category.empty())
    if (auto c = TRY(categories::Named(tx, d.Category))) f.input.category_id = api::Some(*c);
  TRY(save(*this, tx, std::nullopt, f));
  return {};
}

}  // namespace velmo::notes
