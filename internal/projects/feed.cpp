// The feed of one project, merged from its events and the registered
// sources, and the latest activity of every live project.
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/projects.gen.hpp"
#include "projects/internal.hpp"
#include "projects/handlers.hpp"

namespace velmo::projects {

namespace {

// Ranks order entries of the same millisecond, the lower one first: an event (0) stands above a
// task of rank 1, and the creation (5) below both.
constexpr int kEventRank = 0;
constexpr int kCreatedRank = 5;

// The project's own events, the feed's first source.
Result<std::vector<Entry>> eventEntries(const db::Tx& tx, const std::string& project,
                                        const std::optional<Mark>& cursor, int limit) {
  auto cond = After(cursor, kEventRank, "project_events.created_at", "project_events.id");
  // Arguments must follow the placeholders in the query: the project, then those of the cursor
  // condition, then the limit.
  std::vector<db::Arg> args{db::Arg(project)};
  args.insert(args.end(), cond.Args.begin(), cond.Args.end());
  args.emplace_back(limit);
  // The order has to agree with the one the merged feed is sorted in, since LIMIT cuts here
  // already and a wrongly cut entry could not be recovered later.
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM project_events WHERE project_events.project_id = ? AND {} "
                                           "AND {} ORDER BY project_events.created_at DESC, project_events.id DESC "
                                           "LIMIT ?",
                                           kEventColumns, kVisibleEvent, cond.SQL),
                               args));
  std::vector<Entry> out;
  for (auto& e : TRY(scanEvents(rows))) {
    Entry en{.Mark = {.At = e.created, .Rank = kEventRank, .ID = e.id}};
    en.Item.kind = api::ProjectActivityKind::Event;
    en.Item.at = FromUnixMillis(e.created);
    en.Item.event = eventJSON(e);
    out.push_back(std::move(en));
  }
  return out;
}

// Uses the same visibility condition as the feed, so an event hidden there does not count as
// activity here.
Result<std::map<std::string, std::int64_t>> eventsLatest(const db::Tx& tx) {
  return ScanLatest(tx, fmt::format("SELECT project_id, max(created_at) FROM project_events WHERE {} GROUP BY "
                                    "project_id",
                                    kVisibleEvent));
}

}  // namespace

// Asks each source for up to one page and one entry past the cursor, then merges, sorts and cuts.
// That is enough, because an entry among the first of the whole feed is also among the first of
// its own source.
void Handlers::ListProjectActivity(W& w, R& r, std::string id, api::ListProjectActivityParams) {
  // The project's id is part of the listing's key, so a cursor from another project's feed is
  // refused.
  auto page = api::ParsePage(r, "project_activity:" + id);
  if (!page) return api::Fail(w, r, page.error());
  Mark at;
  auto has = page->After(at.At, at.Rank, at.ID);
  if (!has) return api::Fail(w, r, has.error());
  const std::optional<Mark> cursor = *has ? std::optional<Mark>(at) : std::nullopt;
  // The extra entry shows whether another page follows. With limit=1, two entries are fetched and
  // one is kept.
  const int want = page->Limit + 1;
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::List<api::ProjectActivity>> {
    std::int64_t created = 0;
    {
      // A deleted project answers like an unknown one. The inner block closes the rows before the
      // sources run their queries.
      auto rows = TRY(tx.Query("SELECT created_at FROM projects WHERE id = ? AND deleted_at IS NULL", id));
      if (!TRY(rows.Next())) return Fail(api::NotFound());
      TRY(rows.Scan(created));
    }
    std::vector<Entry> entries = TRY(eventEntries(tx, id, cursor, want));
    for (const auto& source : S->Activity) {
      auto more = TRY(source(tx, id, cursor, want));
      entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // The creation has no event row and is made up from created_at. The cursor test keeps it from
    // showing up again on a later page.
    Mark mark{.At = created, .Rank = kCreatedRank, .ID = id};
    if (!cursor || mark.After(*cursor)) {
      Entry e{.Mark = mark};
      e.Item.kind = api::ProjectActivityKind::Created;
      e.Item.at = FromUnixMillis(created);
      entries.push_back(std::move(e));
    }
    // After means further down the feed, so swapping the arguments puts the newest first.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return b.Mark.After(a.Mark); });
    if (entries.size() > std::size_t(want)) entries.resize(std::size_t(want));
    auto [kept, meta] = api::Paginate(w, r, *page, std::move(entries), [](const Entry& e) {
      return api::Key{e.Mark.At, std::int64_t(e.Mark.Rank), e.Mark.ID};
    });
    api::List<api::ProjectActivity> out;
    out.meta = std::move(meta);
    out.data.reserve(kept.size());
    for (auto& e : kept) out.data.push_back(std::move(e.Item));
    return out;
  });
}

// Starts from the creation time, so a project without activity still has a date, and raises it to
// the latest found in any map. Map entries for deleted projects are ignored, as the loop runs over
// live rows.
void Handlers::ListProjectLastActivity(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::Single<std::vector<api::ProjectLastActivity>>> {
    api::Single<std::vector<api::ProjectLastActivity>> out;
    std::vector<std::map<std::string, std::int64_t>> maps;
    maps.push_back(TRY(eventsLatest(tx)));
    for (const auto& source : S->ActivityLatest) maps.push_back(TRY(source(tx)));
    auto rows = TRY(tx.Query("SELECT id, created_at FROM projects WHERE deleted_at IS NULL ORDER BY id"));
    while (TRY(rows.Next())) {
      std::string id;
      std::int64_t last = 0;
      TRY(rows.Scan(id, last));
      for (const auto& m : maps)
        if (auto it = m.find(id); it != m.end()) last = std::max(last, it->second);
      out.data.push_back({FromUnixMillis(last), std::move(id)});
    }
    return out;
  });
}

}  // namespace velmo::projects
