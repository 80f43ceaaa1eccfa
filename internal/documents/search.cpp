// The rows of the name indexes and of the content index, and the searches
// over them: documents by name (word prefixes, then trigrams for typing
// errors), folders by name, documents by content with an excerpt, and the
// link picker's lists.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/encoding.hpp"
#include "documents/internal.hpp"
#include "text/text.hpp"
#include "zones/today.hpp"
#include "zones/zones.hpp"

namespace velmo::documents {

// Both name indexes use documents.seq as rowid, so the row is looked up through the id. That needs
// the documents row: once it is gone the subquery gives NULL and nothing is deleted, so this has
// to run before the document itself is removed.
Status deleteSearch(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM documents_fts WHERE rowid = (SELECT seq FROM documents WHERE id = ?)", id));
  TRY(tx.Exec("DELETE FROM documents_trigrams WHERE rowid = (SELECT seq FROM documents WHERE id = ?)", id));
  return {};
}

// Replaces the name rows instead of updating them, so a renamed document is no longer found by its
// old name and the rowid is free for the insert. The name is read back from documents, so a new
// name must be written there first.
Status refreshSearch(const db::Tx& tx, const std::string& id) {
  TRY(deleteSearch(tx, id));
  std::int64_t seq = 0;
  std::string name;
  TRY(tx.QueryRow("SELECT seq, name FROM documents WHERE id = ?", id).Scan(seq, name));
  // Queries pass through the same fold in prepare, so stored names and queries meet in one form.
  // The trigram index gets the padded form, the prefix index the plain one.
  std::string folded = text::Fold(name);
  TRY(tx.Exec("INSERT INTO documents_fts (rowid, name) VALUES (?, ?)", seq, folded));
  TRY(tx.Exec("INSERT INTO documents_trigrams (rowid, name) VALUES (?, ?)", seq, text::Padded(folded)));
  return {};
}

// Finds its row through seq as deleteSearch does, so the documents row must still exist.
Status deleteContent(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM documents_content_fts WHERE rowid = (SELECT seq FROM documents WHERE id = ?)", id));
  return {};
}

// Rebuilds the content row from the text, image description and summary as they stand in this
// transaction, so it has to follow a change to one of the three. The left joins and coalesce turn
// a missing part into an empty string, which lets a document with only a summary be indexed.
Status refreshContent(const db::Tx& tx, const std::string& id) {
  TRY(deleteContent(tx, id));
  auto rows = TRY(tx.Query("SELECT d.seq, coalesce(t.body, ''), coalesce(i.description, ''), coalesce(a.summary, '') "
                           "FROM documents d LEFT JOIN document_texts t ON t.document_id = d.id "
                           "LEFT JOIN document_images i ON i.document_id = d.id "
                           "LEFT JOIN document_analyses a ON a.document_id = d.id WHERE d.id = ?",
                           id));
  // An unknown id ends here without an error and without a row.
  if (!TRY(rows.Next())) return {};
  std::int64_t seq = 0;
  std::string body, description, summary;
  TRY(rows.Scan(seq, body, description, summary));
  // The line break keeps the last word of the text apart from the first word of the description,
  // since both go into one column. Trimming reduces a lone line break to an empty string, which
  // the next test depends on.
  std::string indexed(text::TrimSpace(body + "\n" + description));
  // With nothing to index, the old row stays deleted and no empty one takes its place.
  if (indexed.empty() && summary.empty()) return {};
  TRY(tx.Exec("INSERT INTO documents_content_fts (rowid, body, summary) VALUES (?, ?, ?)", seq, text::Fold(indexed),
              text::Fold(summary)));
  return {};
}

namespace {

constexpr std::size_t kMaxQuery = 1000;
// Bounds how many trigram matches are scored for similarity, however common the query's trigrams
// are.
constexpr int kTrigramRows = 200;
// Holds for hits from the trigram index alone; a prefix hit is kept whatever its similarity.
constexpr double kMinSimilarity = 0.3;
// Lifts a prefix hit over a slightly closer trigram hit: 0.55 + 0.1 ranks above 0.6.
constexpr double kPrefixBonus = 0.1;
constexpr std::string_view kPathJoin = " \u203a ";

// The cut comes before the fold, so blanks at the start of the query count towards the limit.
std::string prepare(std::string_view query) { return text::Fold(FirstRunes(query, kMaxQuery)); }

// The blank-separated pieces of a squished text.
std::vector<std::string> fields(std::string_view squished) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < squished.size()) {
    std::size_t end = squished.find(' ', at);
    if (end == std::string_view::npos) end = squished.size();
    // Two blanks in a row make an empty piece, which is dropped: "a  b" gives "a" and "b".
    if (end > at) out.emplace_back(squished.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The day condition over documents `d`, and its arguments appended.
std::string dayCondition(const std::optional<Day>& day, std::vector<db::Arg>& args) {
  // Without a day the condition is empty and adds no arguments, so callers can insert it
  // unconditionally.
  if (!day) return "";
  // Arguments are bound by position: these three follow the placeholders below, and callers must
  // call this at the point where the condition stands among their other placeholders. A document's
  // own date decides alone; the creation time counts only when there is none, from Start up to but
  // not including End.
  args.emplace_back(day->Date);
  args.emplace_back(day->Start);
  args.emplace_back(day->End);
  return " AND (d.dated_on = ? OR (d.dated_on IS NULL AND d.created_at >= ? AND d.created_at < ?))";
}

// A document is unsorted when it is in no folder, no attachment and has no live link.
constexpr std::string_view kUnsorted =
    "(d.folder_id IS NULL AND d.email_id IS NULL AND NOT EXISTS (SELECT 1 FROM document_links l WHERE "
    "l.document_id = d.id AND l.target_hidden = 0))";

// A name match before ranking. The filing columns stay raw in where and become a subtitle only for
// the hits that survive the limit.
struct hit {
  Found found;
  std::string sortKey;
  filed where;
  bool prefix = false;
  double score = 0;
};

}  // namespace

// --- the folder tree ---

Result<folderTree> loadTree(const db::Tx& tx) {
  // One query reads the whole table. Its order carries over into each children list, which is what
  // gives flattened its sibling order. Top-level folders are listed under the empty string, the
  // value coalesce gives for a missing parent.
  folderTree t;
  auto rows = TRY(tx.Query("SELECT id, coalesce(parent_id, ''), name, sort_key, color FROM folders ORDER BY sort_key, id"));
  while (TRY(rows.Next())) {
    treeFolder f;
    TRY(rows.Scan(f.id, f.parentID, f.name, f.sortKey, f.color));
    t.children[f.parentID].push_back(f.id);
    // The key is copied out first because f is moved into the same entry.
    std::string id = f.id;
    t.byID.emplace(std::move(id), std::move(f));
  }
  return t;
}

// Climbs from the folder to its top-level ancestor, then joins the names in reverse, outermost
// first. An unknown id gives an empty string.
std::string folderTree::pathName(const std::string& id) const {
  std::vector<const treeFolder*> up;
  std::set<std::string> seen;
  // The climb ends when a parent is not in the map, as with the empty parent of a top-level
  // folder. The seen set also ends it if parents form a loop, which would otherwise never stop.
  for (auto it = byID.find(id); it != byID.end() && seen.insert(it->first).second; it = byID.find(it->second.parentID))
    up.push_back(&it->second);
  std::string out;
  for (auto f = up.rbegin(); f != up.rend(); ++f) {
    if (!out.empty()) out += kPathJoin;
    out += (*f)->name;
  }
  return out;
}

// Lists each parent before its children and siblings in loadTree's order. Only folders reachable
// from the top level appear. The pointers lead into byID, so they are valid only while this tree
// lives unchanged.
std::vector<const treeFolder*> folderTree::flattened() const {
  std::vector<const treeFolder*> out;
  // A stack of (children list, next index): pre-order without recursion.
  std::vector<std::pair<const std::vector<std::string>*, std::size_t>> stack;
  if (auto top = children.find(""); top != children.end()) stack.emplace_back(&top->second, 0);
  while (!stack.empty()) {
    // These references point into the stack, and the emplace_back below may move its elements. So
    // next is advanced before the push and neither is used after it; id is unaffected, since it
    // refers to a string in children.
    auto& [list, next] = stack.back();
    if (next == list->size()) {
      stack.pop_back();
      continue;
    }
    const std::string& id = (*list)[next++];
    auto f = byID.find(id);
    if (f == byID.end()) continue;
    out.push_back(&f->second);
    if (auto kids = children.find(id); kids != children.end()) stack.emplace_back(&kids->second, 0);
  }
  return out;
}

// Turns filing columns into display text, one string per record in the same order; callers pair
// the results by index. A folder path wins over "Unsorted", and the email name comes last, as in
// "Home › Insurance › Mail". A document that is merely linked gets an empty string.
Result<std::vector<std::string>> filedAs(const db::Tx& tx, const std::vector<filed>& records) {
  std::optional<folderTree> tree;
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    std::string s;
    if (r.folderID) {
      // Loaded at the first record with a folder and then reused, so a list without folders costs
      // no query.
      if (!tree) tree = TRY(loadTree(tx));
      s = tree->pathName(*r.folderID);
    } else if (r.unsorted) {
      s = "Unsorted";
    }
    if (r.email) s = s.empty() ? *r.email : s + std::string(kPathJoin) + *r.email;
    out.push_back(std::move(s));
  }
  return out;
}

// --- by name ---

Result<std::vector<Found>> Search(const db::Tx& tx, std::string_view query, const std::optional<Day>& day, int limit) {
  const std::string q = prepare(query);
  std::vector<Found> out;
  // Returning early on limit <= 0 also makes the later casts of limit to an unsigned size sound.
  if (q.empty() || limit <= 0) return out;
  std::vector<hit> hits;
  std::map<std::string, std::size_t> at;
  // Runs one index query and adds the documents not yet collected. The prefix query has to go
  // first: a document found by both keeps its prefix mark, and with it the bonus and the exemption
  // from the similarity minimum.
  auto collect = [&](std::string_view sql, std::span<const db::Arg> args, bool prefix) -> Status {
    auto rows = TRY(tx.QueryArgs(sql, args));
    while (TRY(rows.Next())) {
      hit h;
      TRY(rows.Scan(h.found.ID, h.found.Name, h.sortKey, h.where.folderID, h.where.email, h.where.unsorted));
      if (at.contains(h.found.ID)) continue;
      h.prefix = prefix;
      at.emplace(h.found.ID, hits.size());
      hits.push_back(std::move(h));
    }
    return {};
  };
  // Holds the select list together with its FROM clause, so the queries below add only their own
  // join. The order of the columns must match the Scan in collect. The email's name comes from a
  // second look at documents.
  const std::string columns =
      fmt::format("d.id, d.name, d.sort_key, d.folder_id, e.name, {} FROM documents d LEFT JOIN documents e ON e.id = d.email_id",
                  kUnsorted);
  if (auto pq = text::PrefixQuery(q); !pq.empty()) {
    std::vector<db::Arg> args{pq};
    std::string days = dayCondition(day, args);
    TRY(collect(fmt::format("SELECT {} JOIN documents_fts f ON f.rowid = d.seq WHERE documents_fts MATCH ? AND "
                            "d.deleted_at IS NULL{}",
                            columns, days),
                args, true));
  }
  if (auto tq = text::TrigramQuery(q); !tq.empty()) {
    std::vector<db::Arg> args{tq};
    std::string sql;
    // With a day, the condition goes inside the limited subquery. Applied outside, the 200 best
    // rows of the whole index could all belong to other days and crowd out the matches wanted.
    if (day) {
      // The day's documents among the first rows, deleted ones counted.
      std::string days = dayCondition(day, args);
      sql = fmt::format("SELECT {} JOIN (SELECT t.rowid AS seq FROM documents_trigrams t JOIN documents d ON d.seq = "
                        "t.rowid WHERE documents_trigrams MATCH ?{} ORDER BY t.rank LIMIT {}) m ON m.seq = d.seq WHERE "
                        "d.deleted_at IS NULL",
                        columns, days, kTrigramRows);
    } else {
      sql = fmt::format("SELECT {} JOIN (SELECT rowid AS seq FROM documents_trigrams WHERE documents_trigrams MATCH ? "
                        "ORDER BY rank LIMIT {}) m ON m.seq = d.seq WHERE d.deleted_at IS NULL",
                        columns, kTrigramRows);
    }
    TRY(collect(sql, args, false));
  }
  text::WordMatcher matcher(q);
  std::vector<hit> kept;
  for (auto& h : hits) {
    double sim = matcher.Similarity(h.sortKey);
    // Sharing a few trigrams is weak evidence, so such a hit needs a similarity of at least 0.3 to
    // the sort key.
    if (!h.prefix && sim < kMinSimilarity) continue;
    h.score = sim + (h.prefix ? kPrefixBonus : 0);
    kept.push_back(std::move(h));
  }
  // Equal scores fall back to the sort key and then the id, which gives a fixed order although
  // std::sort is not stable.
  std::sort(kept.begin(), kept.end(), [](const hit& a, const hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
    return a.found.ID < b.found.ID;
  });
  // Cut before the subtitles are built, so folder paths are worked out only for the results
  // returned.
  if (std::size_t(limit) < kept.size()) kept.resize(std::size_t(limit));
  std::vector<filed> where;
  for (const auto& h : kept) where.push_back(h.where);
  auto subtitles = TRY(filedAs(tx, where));
  for (std::size_t i = 0; i < kept.size(); i++) {
    kept[i].found.Subtitle = std::move(subtitles[i]);
    out.push_back(std::move(kept[i].found));
  }
  return out;
}

// Each query word must begin some word of the folder's sort key, in whatever order: "ta re" finds
// "Tax returns", "tax x" does not. There is no ranking; results come in tree order and the limit
// takes the first ones.
Result<std::vector<FoundFolder>> FolderSearch(const db::Tx& tx, std::string_view query, int limit) {
  std::vector<FoundFolder> out;
  auto words = fields(text::Fold(query));
  if (words.empty() || limit <= 0) return out;
  auto tree = TRY(loadTree(tx));
  for (const treeFolder* f : tree.flattened()) {
    if (out.size() >= std::size_t(limit)) break;
    auto own = fields(f->sortKey);
    bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::any_of(own.begin(), own.end(), [&](const std::string& o) { return o.starts_with(w); });
    });
    if (!all) continue;
    std::string subtitle = "Folder";
    // The subtitle shows the path of the parent, not of the folder itself, whose name is already
    // in the result.
    if (!f->parentID.empty()) subtitle += " \u00b7 " + tree.pathName(f->parentID);
    out.push_back({f->id, f->name, f->color, std::move(subtitle)});
  }
  return out;
}

