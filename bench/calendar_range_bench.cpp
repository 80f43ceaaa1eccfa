// The calendar's range reads over 50 feeds of 500 events each (half of them
// repeating: weekly, monthly and yearly series, some ended) plus own
// entries, with some occurrences hidden and some series ignored: the merged
// read of a month and of 92 days (select, expand, hide and mark, type,
// attendees, own entries, order) against the bare expansion of the same
// stored events over the same days. Three interleaved rounds; each prints
// the median latencies, the median ratio closes. CALENDAR_RANGE_BENCH_FEEDS
// sets another number of feeds (a quick run of a debug build).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "bench_db.hpp"
#include "calendar/entries.hpp"
#include "calendar/fetch.hpp"
#include "calendar/handlers.hpp"
#include "calendar/internal.hpp"
#include "secret/secret.hpp"

namespace {

using namespace velmo;
using namespace velmo::calendar;
using Clock = std::chrono::steady_clock;

// Unset gives 50. Text that is not a number makes atoi return 0, which the lower bound lifts to 1,
// so "abc" runs one feed, not 50.
int feedCount() {
  const char* n = std::getenv("CALENDAR_RANGE_BENCH_FEEDS");
  return n ? std::max(1, std::atoi(n)) : 50;
}
// Read once, before main starts, so that the bodies made, the feeds posted and the printed summary
// agree on one count.
const int kFeeds = feedCount();
constexpr int kEventsPerFeed = 500;
constexpr int kEntries = 120;
constexpr int kSamples = 15;  // reads per kind in one round

// feedBody draws from these at random, while fill walks them in order with i % 15 for the own
// entries.
const char* kTitles[] = {"Team sync",      "Design review", "Lunch",        "Dentist",   "Yoga",
                         "Project kickoff", "1:1 with Sam",  "Book club",    "Flight",    "Budget planning",
                         "School run",     "Piano lesson",  "Board meeting", "Date night", "Focus time"};

// The text carries no zone of its own: the TZID in front of it says whose clock it is. stamp(2026,
// 3, 1, 9, 45) gives 20260301T094500.
std::string stamp(int y, int m, int d, int hh, int mm) {
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}00", y, m, d, hh, mm);
}

// One feed of kEventsPerFeed events: the odd ones single, spread over two
// years around the windows; the even ones repeating.
std::string feedBody(int feed, std::mt19937& rng) {
  // Days stop at 28 so that every month has the drawn day. Hours 7 to 19 keep clear of the night
  // hours in which Berlin changes its clocks. Both bounds are inclusive, hence the - 1 for the
  // titles.
  std::uniform_int_distribution<int> month(1, 12), mday(1, 28), hour(7, 19), title(0, int(std::size(kTitles)) - 1);
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Feed " + std::to_string(feed) + "\r\n";
  for (int i = 0; i < kEventsPerFeed; ++i) {
    // The year falls in 2025 to 2027. It is drawn for even events too, though they do not use it.
    // Changing the number or order of draws changes every later event of the corpus.
    const int y = 2025 + int(rng() % 3), m = month(rng), d = mday(rng), h = hour(rng);
    s += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "@feed" + std::to_string(feed) + "\r\n";
    s += fmt::format("SUMMARY:{} {}\r\n", kTitles[title(rng)], i);
    // Series start in 2025, before both 2026 windows, so the open-ended ones have to be expanded
    // forward into them. Start and end share day and hour, 45 minutes apart.
    s += "DTSTART;TZID=Europe/Berlin:" + stamp(i % 2 ? y : 2025, m, d, h, 0) + "\r\n";
    s += "DTEND;TZID=Europe/Berlin:" + stamp(i % 2 ? y : 2025, m, d, h, 45) + "\r\n";
    if (i % 2 == 0) {
      // i / 2 runs from 0 to 249, so each of the 25 kinds comes up 10 times: per feed 10 open
      // weekly series, 20 weekly ones that end before the windows, 40 monthly and 180 yearly.
      const int kind = (i / 2) % 25;
      if (kind < 1) s += "RRULE:FREQ=WEEKLY\r\n";
      else if (kind < 3) s += "RRULE:FREQ=WEEKLY;UNTIL=20260101T000000Z\r\n";
      else if (kind < 7) s += "RRULE:FREQ=MONTHLY\r\n";
      else s += "RRULE:FREQ=YEARLY\r\n";
    }
    // 100 of the 500 events carry people, and 50 of those are series, as i is then a multiple of
    // 10.
    if (i % 5 == 0)
      s += "ORGANIZER;CN=Ada Lovelace:mailto:ada@example.com\r\n"
           "ATTENDEE;CN=Grace Hopper:mailto:grace@example.com\r\n"
           "ATTENDEE;CN=Alan Turing:mailto:alan@example.org\r\n";
    s += "END:VEVENT\r\n";
  }
  return s + "END:VCALENDAR\r\n";
}

