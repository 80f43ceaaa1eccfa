// The calendar's operations of the API: the package's handler group of the
// route table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/routes.gen.hpp"
#include "calendar/calendar.hpp"
#include "http/http.hpp"

namespace velmo::calendar {

// Calendar feeds and their sync-now operations.
class Handlers final : public api::CalendarHandlers {
 public:
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListCalendarFeeds(W& w, R& r, api::ListCalendarFeedsParams p) override;
  void CreateCalendarFeed(W& w, R& r, api::CreateCalendarFeedParams) override;
  void GetCalendarFeed(W& w, R& r, std::string id) override;
  void UpdateCalendarFeed(W& w, R& r, std::string id) override;
  void DeleteCalendarFeed(W& w, R& r, std::string id) override;
  void SyncCalendarFeed(W& w, R& r, std::string id) override;
  void SyncCalendarFeeds(W& w, R& r) override;
};

// The request filter that drops the Idempotency-Key header of the
// calendar's actions (the sync-now operations and the type-rule preview),
// which create nothing; every other request passes untouched.
http::Handler IgnoringIdempotency(http::Handler next);

}  // namespace velmo::calendar
