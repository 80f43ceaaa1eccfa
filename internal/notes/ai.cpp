// The AI's readers and writers: which notes are worth reading, each note's
// text with the names it refers to, its fingerprint, and the generated
// titles and types written back only while the owner has not taken them
// over and the note has not been edited since it was read.
#include <fmt/format.h>
#include <openssl/sha.h>

#include "api/errors.hpp"
#include "base/encoding.hpp"
#include "notes/internal.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tags/tags.hpp"
#include "text/text.hpp"

namespace velmo::notes {

namespace {

// Work on a note comes in two halves: a read that hands out its text or edit version, and a later
// write that must present that version again. ForTitle also returns a digest of the text it read,
// which the two Apply functions store beside the result. They check ownership and version in the
// database first, and answer false without changing the row when either no longer fits. The SQL
// fragments here keep the queries agreed on which notes are readable or still waiting, and every
// query runs on the caller's transaction.
const std::string kReadable = fmt::format("deleted_at IS NULL AND search_body_length >= {}", kReadableLength);
// The same test for queries that alias notes as n; the two must change together.
const std::string kReadableN = fmt::format("n.deleted_at IS NULL AND n.search_body_length >= {}", kReadableLength);
// One open half is enough: a note whose title is the owner's but whose kind is not still passes.
// ForTitle therefore reports the two permissions separately.
constexpr std::string_view kMayAI = " AND (auto_title = 1 OR (kind_source IS NULL OR kind_source = 'ai'))";
constexpr std::string_view kWaitingTitle = " AND title IS NULL AND auto_title = 1";
// A digest without a source marks a try that gave no usable kind, and such a note is no longer
// waiting.
constexpr std::string_view kUntyped = " AND kind_source IS NULL AND kind_digest IS NULL";
// Both limits count characters through RuneCount, not bytes.
constexpr std::size_t kReadingMax = 24000;
constexpr std::size_t kTitleMax = 8000;

// An empty digest is stored as NULL, which the waiting test for kinds reads as not yet tried.
OptText digestOrNull(std::string_view d) { return d.empty() ? OptText() : OptText(std::string(d)); }

// Counts the steps from whitespace into a word, so "a  b" gives 2 however many spaces lie between.
// Only ASCII whitespace separates words.
int words(std::string_view s) {
  int n = 0;
  bool in = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

}  // namespace

std::string hexDigest(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

Result<std::set<std::string>> titlesGenerated(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::set<std::string> out;
  // Returns early so that no query is built with an empty IN list.
  if (ids.empty()) return out;
  for (auto& id : TRY(idList(
           tx,
           fmt::format("SELECT id FROM notes WHERE auto_title = 1 AND title IS NOT NULL AND id IN ({})",
                       db::Marks(ids.size())),
           db::TextArgs(ids))))
    out.insert(std::move(id));
  return out;
}

// Parses the attachments once, then looks up people, tags and projects by the ids found. An id
// that a lookup does not return simply gets no entry.
Result<notebody::Names> bodyNames(const db::Tx& tx, std::string_view body) {
  auto atts = notebody::Attachments(body);
  notebody::Names n;
  for (const auto& [id, p] : TRY(people::Lookup(tx, notebody::IDs(atts, notebody::Kind::Mention))))
    n.AddPerson(id, p.Name, p.Aliases);
  for (auto& [id, name] : TRY(tags::Names(tx, notebody::IDs(atts, notebody::Kind::Tag)))) n.Tags[id] = std::move(name);
  for (auto& [id, name] : TRY(projects::Names(tx, notebody::IDs(atts, notebody::Kind::Project))))
    n.Projects[id] = std::move(name);
  return n;
}

// Reading for insights ------------------------------------------------------------

Result<std::optional<Reading>> ForReading(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT body_html, title, kind, created_at, edited_at, edit_version FROM notes "
                                       "WHERE id = ? AND {}",
                                       kReadable),
                           id));
  // A missing, deleted or too short note gives an empty optional, not an error.
  if (!TRY(rows.Next())) return std::optional<Reading>();
  Reading out;
  std::string body;
  OptText title, kind;
  TRY(rows.Scan(body, title, kind, out.CreatedAt, out.EditedAt, out.EditVersion));
  out.ID = id;
  out.Title = title.value_or("");
  out.Kind = kind.value_or("");
  // A failure of any later step is the failure of the read: a note that
  // could not be prepared is not a note that isn't there.
  auto names = TRY(bodyNames(tx, body));
  std::string text = notebody::ReadingText(body, names);
  // Counted before the cut below, so Words describes the whole note even when Text is shortened.
  out.Words = words(text);
  if (RuneCount(text) > kReadingMax) {
    text = std::string(FirstRunes(text, kReadingMax));
    out.Truncated = true;
  }
  out.Text = std::move(text);
  // The ids come from the full body, so people and projects mentioned past the cut are still
  // listed.
  auto atts = notebody::Attachments(body);
  out.PersonIDs = notebody::IDs(atts, notebody::Kind::Mention);
  out.ProjectIDs = notebody::IDs(atts, notebody::Kind::Project);
  const db::Arg a[] = {db::Arg(id)};
  out.TaskIDs = TRY(idList(tx, "SELECT task_id FROM note_tasks WHERE note_id = ?", a));
  if (auto e = TRY(eventLink(tx, id))) out.Event = e->link;
  return std::optional<Reading>(std::move(out));
}

