/*
 * Turns the stores' search hits into the one result shape the search API answers with. Each
 * provider takes a Query, asks its store or wired function, and builds a title, subtitle and
 * leading picture for a hit. A blank query means the newest entries in the note, task and
 * named-document searches, and the link variants use that for Recent by passing an empty Query. A
 * null q.Day means no day was asked for. wireSearch makes the providers and sorts them into the
 * Types, Content and Link groups. Store errors leave through TRY and end that search.
 */
#include "app/search.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "api/models/search.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "avatars/avatars.hpp"
#include "categories/categories.hpp"
#include "companies/companies.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "search/handlers.hpp"
#include "text/text.hpp"
#include "tasks/tasks.hpp"
#include "zones/today.hpp"
#include "zones/convert.hpp"

namespace velmo::app {

namespace {

using namespace std::chrono;
using search::Query;
using search::ResultList;

// Indexed by the weekday's C encoding, in which Sunday is 0, so the order must stay.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Months count from 1 and this array from 0, hence the "- 1" in dayMonth: March is 3 and sits at
// index 2.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "3 Oct", with " 2026" when the year is not `year`.
std::string dayMonth(year_month_day d, year year) {
  std::string out = fmt::format("{} {}", unsigned(d.day()), kMonths[unsigned(d.month()) - 1]);
  if (d.year() != year) out += fmt::format(" {:04}", int(d.year()));
  return out;
}

// A missing address is passed on as null, so a person without a picture still has an avatar as the
// leading part.
api::SearchResult_Leading avatar(std::optional<std::string> url) {
  api::SearchResult_Leading l;
  (void)l.FromSearchLeadingAvatar({.url = std::move(url)});
  return l;
}
api::SearchResult_Leading swatch(std::optional<std::string> color) {
  api::SearchResult_Leading l;
  (void)l.FromSearchLeadingSwatch({.color = std::move(color)});
  return l;
}
api::SearchResult_Leading icon(std::string name) {
  api::SearchResult_Leading l;
  (void)l.FromSearchLeadingIcon({.name = std::move(name)});
  return l;
}

// Fills the fields all kinds share. eventSearch adds the event itself afterwards.
api::SearchResult result(std::string id, std::optional<std::string> title, std::optional<std::string> subtitle,
                         api::SearchResult_Leading leading) {
  api::SearchResult r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.subtitle = std::move(subtitle);
  r.leading = std::move(leading);
  return r;
}

// The document sources give plain strings; an empty one becomes null here, so the answer holds no
// empty subtitle.
std::optional<std::string> orNull(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Text of nothing but spaces counts as blank. A blank query may still carry a day, and then asks
// for the newest entries of that day.
bool blank(const Query& q) { return text::TrimSpace(q.Folded).empty(); }

// The owner's zone: UTC when none is set or it is unknown.
Result<const date::time_zone*> searchZone(const db::Tx& tx) {
  auto owner = TRY(auth::LoadOwner(tx));
  return auth::Location(owner ? &*owner : nullptr);
}

// The calendar date of `t` in `zone`.
year_month_day localDate(const date::time_zone* zone, Time t) {
  // Converts to local time before cutting to the day: 22:30 UTC on 1 Oct is 2 Oct in a zone two
  // hours ahead. floor, unlike a plain cast, is also right for times before 1970.
  return year_month_day{sys_days{floor<days>(zones::ToLocal(zone, t).time_since_epoch())}};
}

// The day's bounds as Unix milliseconds, or a default Day when none was asked for.
notes::Day noteDay(const search::Day* d) {
  if (!d) return {};
  return {UnixMillis(d->Start), UnixMillis(d->End)};
}
// Carries the date as text besides the bounds in milliseconds. Without a day it is a default
// DocumentDay.
DocumentDay documentDay(const search::Day* d) {
  if (!d) return {};
  return {api::Date(year_month_day{floor<days>(d->Date)}).Format(), UnixMillis(d->Start), UnixMillis(d->End)};
}
// Tasks take the day as date text, with the empty string standing for no day.
std::string taskDay(const search::Day* d) {
  if (!d) return {};
  return api::Date(year_month_day{floor<days>(d->Date)}).Format();
}

// ---------------------------------------------------------------------------

struct personSearch final : search::Type {
  // May be null; people are then listed without pictures.
  const avatars::Handlers* avatars = nullptr;
  std::string_view Key() const override { return "person"; }
  Result<ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    // People aren't tied to a day, so a query for one has no answer here. Projects, task lists,
    // folders and companies do the same.
    if (q.Day) return search::ResultList{};
    auto ids = TRY(people::Search(tx, q.Folded, limit));
    if (ids.empty()) return search::ResultList{};
    auto refs = TRY(people::Lookup(tx, ids));
    std::map<std::string, std::string> thumbs;
    if (avatars) thumbs = TRY(avatars->Thumbs(tx, ids));
    search::ResultList out;
    // Walks the ids and not the map, because the ids hold the search's order. An id the lookup
    // doesn't know is skipped, so fewer than limit results may come back.
    for (const auto& id : ids) {
      auto ref = refs.find(id);
      if (ref == refs.end()) continue;
      auto thumb = thumbs.find(id);
      out.push_back(result(id, ref->second.Name, ref->second.Me ? std::optional<std::string>("You") : std::nullopt,
                           avatar(thumb == thumbs.end() ? std::nullopt : std::optional(thumb->second))));
    }
    return out;
  }
};

struct projectSearch final : search::Type {
  const projects::Store* projects = nullptr;
  std::string_view Key() const override { return "project"; }
  Result<ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    if (q.Day) return search::ResultList{};
    auto hits = TRY(projects->Search(tx, q.Folded, limit));
    if (hits.empty()) return search::ResultList{};
    auto zone = TRY(searchZone(tx));
    // Taken once from the transaction's clock, so all subtitles of one answer agree on what today
    // is.
    auto today = zones::TodayIn(zone, tx.Now()).date;
    search::ResultList out;
    for (const auto& h : hits) out.push_back(result(h.ID, h.Name, h.Subtitle(today), icon("folder-kanban")));
    return out;
  }
};

// The notes' hits for a query, or their newest for a blank one.
Result<std::vector<notes::Found>> noteHits(const notes::Store& n, const db::Tx& tx, const Query& q, int limit) {
  if (blank(q)) return n.Recent(tx, noteDay(q.Day), limit);
  return n.SearchOn(tx, q.Folded, noteDay(q.Day), limit);
}

Result<std::map<std::string, std::string>> noteColors(const db::Tx& tx, const std::vector<notes::Found>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits)
    if (h.CategoryID) ids.push_back(*h.CategoryID);
  // With no categories among the hits the colours aren't looked up at all. Two notes of one
  // category put its id in the list twice.
  if (ids.empty()) return std::map<std::string, std::string>{};
  return categories::Colors(tx, ids);
}

