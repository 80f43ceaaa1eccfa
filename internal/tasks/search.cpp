// Search rows of tasks and the finders of the global search.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"
#include "zones/convert.hpp"

namespace velmo::tasks {

namespace {

// Scanned by position in scanHomed and again in Search, so a change of order here must be made in
// both Scan calls. The list's name needs task_lists joined; the LEFT JOINs leave it null for a
// task without a list.
constexpr std::string_view kFoundColumns =
    "tasks.id, tasks.title, tasks.status, tasks.expired, tasks.deadline_on, tasks.expires_on, tasks.closed_at, "
    "task_lists.name, tasks.project_id";

// A task found, before its home is named.
struct homed {
  Found f;
  OptText listName, projectID;
};

Result<std::vector<homed>> scanHomed(db::Rows& rows) {
  std::vector<homed> out;
  while (TRY(rows.Next())) {
    homed h;
    TRY(rows.Scan(h.f.ID, h.f.Title, h.f.Status, h.f.Expired, h.f.Deadline, h.f.Expires, h.f.ClosedAt, h.listName,
                  h.projectID));
    out.push_back(std::move(h));
  }
  return out;
}

// Gives each hit its home and keeps the order of hits, which for Search is the ranking. The
// project ids are sorted and made distinct first, so one call of Names serves all hits.
Result<std::vector<Found>> withHomes(const db::Tx& tx, std::vector<homed> hits) {
  std::vector<std::string> projects;
  for (const auto& h : hits)
    if (h.projectID) projects.push_back(*h.projectID);
  std::sort(projects.begin(), projects.end());
  projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
  auto names = TRY(projects::Names(tx, projects));
  std::vector<Found> out;
  for (auto& h : hits) {
    // A list's name wins over the project. A project missing from names gives an empty home, and a
    // task with neither keeps the empty default; Subtitle shows both as Inbox when the task is
    // open.
    if (h.listName)
      h.f.Home = *h.listName;
    else if (h.projectID)
      h.f.Home = names.contains(*h.projectID) ? names[*h.projectID] : "";
    out.push_back(std::move(h.f));
  }
  return out;
}

// A candidate of the search with what ranking needs; the rest of its row is
// read for the tasks that make the cut only. Ids are 26 characters.
struct candidate {
  // The full-text tables use this number as their rowid, and Search reads the chosen rows back by
  // it.
  std::int64_t seq = 0;
  // Held in place rather than as a string, so candidates are sorted and moved without touching the
  // heap.
  std::array<char, 26> id{};
  OptMs closedAt;
  double score = 0;
  bool open = false, prefix = false;
};

// The order of the answer: score, then open tasks, then tasks without a
// closing time, then the one closed later, then by id.
bool ranksBefore(const candidate& a, const candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.open != b.open) return a.open;
  if (a.closedAt.has_value() != b.closedAt.has_value()) return !a.closedAt.has_value();
  // Two missing times compare equal as well, so they are settled by id here and the dereference
  // below is reached only when both times are set. As ids differ, no two tasks tie and the order
  // is the same on every run.
  if (a.closedAt == b.closedAt) return a.id < b.id;
  return *a.closedAt > *b.closedAt;
}

// Whether the folded query is ASCII. The word index then cuts each of its
// blank-separated pieces into exactly the runs of letters and digits that
// are the query's words, so a task matching the prefix query (each piece's
// tokens in a row, the last as a prefix) matches each word's probe too.
bool asciiWords(std::string_view q) {
  // Where char is signed, the bytes of é (C3 A9) are negative and would pass as below 0x80 without
  // the cast.
  return std::all_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The statements, one text each with and without a day, so that every
// connection prepares each once.
constexpr std::string_view kCandidate = "SELECT tasks.seq, tasks.id, tasks.title, tasks.status, tasks.closed_at FROM ";
// Each use of this text takes the day twice, which is what the days count of args in Search stands
// for.
constexpr std::string_view kDay = " AND (tasks.deadline_on = ? OR tasks.start_on = ?)";

const std::string& prefixSQL(bool day) {
  static const std::string sql[2] = {
      fmt::format("{}tasks_fts JOIN tasks ON tasks.seq = tasks_fts.rowid WHERE tasks_fts MATCH ? AND {}", kCandidate,
                  kLive),
      fmt::format("{}tasks_fts JOIN tasks ON tasks.seq = tasks_fts.rowid WHERE tasks_fts MATCH ? AND {}{}", kCandidate,
                  kLive, kDay)};
  return sql[day];
}

// Asks only whether some task has the word, hence LIMIT 1. The filters are those of the prefix
// pass, so a word that begins only tasks outside kLive or the day counts as missing.
const std::string& probeSQL(bool day) {
  static const std::string sql[2] = {
      fmt::format("SELECT 1 FROM tasks_fts JOIN tasks ON tasks.seq = tasks_fts.rowid WHERE tasks_fts MATCH ? AND {} "
                  "LIMIT 1",
                  kLive),
      fmt::format("SELECT 1 FROM tasks_fts JOIN tasks ON tasks.seq = tasks_fts.rowid WHERE tasks_fts MATCH ? AND {}{} "
                  "LIMIT 1",
                  kLive, kDay)};
  return sql[day];
}

// Only the 200 best matches by rank go on to be scored. With a day, the inner query filters by it
// before the cut, so tasks of other days take none of the 200 places; the day is then named in two
// spots and bound four times. kLive is applied after the cut, so fewer than 200 may remain.
const std::string& trigramSQL(bool day) {
  static const std::string sql[2] = {
      fmt::format("{}tasks WHERE tasks.seq IN (SELECT rowid FROM tasks_trigrams WHERE tasks_trigrams MATCH ? ORDER BY "
                  "rank LIMIT 200) AND {}",
                  kCandidate, kLive),
      fmt::format("{}tasks WHERE tasks.seq IN (SELECT tasks_trigrams.rowid FROM tasks_trigrams JOIN tasks ON "
                  "tasks.seq = tasks_trigrams.rowid WHERE tasks_trigrams MATCH ?{} ORDER BY rank LIMIT 200) AND {}{}",
                  kCandidate, kDay, kLive, kDay)};
  return sql[day];
}

}  // namespace

// The rowid is looked up through tasks, so this must run before the task's own row is deleted;
// afterwards the subquery is null and nothing is removed.
Status deleteSearch(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM tasks_fts WHERE rowid = (SELECT seq FROM tasks WHERE id = ?)", id));
  TRY(tx.Exec("DELETE FROM tasks_trigrams WHERE rowid = (SELECT seq FROM tasks WHERE id = ?)", id));
  return {};
}

// Must run in the transaction that changes the title, which is taken from the argument and not
// read from tasks. The old rows go first, so the task has one row in each table. An unknown id
// inserts nothing.
Status refreshSearch(const db::Tx& tx, const std::string& id, std::string_view title) {
  TRY(deleteSearch(tx, id));
  const std::string folded = text::Fold(title);
  TRY(tx.Exec("INSERT INTO tasks_fts (rowid, title) SELECT seq, ? FROM tasks WHERE id = ?", folded, id));
  // The padding puts blanks before each word, as in "  milk  the  goat ", so that the start of a
  // word yields trigrams of its own.
  TRY(tx.Exec("INSERT INTO tasks_trigrams (rowid, title) SELECT seq, ? FROM tasks WHERE id = ?", text::Padded(folded),
              id));
  return {};
}

// For a task that has no search rows yet: nothing is deleted first, and the caller already knows
// the seq.
Status addSearch(const db::Tx& tx, std::int64_t seq, std::string_view title) {
  const std::string folded = text::Fold(title);
  TRY(tx.Exec("INSERT INTO tasks_fts (rowid, title) VALUES (?, ?)", seq, folded));
  TRY(tx.Exec("INSERT INTO tasks_trigrams (rowid, title) VALUES (?, ?)", seq, text::Padded(folded)));
  return {};
}

Result<std::vector<Found>> Store::Search(const db::Tx& tx, std::string_view query, std::string_view day,
                                         int limit) const {
  // The cut comes before folding and counts blanks too: after 999 blanks, "dent" is searched as
  // "d"; after 1,000 nothing is left and the answer is empty.
  const std::string q = text::Fold(FirstRunes(query, 1000));
  if (text::Squish(q).empty()) return std::vector<Found>{};
  const bool onDay = !day.empty();
  // The match expression first, then the day for each place that names it.
  auto args = [&](const std::string& match, int days) {
    std::vector<db::Arg> a{db::Arg(match)};
    // With a day and days = 2 the list is match, day, day, day, day; without a day it is the match
    // alone, as the statements for that case have no other placeholder.
    for (int i = 0; onDay && i < days; ++i) a.insert(a.end(), {db::Arg(day), db::Arg(day)});
    return a;
  };

  const text::WordMatcher matcher(q);
  std::vector<candidate> found;
  std::string id, title, status;
  // Scores each row as it is read; one of the trigram pass below 0.3 is dropped.
  auto collect = [&](db::Rows& rows, bool prefix, const std::unordered_set<std::int64_t>* skip) -> Status {
    while (TRY(rows.Next())) {
      candidate c;
      TRY(rows.Scan(c.seq, id, title, status, c.closedAt));
      if (skip && skip->contains(c.seq)) continue;  // a prefix candidate keeps its mark
      const double s = matcher.Similarity(text::Fold(title));
      // Prefix candidates stay however low their similarity.
      if (!prefix && s < 0.3) continue;
      std::copy_n(id.data(), std::min(id.size(), c.id.size()), c.id.data());
      c.open = status == "open";
      c.prefix = prefix;
      // The bonus lifts a prefix match over a slightly closer trigram match: 0.30 becomes 0.40 and
      // beats 0.35, but not 0.50.
      c.score = s + (prefix ? 0.1 : 0);
      found.push_back(c);
    }
    return {};
  };

  // Every task whose title has every word's prefix.
  if (const std::string prefix = text::PrefixQuery(q); !prefix.empty()) {
    auto rows = TRY(tx.QueryArgs(prefixSQL(onDay), args(prefix, 1)));
    TRY(collect(rows, true, nullptr));
  }
  // The words no task begins with are looked for by their trigrams. When
  // the prefix pass found a task, it begins a word with each of them.
  std::string missing;
  // For "book dentsit" the prefix pass finds nothing, "book" has a task and "dentsit" has none, so
  // only "dentsit" goes to the trigrams. For "book fence" each word begins some task, so missing
  // stays empty and the answer is empty too.
  if (found.empty() || !asciiWords(q))
    for (const auto& w : text::Words(q)) {
      // The quotes make the word a plain string in the match syntax, and the star after them makes
      // it a prefix: "dent"* matches dentist.
      auto rows = TRY(tx.QueryArgs(probeSQL(onDay), args("\"" + w + "\"*", 1)));
      if (!TRY(rows.Next())) missing += (missing.empty() ? "" : " ") + w;
    }
  if (const std::string trig = text::TrigramQuery(missing); !trig.empty()) {
    // Taken before the trigram pass adds to found, so a task matched by both passes is listed
    // once, with its prefix score.
    std::unordered_set<std::int64_t> prefixed;
    for (const auto& c : found) prefixed.insert(c.seq);
    auto rows = TRY(tx.QueryArgs(trigramSQL(onDay), args(trig, 2)));
    TRY(collect(rows, false, &prefixed));
  }

  // A limit of zero or less means all. Otherwise only the first limit places need sorting, and the
  // rest are dropped.
  if (limit > 0 && std::size_t(limit) < found.size()) {
    std::partial_sort(found.begin(), found.begin() + limit, found.end(), ranksBefore);
    found.resize(std::size_t(limit));
  } else {
    std::sort(found.begin(), found.end(), ranksBefore);
  }
  if (found.empty()) return std::vector<Found>{};

  std::vector<db::Arg> seqs;
  seqs.reserve(found.size());
  for (const auto& c : found) seqs.emplace_back(c.seq);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT tasks.seq, {} FROM tasks LEFT JOIN task_lists ON task_lists.id = "
                                           "tasks.task_list_id WHERE tasks.seq IN ({})",
                                           kFoundColumns, db::Marks(seqs.size())),
                               seqs));
  // The IN query returns rows in no promised order, so they are kept by seq and then put back in
  // the order of found.
  std::unordered_map<std::int64_t, homed> bySeq;
  while (TRY(rows.Next())) {
    std::int64_t seq = 0;
    homed h;
    TRY(rows.Scan(seq, h.f.ID, h.f.Title, h.f.Status, h.f.Expired, h.f.Deadline, h.f.Expires, h.f.ClosedAt,
                  h.listName, h.projectID));
    bySeq.emplace(seq, std::move(h));
  }
  std::vector<homed> ranked;
  ranked.reserve(found.size());
  for (const auto& c : found)
    if (auto it = bySeq.find(c.seq); it != bySeq.end()) ranked.push_back(std::move(it->second));
  return withHomes(tx, std::move(ranked));
}