// Answers each feed's address with its generated body.
class bodies final : public Fetcher {
 public:
  bodies() : Fetcher(std::chrono::seconds(1), std::chrono::seconds(1)) {}
  FetchResult Fetch(const Context&, std::string_view address, std::string_view, std::string_view) const override {
    const auto n = std::stoi(std::string(address.substr(address.rfind('/') + 1)));
    return Fetched{.Body = feeds[std::size_t(n)]};
  }
  std::vector<std::string> feeds;
};

// The store and the handlers hold plain pointers to their sibling members. Members are destroyed
// before the base, so the database outlives the store that points at it.
struct Env : bench::BenchDB {
  secret::Sealer sealer = std::move(*secret::newSealer("0123456789abcdef0123456789abcdef"));
  bodies fetch;
  Store store;
  Handlers handlers;
  api::Server server;
  const Zone* zone = *location("Europe/Berlin");

  // The base has opened and migrated the database before this body runs, so db.get() is ready to
  // hand out.
  Env() : BenchDB("calendar", "range") {
    store.DB = db.get();
    store.Sealer = &sealer;
    store.Fetch = &fetch;
    store.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Europe/Berlin"); };
    handlers.S = &store;
    server.calendar = &handlers;
  }
};

std::chrono::sys_days day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// Marks the field as present in the input; the fields fill does not pass through here keep the
// default state of EntryInput.
template <class T>
api::Opt<T> given(T v) {
  api::Opt<T> o;
  o.Set = true;
  o.Value = std::move(v);
  return o;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty. Odd counts have a
// true middle: 15 samples take index 7, three ratios take index 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fixed seed repeats the same corpus from run to run on one standard library. Feeds go in
// through the API operation, the rest in one write transaction; main stops when this returns
// false.
bool fill(Env& env) {
  std::mt19937 rng(7);
  // All bodies are made before the first feed is posted, since Fetch looks them up by index.
  for (int f = 0; f < kFeeds; ++f) env.fetch.feeds.push_back(feedBody(f, rng));
  for (int f = 0; f < kFeeds; ++f) {
    // Doubled braces are fmt's way to write one literal brace, and {0} puts the feed's number in
    // both the name and the address, where Fetch finds it again.
    const std::string body = fmt::format(R"({{"calendar_feed":{{"name":"Feed {0}","color":"blue","address":"https://cal.example/{0}"}}}})", f);
    const int status = bench::CallThroughBinder(env.server, &api::ServerInterfaceWrapper::CreateCalendarFeed, "POST",
                                                "/api/v1/calendar_feeds", body);
    if (status != 201) {
      std::fprintf(stderr, "calendar_range_bench: feed %d answered %d\n", f, status);
      return false;
    }
  }
  auto st = env.db->Write(Context::Background(), [&](db::Tx& tx) -> Status {
    // i % 92 places the entries from 1 March to 31 May; the last 28 wrap round, so 1 to 28 March
    // hold two each. 80 entries last all day and 40 run from 10:00 to 11:00.
    for (int i = 0; i < kEntries; ++i) {
      EntryInput in;
      in.title = given(std::string(kTitles[i % std::size(kTitles)]));
      in.date = given(formatDate(day(2026, 3, 1) + std::chrono::days(i % 92)));
      if (i % 3) {
        in.all_day = given(true);
      } else {
        in.start_time = given(std::string("10:00"));
        in.end_time = given(std::string("11:00"));
        in.time_zone = given(std::string("Europe/Berlin"));
      }
      TRY(CreateEntry(env.store, tx, in));
    }
    // Every 40th occurrence of the 92 days hidden; every 30th series ignored.
    const auto events = TRY(env.store.events(tx, day(2026, 3, 1), day(2026, 5, 31), *env.zone)).first;
    // i counts positions in the merged list, own entries included. An own entry at position 40 is
    // passed over without hiding its neighbour instead.
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (!e.feed_id) continue;
      if (i % 40 == 0)
        TRY(tx.Exec("INSERT INTO calendar_hidden_events (key, feed_id, hidden_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                    e.key, *e.feed_id, tx.Now()));
    }
    // Chosen by stored id: row 60 is ignored if it has a rule and left alone if it is a single
    // event.
    TRY(tx.Exec("INSERT INTO calendar_ignored_events (feed_id, uid, key, ignored_at) "
                "SELECT feed_id, uid, '', ? FROM calendar_events WHERE rrule IS NOT NULL AND id % 30 = 0 "
                "ON CONFLICT DO NOTHING",
                tx.Now()));
    return {};
  });
  if (!st) {
    std::fprintf(stderr, "calendar_range_bench: filling: %s\n", st.error().Text().c_str());
    return false;
  }
  return true;
}

// Both days belong to the window, so main adds a day to `to` when it needs the instant at which
// the window ends.
struct window {
  const char* name;
  std::chrono::sys_days from, to;
};

}  // namespace

int main() {
  Env env;
  if (!fill(env)) return 1;
  const window windows[] = {{"a month", day(2026, 3, 1), day(2026, 3, 31)},
                            {"92 days", day(2026, 3, 1), day(2026, 5, 31)}};
  for (const auto& w : windows) {
    // The borders are midnights in Berlin, not in UTC. March 2026 runs from 28 February 23:00 UTC
    // to 31 March 22:00 UTC, an hour short because summer time begins within it.
    const Time start = Time(env.zone->Sys(std::chrono::local_seconds(w.from.time_since_epoch())));
    const Time end = Time(env.zone->Sys(std::chrono::local_seconds((w.to + std::chrono::days(1)).time_since_epoch())));
    std::vector<FeedEvent> stored;
    auto read = env.db->Read(Context::Background(), [&](db::Tx& tx) -> Status {
      // Selected once, outside the timed part, so the bare side pays for expansion alone.
      stored = TRY(eventsBetween(tx, start, end));
      return {};
    });
    if (!read) return std::fprintf(stderr, "calendar_range_bench: %s\n", read.error().Text().c_str()), 1;

    std::size_t listed = 0, expanded = 0;
    std::vector<double> ratios;
    for (int round = 1; round <= 3; ++round) {
      std::vector<double> viewMs, bareMs;
      // The two reads alternate within each sample, so a slow spell of the machine falls on both
      // sides rather than on one.
      for (int i = 0; i < kSamples; ++i) {
        auto t0 = Clock::now();
        auto st = env.db->Read(Context::Background(), [&](db::Tx& tx) -> Status {
          // The time taken includes opening and ending the read transaction.
          auto got = TRY(env.store.events(tx, w.from, w.to, *env.zone));
          listed = got.first.size();
          return {};
        });
        if (!st) return std::fprintf(stderr, "calendar_range_bench: %s\n", st.error().Text().c_str()), 1;
        viewMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        t0 = Clock::now();
        // A new budget for each sample, so none starts with what an earlier expansion left over.
        work budget{kReadWork};
        auto occ = expand(Context::Background(), stored, Time(w.from), *env.zone, Time(w.to), budget);
        if (!occ) return 1;
        expanded = occ->size();
        bareMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      // 12 ms against 8 ms gives 1.50: the merged read costs half as much again as expansion
      // alone.
      const double v = median(viewMs), b = median(bareMs);
      ratios.push_back(v / b);
      std::printf("%s, round %d: range read %.2f ms (%zu events), bare expansion %.2f ms (%zu occurrences), ratio %.2f\n",
                  w.name, round, v, listed, b, expanded, v / b);
    }
    std::printf("%s over %d feeds of %d events: median ratio range read/bare expansion %.2f\n", w.name, kFeeds,
                kEventsPerFeed, median(ratios));
  }
  return 0;
}
