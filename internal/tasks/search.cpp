// Search rows of tasks and the finders of the global search.
#include <date/tz.h>
#include <fmt/format.h>

#include <unordered_set>

#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"

namespace velmo::tasks {

Status deleteSearch(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM tasks_fts WHERE rowid = (SELECT seq FROM tasks WHERE id = ?)", id));
  TRY(tx.Exec("DELETE FROM tasks_trigrams WHERE rowid = (SELECT seq FROM tasks WHERE id = ?)", id));
  return {};
}

Status refreshSearch(const db::Tx& tx, const std::string& id, std::string_view title) {
  TRY(deleteSearch(tx, id));
  std::string folded = text::Fold(title);
  TRY(tx.Exec("INSERT INTO tasks_fts (rowid, title) SELECT seq, ? FROM tasks WHERE id = ?", folded, id));
  TRY(tx.Exec("INSERT INTO tasks_trigrams (rowid, title) SELECT seq, ? FROM tasks WHERE id = ?",
              text::Padded(folded), id));
  return {};
}

namespace {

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

Result<std::vector<Found>> withHomes(const db::Tx& tx, std::vector<homed> hits) {
  std::vector<std::string> projects;
  for (const auto& h : hits)
    if (h.projectID) projects.push_back(*h.projectID);
  std::sort(projects.begin(), projects.end());
  projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
  auto names = TRY(projects::Names(tx, projects));
  std::vector<Found> out;
  for (auto& h : hits) {
    if (h.listName)
      h.f.Home = *h.listName;
    else if (h.projectID)
      h.f.Home = names.contains(*h.projectID) ? names[*h.projectID] : "";
    out.push_back(std::move(h.f));
  }
  return out;
}


}  // namespace

namespace {

// A candidate of Search with what ranking needs, kept small: the prefix
// pass may give tens of thousands. Its title is scored as it is read and
// not kept; the rest of its row is read for the tasks that make the cut.
struct candidate {
  std::int64_t seq = 0;
  double score = 0;
  OptMs closedAt;
  std::string id;
  bool open = false;
  bool prefix = false;
};

constexpr std::string_view kCandidateColumns = "tasks.seq, tasks.id, tasks.title, tasks.status, tasks.closed_at";

// Reads candidates not seen yet and scores them; a candidate of the
// trigram pass whose similarity is below 0.3 is dropped.
Status scanCandidates(db::Rows& rows, const text::WordMatcher& matcher, std::unordered_set<std::int64_t>& seen,
                      std::vector<candidate>& into, bool prefix) {
  std::string title, status;  // reused from row to row
  while (TRY(rows.Next())) {
    candidate c{.prefix = prefix};
    TRY(rows.Scan(c.seq, c.id, title, status, c.closedAt));
    if (!seen.insert(c.seq).second) continue;
    double s = matcher.Similarity(text::Fold(title));
    if (!prefix && s < 0.3) continue;
    c.score = s + (prefix ? 0.1 : 0);
    c.open = status == "open";
    into.push_back(std::move(c));
  }
  return {};
}

}  // namespace

Result<std::vector<Found>> Store::Search(const db::Tx& tx, std::string_view query, std::string_view day,
                                         int limit) const {
  std::string q = text::Fold(FirstRunes(query, 1000));
  if (text::Squish(q).empty()) return std::vector<Found>{};
  std::string filter(kLive);
  std::vector<db::Arg> dayArgs;
  if (!day.empty()) {
    filter += " AND (tasks.deadline_on = ? OR tasks.start_on = ?)";
    dayArgs = {db::Arg(day), db::Arg(day)};
  }
  // Arguments view their texts: `first` must outlive the query.
  auto withDay = [&](const std::string& first) {
    std::vector<db::Arg> args{db::Arg(first)};
    args.insert(args.end(), dayArgs.begin(), dayArgs.end());
    return args;
  };
  const text::WordMatcher matcher(q);
  std::unordered_set<std::int64_t> seen;
  std::vector<candidate> scored;
  // Every task whose title has every word's prefix.
  if (std::string prefix = text::PrefixQuery(q); !prefix.empty()) {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM tasks_fts JOIN tasks ON tasks.seq = tasks_fts.rowid "
                                             "WHERE tasks_fts MATCH ? AND {}",
                                             kCandidateColumns, filter),
                                 withDay(prefix)));
    TRY(scanCandidates(rows, matcher, seen, scored, true));
  }
  // The words no task begins with are looked for by their trigrams.
  std::string missing;
  for (const auto& w : text::Words(q)) {
    std::string word = "\"" + w + "\"*";
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT 1 FROM tasks_fts JOIN tasks ON tasks.seq = tasks_fts.rowid "
                                             "WHERE tasks_fts MATCH ? AND {} LIMIT 1",
                                             filter),
                                 withDay(word)));
    if (!TRY(rows.Next())) missing += (missing.empty() ? "" : " ") + w;
  }
  if (std::string trig = text::TrigramQuery(missing); !trig.empty()) {
    std::string inner = day.empty()
                            ? "SELECT rowid FROM tasks_trigrams WHERE tasks_trigrams MATCH ? ORDER BY rank LIMIT 200"
                            : "SELECT tasks_trigrams.rowid FROM tasks_trigrams JOIN tasks ON tasks.seq = "
                              "tasks_trigrams.rowid WHERE tasks_trigrams MATCH ? AND (tasks.deadline_on = ? OR "
                              "tasks.start_on = ?) ORDER BY rank LIMIT 200";
    auto args = withDay(trig);
    args.insert(args.end(), dayArgs.begin(), dayArgs.end());
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT {} FROM tasks WHERE tasks.seq IN ({}) AND {}", kCandidateColumns, inner, filter), args));
    TRY(scanCandidates(rows, matcher, seen, scored, false));
  }

  auto before = [](const candidate& a, const candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.open != b.open) return a.open;
    if (a.closedAt.has_value() != b.closedAt.has_value()) return !a.closedAt.has_value();
    if (a.closedAt == b.closedAt) return a.id < b.id;
    return *a.closedAt > *b.closedAt;
  };
  if (limit > 0 && std::size_t(limit) < scored.size()) {
    std::partial_sort(scored.begin(), scored.begin() + limit, scored.end(), before);
    scored.resize(std::size_t(limit));
  } else {
    std::sort(scored.begin(), scored.end(), before);
  }
  if (scored.empty()) return std::vector<Found>{};

  std::vector<std::string> ids;
  for (const auto& c : scored) ids.push_back(c.id);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM tasks LEFT JOIN task_lists ON task_lists.id = "
                                           "tasks.task_list_id WHERE tasks.id IN ({})",
                                           kFoundColumns, db::Marks(ids.size())),
                               db::TextArgs(ids)));
  std::map<std::string, homed> byID;
  for (auto& h : TRY(scanHomed(rows))) byID.emplace(h.f.ID, std::move(h));
  std::vector<homed> ranked;
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) ranked.push_back(std::move(it->second));
  return withHomes(tx, std::move(ranked));
}