// --- by content ---

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The punctuation stripped from both ends of a word before it is compared.
constexpr std::array<std::string_view, 20> kPunctuation = {
    ".", ",", ";", ":", "!", "?", "(", ")", "[", "]", "{", "}", "\"", "'",
    "\u201c", "\u201d", "\u2018", "\u2019", "\u00ab", "\u00bb"};

// Starts over after each mark removed, as marks can follow one another in any order: "(Invoice),"
// loses "(", then ",", then ")". The curly quotes and guillemets take several bytes and are
// removed whole. A word of nothing but punctuation becomes empty.
std::string_view stripPunctuation(std::string_view w) {
  for (bool again = true; again && !w.empty();) {
    again = false;
    for (auto p : kPunctuation)
      if (w.starts_with(p)) {
        w.remove_prefix(p.size());
        again = true;
        break;
      }
  }
  for (bool again = true; again && !w.empty();) {
    again = false;
    for (auto p : kPunctuation)
      if (w.ends_with(p)) {
        w.remove_suffix(p.size());
        again = true;
        break;
      }
  }
  return w;
}

// Fold of one word; lower case is all of it for plain ASCII.
std::string foldWord(std::string_view w) {
  // A NUL byte also sends the word to the full fold.
  bool ascii = std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
  return ascii ? text::LowerASCII(w) : text::Fold(w);
}