// Gives the edit version and true, or {0, false} when the note is missing, deleted or too short,
// without telling these apart.
Result<std::pair<std::int64_t, bool>> Readable(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT edit_version FROM notes WHERE id = ? AND {}", kReadable), id));
  if (!TRY(rows.Next())) return std::pair<std::int64_t, bool>{0, false};
  std::int64_t v = 0;
  TRY(rows.Scan(v));
  return std::pair{v, true};
}

// Unlike Readable, this separates the cases: a missing or deleted note fails with NotFound, while
// a short one returns its version with false.
Result<std::pair<std::int64_t, bool>> ReadState(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT edit_version, search_body_length >= {} FROM notes WHERE id = ? AND "
                                       "deleted_at IS NULL",
                                       kReadableLength),
                           id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  std::int64_t v = 0;
  bool readable = false;
  TRY(rows.Scan(v, readable));
  return std::pair{v, readable};
}

// Pages from newest to oldest, with the id breaking ties between equal times. After the cursor
// (100, "m") come (100, "k") and (99, "z"), but not (100, "p"). An empty beforeID starts at the
// newest note and createdAt is then ignored.
Result<std::vector<ReadableNote>> ReadableBefore(const db::Tx& tx, std::int64_t createdAt, std::string_view beforeID,
                                                 std::string_view cond, std::span<const db::Arg> args, int limit) {
  std::string sql = "SELECT n.id, n.edit_version, n.created_at FROM notes n WHERE " + kReadableN;
  std::vector<db::Arg> a;
  if (!beforeID.empty()) {
    sql += " AND (n.created_at < ? OR (n.created_at = ? AND n.id < ?))";
    a.emplace_back(createdAt);
    a.emplace_back(createdAt);
    a.emplace_back(beforeID);
  }
  if (!cond.empty()) {
    // The condition is pasted in as it stands: it must use the alias n, and a top-level OR needs
    // its own parentheses. Its arguments have to follow the cursor's and precede the limit, in the
    // order of the placeholders.
    sql += " AND " + std::string(cond);
    a.insert(a.end(), args.begin(), args.end());
  }
  sql += " ORDER BY n.created_at DESC, n.id DESC LIMIT ?";
  a.emplace_back(std::int64_t(limit));
  std::vector<ReadableNote> out;
  auto rows = TRY(tx.QueryArgs(sql, a));
  while (TRY(rows.Next())) {
    ReadableNote r;
    TRY(rows.Scan(r.ID, r.EditVersion, r.CreatedAt));
    out.push_back(std::move(r));
  }
  return out;
}

