// Search rows of tasks and the finders of the global search.
#include <date/tz.h>
#include <fmt/format.h>

#include <mutex>

#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"
#include "zones/convert.hpp"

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

// The live tasks as the typeahead reads them, at one version of the
// counter that the tasks' triggers move on with every change to these
// columns. Entries are in seq order; their texts sit in one buffer.
struct TitleIndex {
  struct Entry {
    std::int64_t seq = 0;
    OptMs closedAt;
    std::uint32_t at = 0;  // id, folded title, deadline day, start day
    std::uint16_t idLen = 0, titleLen = 0;
    std::uint8_t deadlineLen = 0, startLen = 0;
    bool open = false;
  };
  std::int64_t version = 0;
  std::vector<Entry> entries;
  std::string texts;

  std::string_view id(const Entry& e) const { return std::string_view(texts).substr(e.at, e.idLen); }
  std::string_view title(const Entry& e) const { return std::string_view(texts).substr(e.at + e.idLen, e.titleLen); }
  bool on(const Entry& e, std::string_view day) const {
    std::size_t at = e.at + e.idLen + e.titleLen;
    return std::string_view(texts).substr(at, e.deadlineLen) == day ||
           std::string_view(texts).substr(at + e.deadlineLen, e.startLen) == day;
  }
  // The entry of seq, looked for from `hint` on when seqs come in order.
  const Entry* find(std::int64_t seq, std::size_t& hint) const {
    auto from = hint < entries.size() && entries[hint].seq <= seq ? entries.begin() + std::ptrdiff_t(hint)
                                                                  : entries.begin();
    auto it = std::lower_bound(from, entries.end(), seq, [](const Entry& e, std::int64_t s) { return e.seq < s; });
    hint = std::size_t(it - entries.begin());
    return it != entries.end() && it->seq == seq ? &*it : nullptr;
  }
};

struct TitleCache {
  std::mutex mu;
  std::shared_ptr<const TitleIndex> current;
};

std::shared_ptr<TitleCache> NewTitleCache() { return std::make_shared<TitleCache>(); }

namespace {

// The index at the version the transaction sees: the kept one when it is
// current, else read again. One read afresh is kept once its transaction
// has committed, so that what a rolled-back writer saw is never kept.
Result<std::shared_ptr<const TitleIndex>> liveTitles(const db::Tx& tx, const std::shared_ptr<TitleCache>& cache) {
  std::int64_t version = 0;
  TRY(tx.QueryRow("SELECT version FROM search_versions WHERE name = 'tasks'").Scan(version));
  {
    std::lock_guard lock(cache->mu);
    if (cache->current && cache->current->version == version) return cache->current;
  }
  auto index = std::make_shared<TitleIndex>();
  index->version = version;
  auto rows = TRY(tx.Query(fmt::format("SELECT seq, id, title, status, closed_at, deadline_on, start_on FROM tasks "
                                       "WHERE {} ORDER BY seq",
                                       kLive)));
  std::string id, title, status;
  OptText deadline, start;
  while (TRY(rows.Next())) {
    TitleIndex::Entry e;
    TRY(rows.Scan(e.seq, id, title, status, e.closedAt, deadline, start));
    const std::string folded = text::Fold(title);
    e.at = std::uint32_t(index->texts.size());
    e.idLen = std::uint16_t(std::min<std::size_t>(id.size(), UINT16_MAX));
    e.titleLen = std::uint16_t(std::min<std::size_t>(folded.size(), UINT16_MAX));
    e.deadlineLen = std::uint8_t(std::min<std::size_t>(deadline ? deadline->size() : 0, UINT8_MAX));
    e.startLen = std::uint8_t(std::min<std::size_t>(start ? start->size() : 0, UINT8_MAX));
    e.open = status == "open";
    index->texts.append(id, 0, e.idLen).append(folded, 0, e.titleLen);
    if (deadline) index->texts.append(*deadline, 0, e.deadlineLen);
    if (start) index->texts.append(*start, 0, e.startLen);
    index->entries.push_back(e);
  }
  index->entries.shrink_to_fit();
  index->texts.shrink_to_fit();
  tx.AfterCommit([cache, index] {
    std::lock_guard lock(cache->mu);
    if (!cache->current || cache->current->version < index->version) cache->current = index;
  });
  return std::shared_ptr<const TitleIndex>(std::move(index));
}

// A candidate of Search with what ranking needs.
struct candidate {
  const TitleIndex::Entry* e = nullptr;
  double score = 0;
};

}  // namespace