// The rows of a content query: id, name, type, summary, body.
Result<std::vector<FoundContent>> contentResults(const db::Tx& tx, std::string_view sql, std::string_view folded,
                                                 std::span<const db::Arg> args) {
  std::vector<FoundContent> out;
  auto rows = TRY(tx.QueryArgs(sql, args));
  const auto words = fields(folded);
  while (TRY(rows.Next())) {
    FoundContent c;
    std::string type, summary, body;
    TRY(rows.Scan(c.ID, c.Name, type, summary, body));
    c.TypeLabel = std::string(typeLabel(type));
    // The summary is tried first and the text only if no query word begins a word there. If
    // neither has one, the excerpt stays empty and the hit is still returned.
    c.Excerpt = excerpt(plainSummary(summary), words);
    if (c.Excerpt.empty()) c.Excerpt = excerpt(withoutPageMarkers(body), words);
    out.push_back(std::move(c));
  }
  return out;
}

// The page of matches (id, name, order key r) joined to its analyses and texts.
std::string contentQuery(std::string_view page, std::string_view order) {
  // The limit sits inside the page, so summaries and texts are joined only for the rows returned.
  // The order has to be repeated outside, since SQL does not promise that a join keeps the order
  // of a subquery.
  return fmt::format(
      "SELECT k.id, k.name, coalesce(a.type, ''), coalesce(a.summary, ''), coalesce(t.body, '') FROM ({}) k "
      "LEFT JOIN document_analyses a ON a.document_id = k.id LEFT JOIN document_texts t ON t.document_id = k.id "
      "ORDER BY {}",
      page, order);
}

}  // namespace

