// The calendar's operations of the API: the package's handler group of the
// route table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/calendar.gen.hpp"
#include "api/models/calendar.gen.hpp"
#include "calendar/calendar.hpp"
#include "http/http.hpp"

namespace velmo::calendar {

// Calendar feeds and their sync-now operations, hidden and ignored events.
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

  // The range view, the desktop alerts and a person's meetings.
  void GetCalendar(W& w, R& r, api::GetCalendarParams p) override;
  void GetCalendarAlerts(W& w, R& r) override;
  void ListPersonMeetings(W& w, R& r, std::string id, api::ListPersonMeetingsParams p) override;

  // Hidden and ignored occurrences.
  void HideCalendarEvent(W& w, R& r, api::HideCalendarEventParams) override;
  void UnhideCalendarEvent(W& w, R& r, std::string key) override;
  void IgnoreCalendarEvent(W& w, R& r, api::IgnoreCalendarEventParams) override;
  void UnignoreCalendarEvent(W& w, R& r, std::string key, api::UnignoreCalendarEventParams p) override;

  // The owner's entries, the built-in calendar's settings, event types and
  // the owner's type rules.
  void ListCalendarEntries(W& w, R& r, api::ListCalendarEntriesParams p) override;
  void CreateCalendarEntry(W& w, R& r, api::CreateCalendarEntryParams) override;
  void GetCalendarEntry(W& w, R& r, std::string id) override;
  void UpdateCalendarEntry(W& w, R& r, std::string id) override;
  void DeleteCalendarEntry(W& w, R& r, std::string id) override;
  void RestoreCalendarEntry(W& w, R& r, std::string id, api::RestoreCalendarEntryParams) override;
  void GetVelmoCalendar(W& w, R& r) override;
  void UpdateVelmoCalendar(W& w, R& r) override;
  void SetCalendarEventType(W& w, R& r) override;
  void ListCalendarTypeRules(W& w, R& r, api::ListCalendarTypeRulesParams p) override;
  void CreateCalendarTypeRule(W& w, R& r, api::CreateCalendarTypeRuleParams) override;
  void GetCalendarTypeRule(W& w, R& r, std::string id) override;
  void UpdateCalendarTypeRule(W& w, R& r, std::string id) override;
  void DeleteCalendarTypeRule(W& w, R& r, std::string id) override;
  void PreviewCalendarTypeRule(W& w, R& r) override;
};

// The request filter that drops the Idempotency-Key header of the
// calendar's actions (the sync-now operations and the type-rule preview),
// which create nothing; every other request passes untouched.
http::Handler IgnoringIdempotency(http::Handler next);

}  // namespace velmo::calendar