Result<std::vector<Found>> Store::Latest(const db::Tx& tx, std::string_view day, int limit) const {
  std::vector<db::Arg> args;
  std::string filter(kLive);
  if (!day.empty()) {
    filter += " AND (tasks.deadline_on = ? OR tasks.start_on = ?)";
    args = {db::Arg(day), db::Arg(day)};
  }
  args.emplace_back(limit);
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
      if (j > i) words.push_back(f.substr(i, j - i));
      i = j + 1;
    }
  }
  std::vector<FoundList> out;
  if (words.empty() || limit <= 0) return out;
  auto rows = TRY(tx.Query("SELECT id, name, color FROM task_lists WHERE deleted_at IS NULL ORDER BY position, id"));
  while (TRY(rows.Next())) {
    FoundList l;
    TRY(rows.Scan(l.ID, l.Name, l.Color));
    std::string name = text::Fold(l.Name);
    std::vector<std::string_view> nameWords;
    for (std::size_t i = 0; i < name.size();) {
      auto j = name.find(' ', i);
      if (j == std::string::npos) j = name.size();
      if (j > i) nameWords.emplace_back(std::string_view(name).substr(i, j - i));
      i = j + 1;
    }
    bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::any_of(nameWords.begin(), nameWords.end(), [&](std::string_view n) { return n.starts_with(w); });
    });
    if (!all) continue;
    out.push_back(std::move(l));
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
        t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
        return home + " \u00b7 " + t;
      }
    return home;
  }
  std::string label = Status == "completed" ? "Completed" : Expired ? "Expired" : "Won\u2019t do";
  std::optional<std::chrono::year_month_day> date;
  if (Expired && Expires) date = parseYMD(*Expires);
  if (!date && ClosedAt && zone) {
    auto l = zone->to_local(db::Time(*ClosedAt));
    date = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::floor<std::chrono::days>(l).time_since_epoch()));
  }
  if (!date) return label;
  std::string out = fmt::format("{} {} {}", label, unsigned(date->day()), months[unsigned(date->month()) - 1]);
  if (date->year() != std::chrono::year_month_day(today).year()) out += fmt::format(" {}", int(date->year()));
  return out;
}

}  // namespace velmo::tasks