std::string plainSummary(std::string_view s) {
  // Leading list markers: at each line start, white space, "-", "+", "*" or
  // digits and ".", then white space, all removed.
  std::string noMarkers;
  noMarkers.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool lineStart = i == 0 || s[i - 1] == '\n';
    if (lineStart) {
      // From the line start, j skips white space and k goes past a possible marker; k equal to j
      // means there is none. White space includes line breaks, so blank lines before a list item
      // go with its marker: "a\n\n- b" becomes "a\nb".
      std::size_t j = i;
      while (j < s.size() && space(s[j])) j++;
      std::size_t k = j;
      if (k < s.size() && (s[k] == '-' || s[k] == '+' || s[k] == '*')) {
        k++;
      } else {
        while (k < s.size() && asciiDigit(s[k])) k++;
        // Digits count only with a "." behind them, otherwise k falls back to j.
        k = (k > j && k < s.size() && s[k] == '.') ? k + 1 : j;
      }
      // A marker needs white space after it. That keeps "-not a marker" and "3.5 stays" whole,
      // while "12. four" becomes "four".
      if (k > j && k < s.size() && space(s[k])) {
        while (k < s.size() && space(s[k])) k++;
        i = k;
        continue;
      }
    }
    // Copy up to and including the next line break.
    std::size_t end = s.find('\n', i);
    end = end == std::string_view::npos ? s.size() : end + 1;
    noMarkers.append(s.substr(i, end - i));
    i = end;
  }
  std::string out;
  out.reserve(noMarkers.size());
  // Emphasis, code, heading and quote signs go wherever they stand. This has to come second: with
  // "*" dropped first, the pass above could not recognise a "*" list marker and would leave its
  // blank behind.
  for (char c : noMarkers)
    if (c != '*' && c != '_' && c != '`' && c != '#' && c != '>') out += c;
  return out;
}