// Null both for a note without a category and for a category that has no entry in the map; the
// swatch is then without a colour.
std::optional<std::string> colorOf(const std::map<std::string, std::string>& colors,
                                   const std::optional<std::string>& category) {
  if (!category) return std::nullopt;
  auto c = colors.find(*category);
  if (c == colors.end()) return std::nullopt;
  return c->second;
}

struct noteSearch final : search::Type {
  const notes::Store* notes = nullptr;
  std::string_view Key() const override { return "note"; }
  Result<ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    auto hits = TRY(noteHits(*notes, tx, q, limit));
    auto colors = TRY(noteColors(tx, hits));
    search::ResultList out;
    for (const auto& h : hits) out.push_back(result(h.ID, h.Title, h.Subtitle(), swatch(colorOf(colors, h.CategoryID))));
    return out;
  }
};

// Has the same key as noteSearch, which works because the two go into different groups in
// wireSearch. This one adds the label and date and can list recent notes.
struct noteLinkSearch final : search::Type, search::Recents {
  const notes::Store* notes = nullptr;
  std::string_view Key() const override { return "note"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    auto hits = TRY(noteHits(*notes, tx, q, limit));
    auto zone = TRY(searchZone(tx));
    auto colors = TRY(noteColors(tx, hits));
    auto now = localDate(zone, tx.Now());
    search::ResultList out;
    for (const auto& h : hits) {
      std::string detail;
      // Only a titled note shows its own subtitle as detail. An untitled one reads just "Note · 3
      // Oct".
      if (h.Title) detail = h.Subtitle().value_or("");
      out.push_back(result(h.ID, h.Name, attachSubtitle("Note", localDate(zone, h.CreatedAt), now, detail),
                           swatch(colorOf(colors, h.CategoryID))));
    }
    return out;
  }
  // The empty Query is blank and has no day, so noteHits takes its newest-notes branch.
  Result<search::ResultList> Recent(const db::Tx& tx, int limit) const override { return Results(tx, Query{}, limit); }
};

