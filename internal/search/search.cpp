/*
 * Runs one search over several providers and sorts the hits into a group per kind. The request
 * handler and the assistants' tool both go through Groups(), which takes the providers, a folded
 * query, an optional day and the kinds wanted. DayIn() turns a date and a zone into the instants
 * where that day starts and ends. Tool() wraps the same search with its own checks and writes a
 * smaller JSON. A provider that fails makes the whole search fail.
 */
#include "search/search.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/models/search.gen.hpp"
#include "base/encoding.hpp"
#include "search/common.hpp"
#include "text/text.hpp"
#include "zones/convert.hpp"

namespace velmo::search {

const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> k{"person", "project", "note",     "task",
                                          "event",  "document", "task_list", "folder"};
  return k;
}

const std::vector<std::string>& LinkKinds() {
  static const std::vector<std::string> k{"person", "project", "note", "task", "event", "document"};
  return k;
}

// Sets the order of groups in an answer, whatever order the caller names the kinds in. It is built
// from Kinds() with company last, so a kind added there shows up here too.
const std::vector<std::string>& GroupOrder() {
  static const std::vector<std::string> k = [] {
    auto all = Kinds();
    all.emplace_back("company");
    return all;
  }();
  return k;
}

// End is the next date's own midnight, not Start plus 24 hours, because a day with a clock change
// is longer or shorter. Date takes no account of the zone: it is the date's midnight in UTC.
Day DayIn(std::chrono::sys_days date, const date::time_zone* zone) {
  using namespace std::chrono;
  auto midnight = [zone](sys_days d) -> Time {
    date::local_days local{d.time_since_epoch()};
    // A midnight the clocks skip starts the day at the first instant after
    // the gap; one they pass twice, at the first of the two.
    auto info = zones::Info(zone, local);
    sys_seconds at;
    switch (info.result) {
      case date::local_info::unique:
        // Local time less the offset gives UTC: two hours ahead of it, midnight is 22:00 on the
        // day before.
        at = sys_seconds{local.time_since_epoch()} - info.first.offset;
        break;
      case date::local_info::nonexistent:
        at = info.second.begin;
        break;
      default:
        at = sys_seconds{local.time_since_epoch()} - info.first.offset;
        break;
    }
    return time_point_cast<milliseconds>(at);
  };
  Day d;
  d.Date = time_point_cast<milliseconds>(date);
  d.Start = midnight(date);
  d.End = midnight(date + days(1));
  return d;
}

// A wanted kind gets a group even if no provider has its key or nothing matches; the group is then
// empty. If several providers share a key, the first is used.
Result<std::vector<api::SearchGroup>> Groups(const db::Tx& tx, const Providers& providers, std::string_view folded,
                                             const Day* day, int limit, const std::vector<std::string>& kinds) {
  std::vector<api::SearchGroup> out;
  bool blank = text::TrimSpace(folded).empty();
  for (const auto& kind : GroupOrder()) {
    if (!Has(kinds, kind)) continue;
    api::SearchGroup g;
    g.type = api::SearchGroupType(kind);
    const Type* p = nullptr;
    for (const auto& candidate : providers)
      if (candidate && candidate->Key() == kind) {
        p = candidate.get();
        break;
      }
    if (p) {
      search::ResultList hits;
      // A blank query with a day is still a search. Without a day, only a provider that also
      // implements Recents is asked.
      if (!blank || day) {
        // One hit more than limit is asked for, just to learn whether there are more: with limit
        // 5, six hits are cut to five and has_more is set.
        hits = TRY(p->Results(tx, Query{std::string(folded), day}, limit + 1));
      } else if (const auto* r = dynamic_cast<const Recents*>(p)) {
        hits = TRY(r->Recent(tx, limit + 1));
      }
      if (static_cast<int>(hits.size()) > limit) {
        hits.resize(limit);
        g.has_more = true;
      }
      g.results = std::move(hits);
    }
    out.push_back(std::move(g));
  }
  return out;
}

namespace {

struct searchIn {
  std::string query;
  api::Omittable<std::vector<std::string>> types;
  api::Omittable<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(searchIn, (), (query, types, limit))

api::FieldDetails One(std::string name, std::string text) { return {{std::move(name), {std::move(text)}}}; }

}  // namespace

// The tool keeps the providers in its callback. It accepts no company, since types are checked
// against Kinds(), and it passes no day, so a blank query gives recent records.
tools::Tool Tool(Providers providers) {
  return tools::New<searchIn>(
      "search", "Search",
      "Search everything in the owner's Velmo: people, projects, notes, tasks, calendar events (a week either "
      "side of today), documents, task lists and folders, best matches first in a group per kind, each with its "
      "id, a title and a subtitle. Usually the first call: use the ids with get_person, get_project, get_note or "
      "get_document, or as person_id or project_id in the list tools; an event's id is its key, so for its "
      "details list the events of its day. has_more says a kind had more matches than limit.",
      {{"query", "Words to find: part of a name, title or text. Fuzzy, so small typos still match."},
       {"types",
        "Only these kinds of record (default all): person, project, note, task, event, document, task_list, "
        "folder."},
       {"limit", "How many of each kind, 1 to 25 (default 5)."}},
      [providers = std::move(providers)](const Context&, const db::Tx& tx,
                                         const searchIn& in) -> Result<api::RawJSON> {
        if (RuneCount(in.query) > kMaxQuery)
          return Fail(tools::invalid(One("query", fmt::format("must be at most {} characters", kMaxQuery))));
        std::vector<std::string> kinds;
        if (in.types && !in.types->empty()) {
          for (const auto& t : *in.types)
            if (!Has(Kinds(), t))
              return Fail(tools::invalid(One("types", fmt::format("must be a list of {}", fmt::join(Kinds(), ", ")))));
          kinds = *in.types;
        } else {
          kinds = Kinds();
        }
        // Zero and a missing limit both mean the default, so only negative or too large values are
        // refused.
        std::int64_t limit = in.limit.value_or(0);
        if (limit == 0) limit = kDefaultLimit;
        if (limit < 0 || limit > kMaxLimit)
          return Fail(
              tools::invalid(One("limit", fmt::format("must be a whole number from 1 to {}", kMaxLimit))));
        auto groups = TRY(Groups(tx, providers, text::Fold(in.query), nullptr, static_cast<int>(limit), kinds));

        // The assistants see ids, titles and subtitles only.
        std::string out;
        api::json::Writer w(out);
        w.BeginObject();
        w.Key("groups");
        w.BeginArray();
        for (const auto& g : groups) {
          w.BeginObject();
          w.Key("has_more");
          w.Bool(g.has_more);
          w.Key("results");
          w.BeginArray();
          for (const auto& r : g.results) {
            w.BeginObject();
            w.Key("id");
            w.String(r.id);
            w.Key("subtitle");
            // A missing subtitle or title is written as null, so both keys are present in each
            // result.
            if (r.subtitle) w.String(*r.subtitle); else w.Null();
            w.Key("title");
            if (r.title) w.String(*r.title); else w.Null();
            w.EndObject();
          }
          w.EndArray();
          w.Key("type");
          w.String(g.type.str());
          w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        // Writer errors are checked once, here, after everything has been written.
        if (w.failed()) return Fail(*w.error());
        return api::RawJSON(std::move(out));
      });
}

}  // namespace velmo::search