Result<std::vector<Found>> Store::Latest(const db::Tx& tx, std::string_view day, int limit) const {
  std::vector<db::Arg> args;
  std::string filter(kLive);
  if (!day.empty()) {
    filter += " AND (tasks.deadline_on = ? OR tasks.start_on = ?)";
    args = {db::Arg(day), db::Arg(day)};
  }
  // Bound last because LIMIT is the statement's last placeholder. Here 0 gives no rows, whereas
  // Search takes it as no limit.
  args.emplace_back(limit);
  // The comparison status <> 'open' is 0 for open tasks, so they come first, newest first within
  // each group.
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM tasks LEFT JOIN task_lists ON task_lists.id = "
                                           "tasks.task_list_id WHERE {} ORDER BY tasks.status <> 'open', "
                                           "tasks.created_at DESC, tasks.id DESC LIMIT ?",
                                           kFoundColumns, filter),
                               args));
  return withHomes(tx, TRY(scanHomed(rows)));
}

Result<std::vector<FoundList>> Store::ListSearch(const db::Tx& tx, std::string_view query, int limit) const {
  std::vector<std::string> words;
  {
    std::string f = text::Fold(query);
    std::size_t i = 0;
    while (i < f.size()) {
      auto j = f.find(' ', i);
      if (j == std::string::npos) j = f.size();
      // Blanks in a row give empty pieces, which are skipped; an empty word would be a prefix of
      // everything.
      if (j > i) words.push_back(f.substr(i, j - i));
      i = j + 1;
    }
  }
  std::vector<FoundList> out;
  // Without words the all_of below would hold for every list.
  if (words.empty() || limit <= 0) return out;
  auto rows = TRY(tx.Query("SELECT id, name, color FROM task_lists WHERE deleted_at IS NULL ORDER BY position, id"));
  while (TRY(rows.Next())) {
    FoundList l;
    TRY(rows.Scan(l.ID, l.Name, l.Color));
    std::string name = text::Fold(l.Name);
    // These views point into name, which must stay unchanged while they are in use.
    std::vector<std::string_view> nameWords;
    for (std::size_t i = 0; i < name.size();) {
      auto j = name.find(' ', i);
      if (j == std::string::npos) j = name.size();
      if (j > i) nameWords.emplace_back(std::string_view(name).substr(i, j - i));
      i = j + 1;
    }
    // Every query word must begin some word of the name, in any order: "gro sh" finds "Grocery
    // shopping" but not "Groceries", which has no word in "sh".
    bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::any_of(nameWords.begin(), nameWords.end(), [&](std::string_view n) { return n.starts_with(w); });
    });
    if (!all) continue;
    out.push_back(std::move(l));
    // Rows arrive by position, so stopping here keeps the first matching lists in that order.
    if (int(out.size()) == limit) break;
  }
  return out;
}