Result<std::vector<Found>> Store::Search(const db::Tx& tx, std::string_view query, std::string_view day,
                                         int limit) const {
  std::string q = text::Fold(FirstRunes(query, 1000));
  if (text::Squish(q).empty()) return std::vector<Found>{};
  const auto index = TRY(liveTitles(tx, titles_));
  const text::WordMatcher matcher(q);
  std::vector<char> seen(index->entries.size());
  std::vector<candidate> scored;
  // The live tasks, on the day when one is given, among the rows' seqs.
  auto live = [&](db::Rows& rows, auto fn) -> Status {
    std::size_t hint = 0;
    std::int64_t seq = 0;
    while (TRY(rows.Next())) {
      TRY(rows.Scan(seq));
      const TitleIndex::Entry* e = index->find(seq, hint);
      if (e && (day.empty() || index->on(*e, day)) && !fn(*e)) break;
    }
    return {};
  };
  // Scores candidates not seen yet; one of the trigram pass whose
  // similarity is below 0.3 is dropped.
  auto score = [&](bool prefix) {
    return [&, prefix](const TitleIndex::Entry& e) {
      char& was = seen[std::size_t(&e - index->entries.data())];
      if (was) return true;
      was = 1;
      double s = matcher.Similarity(index->title(e));
      if (prefix || s >= 0.3) scored.push_back({&e, s + (prefix ? 0.1 : 0)});
      return true;
    };
  };
  // Every task whose title has every word's prefix.
  if (std::string prefix = text::PrefixQuery(q); !prefix.empty()) {
    auto rows = TRY(tx.Query("SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?", prefix));
    TRY(live(rows, score(true)));
  }
  // The words no task begins with are looked for by their trigrams.
  std::string missing;
  for (const auto& w : text::Words(q)) {
    bool some = false;
    auto rows = TRY(tx.Query("SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH ?", "\"" + w + "\"*"));
    TRY(live(rows, [&](const TitleIndex::Entry&) { return !(some = true); }));
    if (!some) missing += (missing.empty() ? "" : " ") + w;
  }
  if (std::string trig = text::TrigramQuery(missing); !trig.empty()) {
    auto rows = day.empty() ? TRY(tx.Query("SELECT rowid FROM tasks_trigrams WHERE tasks_trigrams MATCH ? ORDER BY "
                                           "rank LIMIT 200",
                                           trig))
                            : TRY(tx.Query("SELECT tasks_trigrams.rowid FROM tasks_trigrams JOIN tasks ON tasks.seq = "
                                           "tasks_trigrams.rowid WHERE tasks_trigrams MATCH ? AND (tasks.deadline_on "
                                           "= ? OR tasks.start_on = ?) ORDER BY rank LIMIT 200",
                                           trig, day, day));
    TRY(live(rows, score(false)));
  }

  auto before = [&](const candidate& a, const candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.e->open != b.e->open) return a.e->open;
    if (a.e->closedAt.has_value() != b.e->closedAt.has_value()) return !a.e->closedAt.has_value();
    if (a.e->closedAt == b.e->closedAt) return index->id(*a.e) < index->id(*b.e);
    return *a.e->closedAt > *b.e->closedAt;
  };
  if (limit > 0 && std::size_t(limit) < scored.size()) {
    std::partial_sort(scored.begin(), scored.begin() + limit, scored.end(), before);
    scored.resize(std::size_t(limit));
  } else {
    std::sort(scored.begin(), scored.end(), before);
  }
  if (scored.empty()) return std::vector<Found>{};

  std::vector<std::string> ids;
  for (const auto& c : scored) ids.emplace_back(index->id(*c.e));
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
    auto l = zones::ToLocal(zone, db::Time(*ClosedAt));
    date = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::floor<std::chrono::days>(l).time_since_epoch()));
  }
  if (!date) return label;
  std::string out = fmt::format("{} {} {}", label, unsigned(date->day()), months[unsigned(date->month()) - 1]);
  if (date->year() != std::chrono::year_month_day(today).year()) out += fmt::format(" {}", int(date->year()));
  return out;
}

}  // namespace velmo::tasks