std::string withoutPageMarkers(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  // The bound includes body.size() so that the empty piece after a final line break is still
  // handled, and the text keeps its ending.
  while (i <= body.size()) {
    std::size_t end = body.find('\n', i);
    bool last = end == std::string_view::npos;
    std::string_view line = body.substr(i, last ? std::string_view::npos : end - i);
    bool marker = false;
    // The prefix has 9 characters and the suffix 4, so a size above 13 leaves at least one
    // character for the number. "--- Page 1 ---" has 14, and substr(9, 1) gives "1".
    if (line.starts_with("--- Page ") && line.ends_with(" ---") && line.size() > 13) {
      auto num = line.substr(9, line.size() - 13);
      marker = std::all_of(num.begin(), num.end(), asciiDigit);
    }
    // A marker line becomes a single blank and keeps its line break, so the words around it stay
    // apart.
    out += marker ? std::string_view(" ") : line;
    if (last) break;
    out += '\n';
    i = end + 1;
  }
  return out;
}

// Shows the words around the first one that begins with a query word, or an empty string if there
// is none. The query words must already be folded. Only the comparison uses stripped and folded
// forms; the excerpt keeps the original spelling and punctuation.
std::string excerpt(std::string_view textIn, const std::vector<std::string>& queryWords) {
  auto words = fields(text::Squish(textIn));
  const std::size_t n = words.size();
  // A value of n means no match so far, which also covers a text without words.
  std::size_t match = n;
  for (std::size_t i = 0; i < n && match == n; i++) {
    auto w = stripPunctuation(words[i]);
    if (w.empty()) continue;
    std::string folded = foldWord(w);
    // An empty query word is skipped because every word starts with it.
    for (const auto& q : queryWords)
      if (!q.empty() && folded.starts_with(q)) {
        match = i;
        break;
      }
  }
  if (match == n) return "";
  // Up to four words before the match, and up to 18 from the match on. With 30 words and a match
  // at index 5 the window is 1 to 22. The comparison with 4 keeps the unsigned subtraction from
  // wrapping around.
  std::size_t from = match >= 4 ? match - 4 : 0, to = std::min(n, match + 18);
  std::string out = from > 0 ? "\u2026" : "";
  for (std::size_t i = from; i < to; i++) {
    if (i > from) out += ' ';
    out += words[i];
  }
  if (to < n) out += "\u2026";
  return out;
}