struct taskSearch : search::Type {
  const tasks::Store* tasks = nullptr;
  std::string_view Key() const override { return "task"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    std::string day = taskDay(q.Day);
    // The day applies to both branches: a blank query with a day lists the latest tasks of that
    // day.
    auto hits = blank(q) ? TRY(tasks->Latest(tx, day, limit)) : TRY(tasks->Search(tx, q.Folded, day, limit));
    if (hits.empty()) return search::ResultList{};
    auto zone = TRY(searchZone(tx));
    auto today = zones::TodayIn(zone, tx.Now()).date;
    search::ResultList out;
    for (const auto& h : hits) out.push_back(result(h.ID, h.Title, h.Subtitle(today, zone), icon(h.Icon())));
    return out;
  }
};
// Inherits Results unchanged and adds only Recent, so recent tasks look just like found ones.
struct taskLinkSearch final : taskSearch, search::Recents {
  Result<search::ResultList> Recent(const db::Tx& tx, int limit) const override { return Results(tx, Query{}, limit); }
};

struct eventSearch : search::Type {
  // Must be set before Results runs, since calling an empty std::function throws. wireSearch makes
  // this provider only when the source exists.
  std::function<Result<std::vector<FoundEvent>>(const db::Tx&, std::string_view, std::optional<sys_days>, int)> events;
  std::string_view Key() const override { return "event"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    std::optional<sys_days> date;
    // Events are asked for by calendar date, not by the millisecond bounds the notes use.
    if (q.Day) date = floor<days>(q.Day->Date);
    auto hits = TRY(events(tx, q.Folded, date, limit));
    if (hits.empty()) return search::ResultList{};
    auto zone = TRY(searchZone(tx));
    search::ResultList out;
    for (auto& h : hits) {
      // A title of only spaces is treated as missing, too.
      std::string title(text::TrimSpace(h.Event.title));
      if (title.empty()) title = "(No title)";
      // Reads the key, times and title before the event is moved into the result on the next line;
      // swapping the two would read a moved-from event.
      auto r = result(h.Event.key, title, eventSubtitle(h.Calendar, zone, tx.Now(), h.Event), swatch(h.Color));
      r.event = std::move(h.Event);
      out.push_back(std::move(r));
    }
    return out;
  }
};
struct eventLinkSearch final : eventSearch, search::Recents {
  Result<search::ResultList> Recent(const db::Tx& tx, int limit) const override { return Results(tx, Query{}, limit); }
};

struct documentSearch final : search::Type {
  SearchSources::Fn<FoundDocument> byName;
  // May be empty even when byName is set, as wireSearch checks only the latter. A blank query then
  // has no results.
  std::function<Result<std::vector<FoundDocumentLink>>(const db::Tx&, const DocumentDay&, int)> recent;
  std::string_view Key() const override { return "document"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    search::ResultList out;
    if (blank(q)) {
      if (!recent) return out;
      for (auto& h : TRY(recent(tx, documentDay(q.Day), limit)))
        out.push_back(result(h.ID, h.Name, orNull(h.Detail), icon("file-text")));
      return out;
    }
    for (auto& h : TRY(byName(tx, q.Folded, documentDay(q.Day), limit)))
      out.push_back(result(h.ID, h.Name, orNull(h.Subtitle), icon("file-text")));
    return out;
  }
};

struct documentContentSearch final : search::Type {
  SearchSources::Fn<FoundDocumentContent> content;
  std::string_view Key() const override { return "document"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    search::ResultList out;
    // There is no branch for a blank query here: the source gets the text as it is and decides.
    for (auto& h : TRY(content(tx, q.Folded, documentDay(q.Day), limit))) {
      std::string sub = h.TypeLabel;
      // The separator appears only between two parts: "PDF" with "net 30 days" gives "PDF · net 30
      // days", and without a type label the excerpt stands alone.
      if (!h.Excerpt.empty()) sub += (sub.empty() ? "" : " · ") + h.Excerpt;
      out.push_back(result(h.ID, h.Name, orNull(sub), icon("file-text")));
    }
    return out;
  }
};