// Takes the same kind of condition as ReadableBefore. The arguments are passed on even when cond
// is empty, so they must then be empty too.
Result<std::int64_t> ReadableCount(const db::Tx& tx, std::string_view cond, std::span<const db::Arg> args) {
  std::string sql = "SELECT count(*) FROM notes n WHERE " + kReadableN;
  if (!cond.empty()) sql += " AND " + std::string(cond);
  std::int64_t n = 0;
  auto rows = TRY(tx.QueryArgs(sql, args));
  if (TRY(rows.Next())) TRY(rows.Scan(n));
  return n;
}

// Filters on neither deletion nor length, so a deleted note whose row remains still has its time
// returned.
Result<std::int64_t> CreatedAt(const db::Tx& tx, const std::string& id) {
  std::int64_t at = 0;
  TRY(tx.QueryRow("SELECT created_at FROM notes WHERE id = ?", id).Scan(at));
  return at;
}

// Titles and types -----------------------------------------------------------------

Result<std::optional<TitleSource>> ForTitle(const db::Tx& tx, const std::string& id, std::int64_t version) {
  auto rows = TRY(tx.Query(fmt::format("SELECT body_html, auto_title, title, title_body_digest, kind, kind_source, "
                                       "kind_digest FROM notes WHERE id = ? AND edit_version = ? AND {}{}",
                                       kReadable, kMayAI),
                           id, version));
  // Empty also when the note has moved past the given version, or when both its title and its kind
  // belong to the owner.
  if (!TRY(rows.Next())) return std::optional<TitleSource>();
  std::string body;
  bool autoTitle = false;
  OptText title, titleDigest, kind, kindSource, kindDigest;
  TRY(rows.Scan(body, autoTitle, title, titleDigest, kind, kindSource, kindDigest));
  TitleSource out;
  auto names = TRY(bodyNames(tx, body));
  out.Text = notebody::TitleText(body, names);
  if (RuneCount(out.Text) > kTitleMax) out.Text = std::string(FirstRunes(out.Text, kTitleMax));
  // Taken after the cut, so a change beyond the first 8000 characters leaves the digest as it was.
  out.Digest = hexDigest(out.Text);
  out.MayTitle = autoTitle;
  // The current title and its digest are handed out only when the title may be replaced; otherwise
  // both stay empty. The kind below follows the same rule.
  if (out.MayTitle) {
    out.Title = title.value_or("");
    out.TitleDigest = titleDigest.value_or("");
  }
  out.MayKind = !kindSource || *kindSource == "ai";
  if (out.MayKind) {
    out.Kind = kind.value_or("");
    out.KindDigest = kindDigest.value_or("");
  }
  return std::optional<TitleSource>(std::move(out));
}

// True means the result was accepted, even if the title stayed the same; false means the note is
// gone, edited or no longer open to generated titles.
Result<bool> ApplyGeneratedTitle(const db::Tx& tx, const std::string& id, std::string_view title,
                                 std::string_view digest, std::int64_t version) {
  auto rows = TRY(tx.Query("SELECT title FROM notes WHERE id = ? AND deleted_at IS NULL AND auto_title = 1 AND "
                           "edit_version = ?",
                           id, version));
  if (!TRY(rows.Next())) return false;
  OptText current;
  TRY(rows.Scan(current));
  std::string squished = text::Squish(title);
  // An empty or unchanged title records only the digest, leaving updated_at and the search index
  // alone. The comparison uses the squished form because that is what gets stored.
  if (squished.empty() || (current && *current == squished)) {
    TRY(tx.Exec("UPDATE notes SET title_body_digest = ? WHERE id = ?", digestOrNull(digest), id));
    return true;
  }
  TRY(tx.Exec("UPDATE notes SET title = ?, title_body_digest = ?, updated_at = ? WHERE id = ?", squished,
              digestOrNull(digest), tx.Now(), id));
  // The title has changed, so the note's search data is refreshed in the same transaction.
  TRY(refreshSearch(tx, {id}));
  return true;
}