// Best match first: rank is smaller for a better match, so ascending order is right, and the id
// settles ties. The arguments are added in the order of the placeholders: match, day, limit.
Result<std::vector<FoundContent>> SearchContent(const db::Tx& tx, std::string_view query,
                                                const std::optional<Day>& day, int limit) {
  const std::string q = prepare(query);
  const std::string pq = text::PrefixQuery(q);
  if (pq.empty() || limit <= 0) return std::vector<FoundContent>{};
  std::vector<db::Arg> args{pq};
  std::string days = dayCondition(day, args);
  args.emplace_back(std::int64_t(limit));
  std::string page = fmt::format(
      "SELECT d.id, d.name, f.rank AS r FROM documents_content_fts f JOIN documents d ON d.seq = f.rowid WHERE "
      "documents_content_fts MATCH ? AND d.deleted_at IS NULL{} ORDER BY f.rank, d.id LIMIT ?",
      days);
  return contentResults(tx, contentQuery(page, "k.r, k.id"), q, args);
}

// Finds the same documents as SearchContent but orders them by creation time, newest first, and
// leaves out the ids given.
Result<std::vector<FoundContent>> searchContentNewest(const db::Tx& tx, std::string_view query,
                                                      const std::optional<Day>& day, int limit,
                                                      const std::vector<std::string>& leaveOut) {
  const std::string q = prepare(query);
  const std::string pq = text::PrefixQuery(q);
  if (pq.empty() || limit <= 0) return std::vector<FoundContent>{};
  std::vector<db::Arg> args{pq};
  std::string days = dayCondition(day, args);
  std::string out;
  // The ids are bound after the day and before the limit, as they stand in the statement.
  if (!leaveOut.empty()) {
    out = fmt::format(" AND d.id NOT IN ({})", db::Marks(leaveOut.size()));
    for (const auto& id : leaveOut) args.emplace_back(id);
  }
  args.emplace_back(std::int64_t(limit));
  std::string page = fmt::format(
      "SELECT d.id, d.name, d.created_at AS r FROM documents_content_fts f JOIN documents d ON d.seq = f.rowid WHERE "
      "documents_content_fts MATCH ? AND d.deleted_at IS NULL{}{} ORDER BY d.created_at DESC, d.id DESC LIMIT ?",
      days, out);
  return contentResults(tx, contentQuery(page, "k.r DESC, k.id DESC"), q, args);
}