// Maps a document's kind to its label and icon name. It is built once, on first use, and shared by
// later calls.
const std::map<std::string, std::pair<std::string, std::string>>& documentKinds() {
  static const std::map<std::string, std::pair<std::string, std::string>> k{
      {"pdf", {"PDF", "file-text"}}, {"email", {"Email", "mail"}}, {"image", {"Image", "image"}}};
  return k;
}

struct documentLinkSearch final : search::Type, search::Recents {
  SearchSources::Fn<FoundDocumentLink> links;
  std::function<Result<std::vector<FoundDocumentLink>>(const db::Tx&, const DocumentDay&, int)> recent;
  std::string_view Key() const override { return "document"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    std::vector<FoundDocumentLink> hits;
    if (blank(q)) {
      // Without a recent source hits stays empty, and the code below returns an empty list.
      if (recent) hits = TRY(recent(tx, documentDay(q.Day), limit));
    } else {
      hits = TRY(links(tx, q.Folded, documentDay(q.Day), limit));
    }
    auto zone = TRY(searchZone(tx));
    auto now = localDate(zone, tx.Now());
    search::ResultList out;
    for (const auto& h : hits) {
      // A date that doesn't parse ends the whole search with an error; the hit isn't merely
      // skipped.
      auto date = TRY(api::Date::Parse(h.Date));
      auto kind = documentKinds().find(h.Kind);
      // A kind missing from the map shows its raw name as the label, with the plain file icon.
      std::string label = kind == documentKinds().end() ? h.Kind : kind->second.first;
      std::string iconName = kind == documentKinds().end() ? "file-text" : kind->second.second;
      out.push_back(result(h.ID, h.Name, attachSubtitle(label, date.ymd(), now, h.Detail), icon(iconName)));
    }
    return out;
  }
  Result<search::ResultList> Recent(const db::Tx& tx, int limit) const override { return Results(tx, Query{}, limit); }
};

struct taskListSearch final : search::Type {
  const tasks::Store* tasks = nullptr;
  std::string_view Key() const override { return "task_list"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    if (q.Day) return search::ResultList{};
    search::ResultList out;
    for (auto& h : TRY(tasks->ListSearch(tx, q.Folded, limit))) out.push_back(result(h.ID, h.Name, "List", swatch(h.Color)));
    return out;
  }
};

struct folderSearch final : search::Type {
  std::function<Result<std::vector<FoundFolder>>(const db::Tx&, std::string_view, int)> folders;
  std::string_view Key() const override { return "folder"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    if (q.Day) return search::ResultList{};
    search::ResultList out;
    for (auto& h : TRY(folders(tx, q.Folded, limit))) out.push_back(result(h.ID, h.Name, h.Subtitle, swatch(h.Color)));
    return out;
  }
};

// Holds no store and needs no wiring, so wireSearch can create it directly in the list.
struct companyLinkSearch final : search::Type {
  std::string_view Key() const override { return "company"; }
  Result<search::ResultList> Results(const db::Tx& tx, const Query& q, int limit) const override {
    if (q.Day) return search::ResultList{};
    search::ResultList out;
    for (auto& h : TRY(companies::Search(tx, q.Folded, limit)))
      out.push_back(result(h.ID, h.Name, "Company", icon("building-2")));
    return out;
  }
};

}  // namespace

// Builds texts such as "Fri 2 Oct · 09:00–10:30 · Work", or "Fri 2 Oct · All day · Work" for an
// event with only a date. The year is added when it differs from the current one.
std::string eventSubtitle(std::string_view calendar, const date::time_zone* zone, Time now,
                          const api::CalendarEvent& e) {
  // The current year is taken in the owner's zone, since around New Year it can differ from the
  // year in UTC.
  auto thisYear = localDate(zone, now).year();
  // Both ends are needed for clock times; otherwise "All day" stays and the day comes from
  // start_on.
  bool timed = e.starts_at && e.ends_at;
  std::string day, times = "All day";
  auto dayText = [&](year_month_day d) {
    return fmt::format("{} {}", kWeekdays[weekday(sys_days(d)).c_encoding()], dayMonth(d, thisYear));
  };
  if (timed) {
    // Local times as durations since the local epoch.
    auto start = zones::ToLocal(zone, e.starts_at->Millis()).time_since_epoch();
    auto end = zones::ToLocal(zone, e.ends_at->Millis()).time_since_epoch();
    // The day shown is the start's. An event from 22:00 to 01:00 stands under the day it begins,
    // with no sign that it ends on the next.
    day = dayText(year_month_day{sys_days{floor<days>(start)}});
    auto hm = [](milliseconds t) {
      // The time since local midnight. floor keeps it from going negative before 1970, and seconds
      // are dropped: 09:05:59 prints as "09:05".
      auto since = t - floor<days>(t);
      auto h = duration_cast<hours>(since);
      auto m = duration_cast<minutes>(since - h);
      return fmt::format("{:02}:{:02}", h.count(), m.count());
    };
    times = hm(start) + "\u2013" + hm(end);
  } else if (e.start_on) {
    // An all-day date is used as it stands; passing it through a zone could move it to a
    // neighbouring day.
    day = dayText(e.start_on->ymd());
  }
  return fmt::format("{} · {} · {}", day, times, calendar);
}