Result<bool> ApplyGeneratedKind(const db::Tx& tx, const std::string& id, std::string_view kind,
                                std::string_view digest, std::int64_t version) {
  auto rows = TRY(tx.Query("SELECT kind FROM notes WHERE id = ? AND deleted_at IS NULL AND (kind_source IS NULL OR "
                           "kind_source = 'ai') AND edit_version = ?",
                           id, version));
  if (!TRY(rows.Next())) return false;
  OptText current;
  TRY(rows.Scan(current));
  // An unknown kind is never stored, but its digest is, which takes a note without a source out of
  // the untyped ones. A repeated kind also updates just the digest.
  if (!isKind(kind) || (current && *current == kind)) {
    TRY(tx.Exec("UPDATE notes SET kind_digest = ? WHERE id = ?", digestOrNull(digest), id));
    return true;
  }
  TRY(tx.Exec("UPDATE notes SET kind = ?, kind_source = 'ai', kind_digest = ?, updated_at = ? WHERE id = ?", kind,
              digestOrNull(digest), tx.Now(), id));
  return true;
}

// Keeps the title's text but turns generation off, so ApplyGeneratedTitle no longer finds the
// note. Calling it again changes nothing.
Status ReleaseTitle(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("UPDATE notes SET auto_title = 0, title_body_digest = NULL WHERE id = ? AND auto_title = 1", id));
  return {};
}

// Answers when either the title or the kind is open to generation, despite the name. The version
// returned is the one ForTitle expects.
Result<std::optional<std::int64_t>> AutoTitleVersion(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT edit_version FROM notes WHERE id = ? AND {}{}", kReadable, kMayAI), id));
  if (!TRY(rows.Next())) return std::optional<std::int64_t>();
  std::int64_t v = 0;
  TRY(rows.Scan(v));
  return std::optional<std::int64_t>(v);
}

// A note waiting for both a title and a kind counts once. The conditions repeat kWaitingTitle and
// kUntyped, whose leading AND keeps them from being joined by OR here, so a change to one must be
// made in both places.
Result<std::int64_t> UntitledCount(const db::Tx& tx) {
  std::int64_t n = 0;
  TRY(tx.QueryRow(fmt::format("SELECT count(*) FROM notes WHERE {} AND ((title IS NULL AND auto_title = 1) OR "
                              "(kind_source IS NULL AND kind_digest IS NULL))",
                              kReadable))
          .Scan(n));
  return n;
}

// Merges notes waiting for a title with those waiting for a kind, in id order after the cursor.
// Each half may stop at the limit, since the first ids of the merged list are also among the first
// of their own half. UNION drops duplicates: with limit 2, halves a, c and a, b merge to a, b, c
// and return a, b.
Result<std::vector<Untitled>> UntitledAfter(const db::Tx& tx, std::string_view after, int limit) {
  auto rows = TRY(tx.Query(fmt::format("SELECT id, edit_version FROM (SELECT * FROM (SELECT id, edit_version FROM "
                                       "notes WHERE {0}{1} AND id > ? ORDER BY id LIMIT ?) UNION SELECT * FROM "
                                       "(SELECT id, edit_version FROM notes WHERE {0}{2} AND id > ? ORDER BY id "
                                       "LIMIT ?)) ORDER BY id LIMIT ?",
                                       kReadable, kWaitingTitle, kUntyped),
                           after, std::int64_t(limit), after, std::int64_t(limit), std::int64_t(limit)));
  std::vector<Untitled> out;
  while (TRY(rows.Next())) {
    Untitled u;
    TRY(rows.Scan(u.ID, u.EditVersion));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velmo::notes