// --- the link picker ---

namespace {

struct linkRow {
  FoundLink found;
  std::int64_t added = 0;
};

Result<std::map<std::string, linkRow>> linkRows(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, linkRow> out;
  // Without ids there would be nothing to put in the IN list.
  if (ids.empty()) return out;
  const date::time_zone* zone = zones::UTC();
  if (s.Zone) zone = TRY(s.Zone(tx));
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT id, name, kind, dated_on, created_at FROM documents WHERE id IN ({})", db::Marks(ids.size())),
      args));
  while (TRY(rows.Next())) {
    linkRow r;
    std::optional<std::string> dated;
    TRY(rows.Scan(r.found.ID, r.found.Name, r.found.Kind, dated, r.added));
    // An undated document shows the day it was created in the store's zone, or in UTC when the
    // store has none set.
    r.found.Date = dated ? *dated : zones::TodayIn(zone, db::Time(r.added)).Text();
    std::string id = r.found.ID;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

// The link rows of the ids in order with their details; ids without a row are skipped.
Result<std::vector<FoundLink>> linkAnswer(const Store& s, const db::Tx& tx,
                                          const std::vector<std::pair<std::string, std::string>>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.first);
  // An IN query returns its rows in no set order, so they are looked up by id while walking the
  // hits, which keeps the ranking.
  auto rows = TRY(linkRows(s, tx, ids));
  std::vector<FoundLink> out;
  for (const auto& [id, detail] : hits) {
    auto it = rows.find(id);
    if (it == rows.end()) continue;
    FoundLink l = it->second.found;
    l.Detail = detail;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// Name hits come first, with where they are filed as detail. Content hits fill the places left,
// with their excerpt: at a limit of 5 and two name hits, up to three are added. The ids already
// named are passed on so that no document is listed twice.
Result<std::vector<FoundLink>> Store::LinkSearch(const db::Tx& tx, std::string_view query,
                                                 const std::optional<Day>& day, int limit) const {
  std::vector<std::pair<std::string, std::string>> hits;
  std::vector<std::string> named;
  for (auto& f : TRY(Search(tx, query, day, limit))) {
    named.push_back(f.ID);
    hits.emplace_back(std::move(f.ID), std::move(f.Subtitle));
  }
  if (int(hits.size()) < limit)
    for (auto& c : TRY(searchContentNewest(tx, query, day, limit - int(hits.size()), named)))
      hits.emplace_back(std::move(c.ID), std::move(c.Excerpt));
  return linkAnswer(*this, tx, hits);
}

// Newest documents first, attachments left out. Since no row here has an email, the detail is a
// folder path, "Unsorted", or empty for a document that is only linked.
Result<std::vector<FoundLink>> Store::RecentlyAdded(const db::Tx& tx, const std::optional<Day>& day, int limit) const {
  std::vector<db::Arg> args;
  std::string days = dayCondition(day, args);
  args.emplace_back(std::int64_t(limit));
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT d.id, d.folder_id, {} FROM documents d WHERE d.deleted_at IS NULL "
                                           "AND d.email_id IS NULL{} ORDER BY d.created_at DESC, d.id DESC LIMIT ?",
                                           kUnsorted, days),
                               args));
  std::vector<std::string> ids;
  std::vector<filed> where;
  while (TRY(rows.Next())) {
    std::string id;
    filed f;
    TRY(rows.Scan(id, f.folderID, f.unsorted));
    ids.push_back(std::move(id));
    where.push_back(std::move(f));
  }
  auto details = TRY(filedAs(tx, where));
  std::vector<std::pair<std::string, std::string>> hits;
  for (std::size_t i = 0; i < ids.size(); i++) hits.emplace_back(std::move(ids[i]), std::move(details[i]));
  return linkAnswer(*this, tx, hits);
}

}  // namespace velmo::documents
