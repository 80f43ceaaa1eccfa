// The global search's providers: one per record kind, each shaping its
// domain package's hits into search results (a title, a subtitle worded for
// people, a leading visual), and the wiring that hands them to the search.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/shared.gen.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "search/search.hpp"

namespace date {
class time_zone;
}

namespace velmo::documents {
class Store;
}

namespace velmo::app {

struct App;

// The day filter handed to the documents' searches: the date text and the
// owner's midnights around it in Unix ms; all empty without a day.
struct DocumentDay {
  std::string Date;
  std::int64_t Start = 0, End = 0;
};
struct FoundDocument {
  std::string ID, Name, Subtitle;  // Subtitle: where it is filed
};
struct FoundDocumentLink {
  std::string ID, Name, Kind, Date, Detail;  // Kind: pdf, email or image; Date: YYYY-MM-DD
};
struct FoundDocumentContent {
  std::string ID, Name, TypeLabel, Excerpt;
};
struct FoundFolder {
  std::string ID, Name, Color, Subtitle;
};
struct FoundEvent {
  api::CalendarEvent Event;
  std::string Calendar, Color;
};

// The searches of the documents and the calendar. A kind whose function is
// left empty has no provider and answers an empty group.
struct SearchSources {
  template <class T>
  using Fn = std::function<Result<std::vector<T>>(const db::Tx&, std::string_view folded, const DocumentDay&, int limit)>;
  Fn<FoundDocument> Documents;                    // by name
  Fn<FoundDocumentLink> DocumentLinks;            // by name, then by text
  Fn<FoundDocumentContent> DocumentContent;       // by text and summary
  std::function<Result<std::vector<FoundDocumentLink>>(const db::Tx&, const DocumentDay&, int limit)> RecentDocuments;
  std::function<Result<std::vector<FoundFolder>>(const db::Tx&, std::string_view query, int limit)> Folders;
  // The day's events in time order; without a date, a week either side of
  // today, nearest first.
  std::function<Result<std::vector<FoundEvent>>(const db::Tx&, std::string_view folded,
                                                std::optional<std::chrono::sys_days> date, int limit)>
      Events;
};

// "Tue 3 Oct · 09:30–10:15 · Work": the event's day (with its year when not
// `now`'s), its times or "All day", and the calendar's name.
std::string eventSubtitle(std::string_view calendar, const date::time_zone* zone, Time now,
                          const api::CalendarEvent& e);
// "PDF · 3 Oct · Home › Insurance": the label, the day of `at` (with its year
// when not `now`'s year) and the detail when there is one.
std::string attachSubtitle(std::string_view label, std::chrono::year_month_day at, std::chrono::year_month_day now,
                           std::string_view detail);

// Fills the documents' and folders' searches in from the documents store.
void addDocumentSearches(SearchSources& s, const documents::Store& docs);

// Builds the search handlers and the search tool's providers from the
// stores and the sources.
void wireSearch(App& a, db::DB& database, const SearchSources& sources);

}  // namespace velmo::app