std::string Found::Icon() const {
  if (Status == "completed") return "circle-check";
  if (Status == "archived") return "circle-slash";
  return "circle";
}

static std::string longText(std::chrono::sys_days deadline, std::chrono::sys_days today) {
  static const char* weekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long d = (deadline - today).count();
  if (d == -1) return "Overdue by 1 day";
  if (d < -1) return fmt::format("Overdue by {} days", -d);
  if (d == 0) return "Due today";
  if (d == 1) return "Due tomorrow";
  // Six days is the furthest a weekday's name is unambiguous, as the seventh day has today's name
  // again. From Wednesday 10 March 2027, the 14th gives "Due Sunday" and the 17th "Due in 7 days".
  if (d <= 6) return fmt::format("Due {}", weekdays[std::chrono::weekday(deadline).c_encoding()]);
  if (d <= 60) return fmt::format("Due in {} days", d);
  std::chrono::year_month_day ymd(deadline);
  return fmt::format("Due {} {} {}", unsigned(ymd.day()), months[unsigned(ymd.month()) - 1], int(ymd.year()));
}

std::string Found::Subtitle(std::chrono::sys_days today, const date::time_zone* zone) const {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (Status == "open") {
    std::string home = Home.empty() ? "Inbox" : Home;
    if (Deadline)
      if (auto d = parseYMD(*Deadline)) {
        std::string t = longText(std::chrono::sys_days(*d), today);
        // The text now follows the home, so its first letter is lowered, as in "Home · due
        // tomorrow"; a weekday or month keeps its capital. longText never returns an empty string,
        // so t[0] is there.
        t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
        return home + " \u00b7 " + t;
      }
    // Reached without a deadline, or with one that does not parse.
    return home;
  }
  std::string label = Status == "completed" ? "Completed" : Expired ? "Expired" : "Won\u2019t do";
  std::optional<std::chrono::year_month_day> date;
  if (Expired && Expires) date = parseYMD(*Expires);
  // The closing time stands in when there is no usable expiry date. It is an instant, so its day
  // depends on the zone; without a zone the label is returned with no date.
  if (!date && ClosedAt && zone) {
    auto l = zones::ToLocal(zone, db::Time(*ClosedAt));
    date = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::floor<std::chrono::days>(l).time_since_epoch()));
  }
  if (!date) return label;
  std::string out = fmt::format("{} {} {}", label, unsigned(date->day()), months[unsigned(date->month()) - 1]);
  // The year appears only when it is not today's: in 2027, "Expired 31 Dec 2026" but "Completed 3
  // Mar".
  if (date->year() != std::chrono::year_month_day(today).year()) out += fmt::format(" {}", int(date->year()));
  return out;
}

}  // namespace velmo::tasks
