// The calendar store and its handlers over the stores' test database, with
// a fetcher whose answers the test sets.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/store_test.hpp"
#include "calendar/handlers.hpp"
#include "calendar/internal.hpp"
#include "secret/secret.hpp"

namespace velmo::calendar::testing {

using api::testing::Answer;
using api::testing::kStart;

// A fetcher that answers from a script and records what it was asked.
class ScriptedFetcher : public Fetcher {
 public:
  // The time-outs only satisfy the base constructor; the Fetch override never uses them.
  ScriptedFetcher() : Fetcher(std::chrono::seconds(1), std::chrono::seconds(1)) {}
  struct call {
    std::string address, etag, lastModified;
  };
  FetchResult Fetch(const Context&, std::string_view address, std::string_view etag,
                    std::string_view lastModified) const override {
    // Held for the whole call, so recording the request and taking its answer are one step for
    // concurrent fetches.
    std::lock_guard g(mu);
    calls.push_back({std::string(address), std::string(etag), std::string(lastModified)});
    // Runs with mu held, and the mutex is not recursive: a callback that calls answer() or Fetch
    // on this fetcher would deadlock.
    if (during) during();
    if (answers.empty()) return std::unexpected(FetchError{"unreachable", 0});
    FetchResult r = answers.front();
    // The last answer is never removed and repeats. With A and B queued, the first fetch gets A
    // and all later ones B.
    if (answers.size() > 1) answers.pop_front();
    return r;
  }
  // Replaces the whole script with one repeating answer; the recorded calls are kept.
  void answer(FetchResult r) {
    std::lock_guard g(mu);
    answers = {std::move(r)};
  }
  mutable std::mutex mu;
  mutable std::deque<FetchResult> answers;
  mutable std::vector<call> calls;
  std::function<void()> during;  // runs inside each fetch
};

// Each event is its property lines, every one ending in CRLF, since END:VEVENT is appended
// directly after it.
inline std::string calendarBody(const std::vector<std::string>& events, std::string_view name = "") {
  std::string s = "BEGIN:VCALENDAR\r\n";
  if (!name.empty()) s += "X-WR-CALNAME:" + std::string(name) + "\r\n";
  for (const auto& e : events) s += "BEGIN:VEVENT\r\n" + e + "END:VEVENT\r\n";
  return s + "END:VCALENDAR\r\n";
}

inline FetchResult body(std::string text, std::string etag = "", std::string lastModified = "") {
  return Fetched{.Body = std::move(text), .ETag = std::move(etag), .LastModified = std::move(lastModified)};
}

class CalendarTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code below would go on without a usable database.
    if (HasFatalFailure()) return;
    auto s = secret::newSealer("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(s);
    sealer_ = std::make_unique<secret::Sealer>(std::move(*s));
    // The store and handlers are wired by pointer to members of this fixture, which must therefore
    // stay in place for the whole test.
    store_.DB = db_.get();
    store_.Sealer = sealer_.get();
    store_.Fetch = &fetch_;
    handlers_.S = &store_;
    server_.calendar = &handlers_;
  }

  // Adds a feed through the API; its id.
  std::string addFeed(std::string_view name, std::string_view address = "https://cal.example/feed.ics",
                      FetchResult answer = body(calendarBody({"UID:a\r\nDTSTART:20270310T090000Z\r\n"}))) {
    // Set before the request, and left as the answer to later fetches too. The name and address go
    // into the JSON unescaped, so they must not contain quotes or backslashes.
    fetch_.answer(std::move(answer));
    auto a = bound("POST", "/api/v1/calendar_feeds",
                   fmt::format(R"({{"calendar_feed":{{"name":"{}","address":"{}","color":"blue"}}}})", name, address),
                   &api::ServerInterfaceWrapper::CreateCalendarFeed);
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }

  // Declared before store_, which points to it, so it is destroyed after it.
  std::unique_ptr<secret::Sealer> sealer_;
  ScriptedFetcher fetch_;
  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::calendar::testing
