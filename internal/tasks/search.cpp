// The finders of the global search.
#include <date/tz.h>
#include <fmt/format.h>

#include <mutex>

#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/internal.hpp"
#include "tasks/titles.hpp"
#include "text/text.hpp"
#include "zones/convert.hpp"

namespace velmo::tasks {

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

// The ids found by the copy of the tasks at the version the transaction
// sees. A reader brings the kept copy up to that version from the tasks
// that changed (what it reads is committed), or reads every task when the
// copy is missing or too far behind; a snapshot older than the copy
// searches the copy, which only holds committed changes, and its hits are
// read again in the caller's transaction. A writer that sees a version the
// copy has not reached may see changes of its own: it searches a copy read
// afresh, kept only once its transaction has committed, so that what a
// rolled-back writer saw is never kept.
Result<std::vector<std::string>> findTitles(const db::Tx& tx, const std::shared_ptr<TitleCache>& cache,
                                            std::string_view q, std::string_view day, int limit) {
  const std::int64_t version = TRY(TitleIndex::Version(tx));
  auto keep = [cache](std::shared_ptr<TitleIndex> fresh) {
    std::unique_lock lock(cache->mu);
    if (!cache->index || cache->index->version() < fresh->version()) cache->index = std::move(fresh);
  };
  if (!tx.ReadOnly()) {
    {
      std::shared_lock lock(cache->mu);
      if (cache->index && cache->index->version() == version) return cache->index->Find(q, day, limit);
    }
    std::shared_ptr<TitleIndex> fresh = TRY(TitleIndex::Read(tx));
    tx.AfterCommit([keep, fresh] { keep(fresh); });
    return fresh->Find(q, day, limit);
  }
  for (;;) {
    std::optional<TitleChanges> changes;
    {
      std::shared_lock lock(cache->mu);
      if (cache->index && cache->index->version() >= version) return cache->index->Find(q, day, limit);
      if (cache->index) changes = TRY(cache->index->ReadChanges(tx, version));
    }
    if (changes) {
      std::unique_lock lock(cache->mu);
      if (cache->index->version() >= changes->from) cache->index->Apply(*changes);
    } else {
      keep(TRY(TitleIndex::Read(tx)));
    }
  }
}

}  // namespace

std::shared_ptr<TitleCache> NewTitleCache() { return std::make_shared<TitleCache>(); }

Result<std::vector<Found>> Store::Search(const db::Tx& tx, std::string_view query, std::string_view day,
                                         int limit) const {
  std::string q = text::Fold(FirstRunes(query, 1000));
  if (text::Squish(q).empty()) return std::vector<Found>{};
  const auto ids = TRY(findTitles(tx, titles_, q, day, limit));
  if (ids.empty()) return std::vector<Found>{};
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