// Gives "Note · 3 Oct · detail", or "Note · 3 Oct" when detail is empty, so no separator is left
// hanging. Only the year of now is used.
std::string attachSubtitle(std::string_view label, year_month_day at, year_month_day now, std::string_view detail) {
  std::string out = fmt::format("{} · {}", label, dayMonth(at, now.year()));
  if (!detail.empty()) out += fmt::format(" · {}", detail);
  return out;
}

// The providers keep raw pointers to stores the App owns. The stores must therefore exist before
// this call, as one copied while null would stay null, and they must outlive a.Search.
void wireSearch(App& a, db::DB& database, const SearchSources& sources) {
  auto h = std::make_unique<search::Handlers>();
  h->DB = &database;
  h->Zone = searchZone;
  h->Before = {[&tasks = *a.Tasks](const Context& ctx) { return tasks.Sweep(ctx); }};

  auto person = std::make_shared<personSearch>();
  person->avatars = a.Avatars.get();
  auto project = std::make_shared<projectSearch>();
  project->projects = a.Projects.get();
  auto note = std::make_shared<noteSearch>();
  note->notes = a.Notes.get();
  auto noteLink = std::make_shared<noteLinkSearch>();
  noteLink->notes = a.Notes.get();
  auto task = std::make_shared<taskSearch>();
  task->tasks = a.Tasks.get();
  auto taskLink = std::make_shared<taskLinkSearch>();
  taskLink->tasks = a.Tasks.get();
  auto list = std::make_shared<taskListSearch>();
  list->tasks = a.Tasks.get();

  // Kinds whose search is not wired answer empty groups.
  std::shared_ptr<const search::Type> event, eventLink, document, documentLink, content, folder;
  // Two objects for one source: the link group needs the variant that can also list recent
  // entries, while the plain search takes the one without.
  if (sources.Events) {
    auto e = std::make_shared<eventSearch>();
    e->events = sources.Events;
    event = e;
    auto l = std::make_shared<eventLinkSearch>();
    l->events = sources.Events;
    eventLink = l;
  }
  if (sources.Documents) {
    auto d = std::make_shared<documentSearch>();
    d->byName = sources.Documents;
    // Copied unchecked, as the provider tests for an empty function itself.
    d->recent = sources.RecentDocuments;
    document = d;
  }
  if (sources.DocumentLinks) {
    auto d = std::make_shared<documentLinkSearch>();
    d->links = sources.DocumentLinks;
    d->recent = sources.RecentDocuments;
    documentLink = d;
  }
  if (sources.DocumentContent) {
    auto d = std::make_shared<documentContentSearch>();
    d->content = sources.DocumentContent;
    content = d;
  }
  if (sources.Folders) {
    auto f = std::make_shared<folderSearch>();
    f->folders = sources.Folders;
    folder = f;
  }

  // Drops the kinds left null above and keeps the order of the rest.
  auto present = [](std::initializer_list<std::shared_ptr<const search::Type>> all) {
    search::Providers out;
    for (const auto& p : all)
      if (p) out.push_back(p);
    return out;
  };
  h->Types = present({person, project, note, task, event, document, list, folder});
  // Doesn't pass through present, so it is null when there is no content source.
  h->Content = content;
  // person and project are the same objects as in Types. Sharing them works because Results is
  // const and changes nothing in them.
  h->Link = present({person, project, noteLink, taskLink, eventLink, documentLink,
                     std::make_shared<companyLinkSearch>()});
  // Handed over last, so the App doesn't hold a half-filled set of handlers.
  a.Search = std::move(h);
}

}  // namespace velmo::app
