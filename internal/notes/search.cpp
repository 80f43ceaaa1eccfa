// Note search: the full-text rows kept in step with the notes, the owner's
// text turned into FTS5 queries, two ranked tiers (every word in the title
// or labels first, then the rest, newest first) and their pages.
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <map>

#include "api/errors.hpp"
#include "api/page.hpp"
#include "base/encoding.hpp"
#include "notes/internal.hpp"
#include "text/foldcap.hpp"
#include "text/text.hpp"

namespace velmo::notes {

namespace {

// Counted in characters, after spaces are tidied.
constexpr int kMaxQuery = 100;
// Counted in characters of folded text, not in bytes.
constexpr int kMaxIndexed = 100000;
// Above this many title or label matches, ranking is given up for plain newest first.
constexpr std::int64_t kRankedTitled = 2000;
// The second tier ends here however many notes match, in the pages and in the count alike.
constexpr std::int64_t kMaxRest = 1000;
// The text ends in AND, so a condition has to follow, and the MATCH text is the first argument
// bound. With INDEXED BY, SQLite refuses to prepare the statement if notes_search can't serve it,
// so conditions passed in must leave that index usable.
constexpr std::string_view kJoin =
    "FROM notes_fts JOIN notes n INDEXED BY notes_search ON n.seq = notes_fts.rowid WHERE notes_fts MATCH ? AND ";
// The id settles equal times, so the order is total and a page can resume after an exact row.
constexpr std::string_view kNewest = "n.created_at DESC, n.id DESC";

// No conditions gives "1", which keeps the SQL valid after kJoin's last AND. Conditions are not
// bracketed here, so one holding an OR must bring its own brackets.
std::string joined(const std::vector<std::string>& conds) {
  std::string out;
  for (std::size_t i = 0; i < conds.size(); ++i) out += (i ? " AND " : "") + conds[i];
  return out.empty() ? "1" : out;
}

// Appends in the order given, which must be the order of the placeholders in the conditions.
void addArgs(std::vector<db::Arg>& out, const std::vector<listing::Value>& args) {
  for (const auto& v : args) out.push_back(std::visit([](const auto& x) { return db::Arg(x); }, v));
}

// The code points of a valid UTF-8 text; invalid bytes dropped.
std::vector<utf8proc_int32_t> runes(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    // An invalid sequence gives a negative result. Stepping over a single byte keeps the loop
    // moving and lets it pick up at the next valid character.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

std::string encode(std::span<const utf8proc_int32_t> rs) {
  std::string out;
  utf8proc_uint8_t buf[4];
  for (auto c : rs) out.append(reinterpret_cast<char*>(buf), std::size_t(utf8proc_encode_char(c, buf)));
  return out;
}

}  // namespace

// Letters, marks and numbers: the characters that make up a piece in matchQueries. Marks count
// here, so a combining accent doesn't split a word in two.
bool isTokenRune(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Tells whether a field is worth searching at all. Marks don't count here, so a field of combining
// marks alone has a piece but makes no term.
bool isWordRune(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_CO:
      return true;
    default:
      return false;
  }
}

// NULs go first, and the cut comes after the spaces are tidied, so a long run of blanks doesn't
// use up the 100 characters. The folding matches what refreshSearch does to the indexed text;
// without it a capital letter here could miss.
std::string FoldQuery(std::string_view q) {
  auto rs = runes(q);
  std::erase(rs, 0);
  std::string squished = text::Squish(encode(rs));
  return text::Fold(FirstRunes(squished, kMaxQuery));
}

// Splits the folded text at white space and turns each field into a quoted FTS5 phrase. Quoted,
// words such as OR and NOT are searched for and not obeyed. "roof a-b" gives "roof"* AND "a-b". If
// no field makes a term, ok stays false and the query texts are empty, so callers must check ok
// before running them.
matchQueriesResult matchQueries(std::string_view folded) {
  std::vector<std::string> terms;
  std::string field;
  auto flush = [&] {
    if (field.empty()) return;
    auto rs = runes(field);
    // The pieces: runs of token characters.
    std::vector<std::size_t> pieceLengths;
    std::size_t run = 0;
    bool word = false;
    for (auto c : rs) {
      if (isWordRune(c)) word = true;
      if (isTokenRune(c)) {
        ++run;
      } else if (run) {
        pieceLengths.push_back(run);
        run = 0;
      }
    }
    if (run) pieceLengths.push_back(run);
    // Punctuation alone, such as "--", would make a phrase with no token in it, so the field is
    // dropped and the other words still count.
    if (!pieceLengths.empty() && word) {
      std::string term = "\"";
      // A quote inside a quoted FTS5 phrase is written twice; left single, it would end the phrase
      // early.
      for (char c : field) term += c == '"' ? std::string("\"\"") : std::string(1, c);
      term += '"';
      // The star makes the last piece a prefix. "a-bc" ends in two characters and gets it; "a-b"
      // ends in one and must match whole, since a single letter would match far too much.
      if (pieceLengths.back() >= 2) term += '*';
      terms.push_back(std::move(term));
    }
    field.clear();
  };
  for (auto c : runes(folded)) {
    if (utf8proc_category(c) == UTF8PROC_CATEGORY_ZS || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
        c == '\v' || c == 0x85) {
      flush();
      continue;
    }
    utf8proc_int32_t one[] = {c};
    field += encode(one);
  }
  // The last field has no separator after it.
  flush();
  matchQueriesResult out;
  if (terms.empty()) return out;
  for (std::size_t i = 0; i < terms.size(); ++i) out.all += (i ? " AND " : "") + terms[i];
  // For "roof" this is {title labels} : ("roof"*). The words may be spread over the title and the
  // labels, but none may be found only in the body.
  out.titled = "{title labels} : (" + out.all + ")";
  // Taking the titled matches out keeps the tiers apart, so a note can't turn up in both, and
  // their counts can be added.
  out.rest = "(" + out.all + ") NOT (" + out.titled + ")";
  out.ok = true;
  return out;
}

// Refreshing ------------------------------------------------------------------

std::string indexedBody(std::string_view body) {
  // Only the start of a long body's text is kept: the text is made as far
  // as the cut needs, from a start of twice the cut on.
  for (std::size_t bytes = 2 * kMaxIndexed;; bytes *= 2) {
    auto start = notebody::SearchTextStart(body, bytes);
    if (start.whole) return text::FoldCap(start.text, kMaxIndexed);
    // No cut means this start was too short to settle where the limit falls, so the loop goes on
    // with twice the bytes: 200,000, then 400,000 and so on. It ends at the latest when the start
    // is the whole body.
    if (auto cut = text::FoldCapOfStart(start.text, kMaxIndexed)) return std::move(*cut);
  }
}

// Rebuilds the search rows of the notes in ids. Labels are read from the tagging, mention and
// reference tables, so those must be written before this runs. indexed may hold bodies already
// folded and cut, by note id; they are stored as they are. An id with no row in notes is passed
// over.
Status refreshSearch(const db::Tx& tx, const std::vector<std::string>& ids,
                     const std::map<std::string, std::string>& indexed) {
  if (ids.empty()) return {};
  std::string marks = db::Marks(ids.size());
  auto args = db::TextArgs(ids);
  std::map<std::string, std::vector<std::string>> labels;
  // The labels come as tags, then people, then projects, each by id. A person's aliases are joined
  // to the name. The coalesce covers a person with none, where the NULL from group_concat would
  // otherwise wipe out the name too.
  for (std::string_view q :
       {"SELECT t.note_id, g.name FROM taggings t JOIN tags g ON g.id = t.tag_id WHERE t.note_id IN ({}) ORDER BY g.id",
        "SELECT m.note_id, p.name || coalesce(' ' || (SELECT group_concat(value, ' ') FROM json_each(p.aliases)), '') "
        "FROM mentions m JOIN people p ON p.id = m.person_id WHERE m.note_id IN ({}) ORDER BY p.id",
        "SELECT r.note_id, p.name FROM project_references r JOIN projects p ON p.id = r.project_id WHERE r.note_id "
        "IN ({}) ORDER BY p.id"}) {
    auto rows = TRY(tx.QueryArgs(fmt::format(fmt::runtime(q), marks), args));
    while (TRY(rows.Next())) {
      std::string id, label;
      TRY(rows.Scan(id, label));
      labels[id].push_back(std::move(label));
    }
  }
  struct row {
    std::string id, title, body;
  };
  // Read in full before anything is written, so that no cursor is open on notes while the loop
  // below updates it.
  std::vector<row> notes;
  {
    auto rows = TRY(
        tx.QueryArgs(fmt::format("SELECT id, coalesce(title, ''), body_html FROM notes WHERE id IN ({})", marks), args));
    while (TRY(rows.Next())) {
      row r;
      TRY(rows.Scan(r.id, r.title, r.body));
      notes.push_back(std::move(r));
    }
  }
  for (const auto& n : notes) {
    // The row is keyed by the note's seq, so the old one must go before an insert under the same
    // rowid. For a new note this deletes nothing.
    TRY(tx.Exec("DELETE FROM notes_fts WHERE rowid = (SELECT seq FROM notes WHERE id = ?)", n.id));
    auto given = indexed.find(n.id);
    std::string body = given != indexed.end() ? given->second : indexedBody(n.body);
    std::string joinedLabels;
    for (const auto& l : labels[n.id]) joinedLabels += (joinedLabels.empty() ? "" : " ") + l;
    TRY(tx.Exec("INSERT INTO notes_fts (rowid, title, labels, body) VALUES ((SELECT seq FROM notes WHERE id = ?), ?, "
                "?, ?)",
                n.id, text::Fold(n.title), text::Fold(joinedLabels), body));
    // The length is in characters of the indexed text, not of the HTML. The UPDATE's last
    // condition leaves the row alone when the length hasn't changed.
    std::int64_t length = std::int64_t(RuneCount(body));
    TRY(tx.Exec("UPDATE notes SET search_body_length = ? WHERE id = ? AND search_body_length <> ?", length, n.id,
                length));
  }
  return {};
}

// Hits ------------------------------------------------------------------------

static Result<std::string> titledOrderFor(const db::Tx& tx, const matchQueriesResult& q) {
  std::int64_t n = 0;
  // Stops at 2,001 rows, enough to know that the limit is passed without counting a huge match.
  // The caller's filters play no part, so the order depends on the words alone.
  TRY(tx.QueryRow("SELECT count(*) FROM (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ? LIMIT ?)", q.titled,
                  kRankedTitled + 1)
          .Scan(n));
  if (n > kRankedTitled) return std::string(kNewest);
  // The weights follow the columns: title 10, labels 4, body 1. In FTS5 a better bm25 is a smaller
  // number, so the ascending order puts the best first.
  return "bm25(notes_fts, 10, 4, 1), " + std::string(kNewest);
}

// Fills up to limit hits from the position given, going on into the second tier when the first
// runs out. Each hit carries the position just after itself, so whichever hit ends a page can
// serve as its cursor. The first tier resumes by offset because its rank is no stored key; the
// second resumes by time and id.
Result<std::vector<hit>> searchHits(const db::Tx& tx, const matchQueriesResult& q, int limit,
                                    const std::vector<std::string>& conds, const std::vector<listing::Value>& args,
                                    position from) {
  std::vector<hit> out;
  std::string where = joined(conds);
  if (from.tier == 1) {
    std::string order = TRY(titledOrderFor(tx, q));
    std::vector<db::Arg> a{db::Arg(q.titled)};
    addArgs(a, args);
    a.emplace_back(std::int64_t(limit));
    a.emplace_back(from.offset);
    auto ids = TRY(idList(tx, fmt::format("SELECT n.id {}{} ORDER BY {} LIMIT ? OFFSET ?", kJoin, where, order), a));
    for (std::size_t i = 0; i < ids.size(); ++i)
      out.push_back({ids[i], position{1, from.offset + std::int64_t(i) + 1, 0, {}}});
    // A full page stops here even if the first tier is now used up. The next call then finds no
    // titled rows and goes straight on to the rest.
    if (int(ids.size()) == limit) return out;
    from = position{2, 0, 0, {}};
  }
  // The room left on the page or under the cap, whichever is less: with 990 of the rest already
  // shown and 21 wanted, n is 10. At the cap it is 0 and no query is run.
  std::int64_t n = std::min<std::int64_t>(limit - std::int64_t(out.size()), kMaxRest - from.offset);
  if (n <= 0) return out;
  std::vector<db::Arg> a{db::Arg(q.rest)};
  addArgs(a, args);
  std::string extra;
  // An empty id means the second tier starts from its top. The arguments must go in as the
  // placeholders stand: match text, filters, time and id, then the limit.
  if (!from.id.empty()) {
    extra = " AND (n.created_at, n.id) < (?, ?)";
    a.emplace_back(from.createdAt);
    a.emplace_back(from.id);
  }
  a.emplace_back(n);
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT n.id, n.created_at {}{}{} ORDER BY {} LIMIT ?", kJoin, where, extra, kNewest), a));
  // This offset isn't used in the SQL; it only carries the running count towards kMaxRest from
  // page to page.
  std::int64_t offset = from.offset;
  while (TRY(rows.Next())) {
    std::string id;
    std::int64_t created = 0;
    TRY(rows.Scan(id, created));
    out.push_back({id, position{2, ++offset, created, id}});
  }
  return out;
}

// Counts what paging can reach: the titled matches in full and the rest up to 1,000. With 30
// titled and 5,000 others the total is 1,030.
Result<std::int64_t> searchCount(const db::Tx& tx, const matchQueriesResult& q, const std::vector<std::string>& conds,
                                 const std::vector<listing::Value>& args) {
  std::string where = joined(conds);
  std::int64_t titled = 0, rest = 0;
  std::vector<db::Arg> a{db::Arg(q.titled)};
  addArgs(a, args);
  {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT count(*) {}{}", kJoin, where), a));
    if (TRY(rows.Next())) TRY(rows.Scan(titled));
  }
  // The filters already in a are the same for both tiers, so only the match text is swapped and
  // the limit added at the end.
  a[0] = db::Arg(q.rest);
  a.emplace_back(kMaxRest);
  {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT count(*) FROM (SELECT 1 {}{} LIMIT ?)", kJoin, where), a));
    if (TRY(rows.Next())) TRY(rows.Scan(rest));
  }
  return titled + rest;
}

Result<std::pair<std::vector<std::string>, api::PaginationMeta>> searchPage(
    http::ResponseWriter& w, const http::Request& r, const db::Tx& tx, std::string_view folded,
    const std::vector<std::string>& conds, const std::vector<listing::Value>& args, std::string_view key) {
  auto query = r.Query();
  // A search has an order of its own, so these parameters are refused outright and not silently
  // ignored.
  for (std::string_view p : {"order", "direction", "updated_since"})
    if (query.Has(p)) return Fail(api::ParamError(p, "can't be combined with q"));
  // The folded words and the caller's key go into the page's key, so requests that differ only in
  // letter case or spacing share one.
  auto page = TRY(api::ParsePage(r, "notes:q:" + std::string(folded) + std::string(key)));
  position from;
  if (page.HasCursor()) {
    if (!TRY(page.After(from.tier, from.offset, from.createdAt, from.id))) return Fail(api::CursorError());
    // Three shapes are accepted: an offset in the first tier, the top of the second tier, and a
    // place inside it with an id and a count from 1 to 1,000. Anything else is answered as a bad
    // cursor before it reaches the SQL.
    bool ok = (from.tier == 1 && from.offset >= 0 && from.createdAt == 0 && from.id.empty()) ||
              (from.tier == 2 && from.offset == 0 && from.createdAt == 0 && from.id.empty()) ||
              (from.tier == 2 && from.offset >= 1 && from.offset <= kMaxRest && !from.id.empty());
    if (!ok) return Fail(api::CursorError());
  }
  auto q = matchQueries(folded);
  std::vector<hit> hits;
  std::optional<std::int64_t> total;
  if (q.ok) {
    // Counting takes two more queries, so it is done only when asked for.
    if (page.Count) total = TRY(searchCount(tx, q, conds, args));
    // One hit beyond the page is fetched, which tells whether another page follows.
    hits = TRY(searchHits(tx, q, page.Limit + 1, conds, args, from));
  } else if (page.Count) {
    total = 0;
  }
  // The fields must stand in the order page.After reads them above, or cursors would come back
  // scrambled.
  auto [kept, meta] = api::Paginate(w, r, page, std::move(hits), [](const hit& h) {
    return api::Key{h.next.tier, h.next.offset, h.next.createdAt, h.next.id};
  });
  if (total) meta.TotalCount = *total;
  std::vector<std::string> ids;
  for (auto& h : kept) ids.push_back(std::move(h.id));
  return std::pair{std::move(ids), std::move(meta)};
}

// For the search providers -----------------------------------------------------

static Result<std::vector<Found>> results(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<Found> out;
  // Loaded in the caller's transaction, so the notes are seen in the same state as the search that
  // found them.
  for (const auto& l : TRY(loadPage(s, tx, ids, true))) {
    Found f;
    f.ID = l.row.id;
    f.Title = l.row.title;
    f.Name = l.name();
    f.Excerpt = l.excerpt;
    f.CategoryID = l.row.categoryID;
    f.CreatedAt = db::Time(l.row.createdAt);
    out.push_back(std::move(f));
  }
  return out;
}

static std::pair<std::vector<std::string>, std::vector<listing::Value>> dayConditions(Day day) {
  std::vector<std::string> conds{"n.deleted_at IS NULL"};
  std::vector<listing::Value> args;
  // The day is half open: a note made exactly at End belongs to the next one. Both zero means no
  // day at all. If either is set both bounds apply, so a caller has to give both.
  if (day.Start || day.End) {
    conds.emplace_back("n.created_at >= ? AND n.created_at < ?");
    args.emplace_back(day.Start);
    args.emplace_back(day.End);
  }
  return {conds, args};
}

// folded must already be folded, as FoldQuery leaves it; nothing here does it again. Text with no
// searchable word gives an empty list, not an error.
Result<std::vector<Found>> Store::SearchOn(const db::Tx& tx, std::string_view folded, Day day, int limit) const {
  auto q = matchQueries(folded);
  if (!q.ok) return std::vector<Found>{};
  auto [conds, args] = dayConditions(day);
  std::vector<std::string> ids;
  for (auto& h : TRY(searchHits(tx, q, limit, conds, args, position{}))) ids.push_back(std::move(h.id));
  return results(*this, tx, ids);
}

Result<std::vector<Found>> Store::Search(const db::Tx& tx, std::string_view folded, int limit) const {
  return SearchOn(tx, folded, Day{}, limit);
}

// Uses no full-text query, so it also serves when there are no words to search for. The limit is
// bound last, after the day's bounds.
Result<std::vector<Found>> Store::Recent(const db::Tx& tx, Day day, int limit) const {
  auto [conds, args] = dayConditions(day);
  std::vector<db::Arg> a;
  addArgs(a, args);
  a.emplace_back(std::int64_t(limit));
  auto ids = TRY(idList(
      tx, fmt::format("SELECT n.id FROM notes n WHERE {} ORDER BY n.created_at DESC, n.id DESC LIMIT ?", joined(conds)),
      a));
  return results(*this, tx, ids);
}

std::optional<std::string> Found::Subtitle() const {
  if (Excerpt.empty()) return std::nullopt;
  // Up to 120 characters the excerpt is given whole. At 121 it becomes 117 characters and three
  // dots, 120 again. Counting characters and not bytes keeps the cut from splitting one.
  if (RuneCount(Excerpt) <= 120) return Excerpt;
  return std::string(FirstRunes(Excerpt, 117)) + "...";
}

}  // namespace velmo::notes
