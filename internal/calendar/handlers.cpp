// The calendar's operations of the API: feeds, the sync-now operations,
// hidden and ignored events.
#include "calendar/handlers.hpp"

#include "api/answer.hpp"
#include "api/models/calendar.gen.hpp"
#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

// Shared by create and update. A body that decodes but sets nothing, so that any() is false, is
// refused in the same way as a missing calendar_feed parameter.
Result<Input> decode(http::Request& r) {
  Input in;
  TRY(api::Decode(r, "calendar_feed", in));
  if (!in.any()) return Fail(api::ParamError("calendar_feed", "is missing or invalid"));
  return in;
}

// The feed's answer: read in its own transaction; 404 when it is gone.
void respond(const Store& s, http::ResponseWriter& w, http::Request& r, int status, const std::string& id) {
  auto out = api::InTx(r, *s.DB, &db::DB::Read, [&](db::Tx& tx) -> Result<api::CalendarFeedResponse> {
    auto found = TRY(feedsJSON(tx, {id}));
    // feedsJSON leaves out an id it doesn't find, so an empty list means there is no such feed.
    if (found.empty()) return Fail(api::NotFound());
    return api::CalendarFeedResponse{std::move(found.front())};
  });
  // Location is set for a creation alone, and not when the read failed, since an error answer has
  // no record to point to.
  if (out && status == 201) w.header().Set("Location", api::RecordURL(r, "calendar_feeds", id));
  api::Answer(w, r, status, out);
}

}  // namespace

void Handlers::ListCalendarFeeds(W& w, R& r, api::ListCalendarFeedsParams p) {
  // The listing picks the ids in the chosen order and feedsJSON turns them into the answer.
  // Sorting by name uses the sort_key column, not the name as shown.
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> {
        return listing::Spec{.Name = "calendar_feeds",
                             .From = "calendar_feeds",
                             .Columns = {{"name", {"sort_key", true}}, {"id", {"id", true}}, {"updated_at", {"updated_at"}}},
                             .Orders = {"name", "id", "updated_at"},
                             .Order = "name"};
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return feedsJSON(tx, ids); });
}

void Handlers::GetCalendarFeed(W& w, R& r, std::string id) { respond(*S, w, r, 200, id); }

void Handlers::CreateCalendarFeed(W& w, R& r, api::CreateCalendarFeedParams) {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  // Create gives back just the id. The answer is then read from the database by respond, so the
  // client sees the stored feed and not an echo of its input.
  auto id = Create(*S, r.ctx, *in);
  if (!id) return api::Fail(w, r, id.error());
  respond(*S, w, r, 201, *id);
}

void Handlers::UpdateCalendarFeed(W& w, R& r, std::string id) {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  if (auto st = Update(*S, r.ctx, id, *in); !st) return api::Fail(w, r, st.error());
  respond(*S, w, r, 200, id);
}

void Handlers::DeleteCalendarFeed(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return deleteFeed(tx, id); });
}

void Handlers::SyncCalendarFeed(W& w, R& r, std::string id) {
  // Checks that the feed exists before anything is fetched. This read transaction ends before the
  // sync starts, so it isn't held open while the fetch runs.
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(loadFeed(tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  // WithoutCancel detaches the sync from the request, so a client that hangs up doesn't stop it
  // halfway.
  if (auto synced = S->SyncFeed(WithoutCancel(r.ctx), id); !synced) return api::Fail(w, r, synced.error());
  respond(*S, w, r, 200, id);
}

void Handlers::SyncCalendarFeeds(W& w, R& r) {
  auto [ids, st] = S->SyncAll(WithoutCancel(r.ctx));
  if (!st) return api::Fail(w, r, st.error());
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<std::vector<api::CalendarFeed>>> {
    // Ids and feeds are read in one transaction after the sync, so the list agrees with itself and
    // shows the new state.
    return api::Single<std::vector<api::CalendarFeed>>{TRY(feedsJSON(tx, TRY(feedIDs(tx))))};
  });
}

void Handlers::HideCalendarEvent(W& w, R& r, api::HideCalendarEventParams) {
  MarkInput in;
  if (auto st = api::Decode(r, "hidden_event", in); !st) return api::Fail(w, r, st.error());
  // Hiding adds a row, yet it goes through api::Delete: that runs the change in a transaction and
  // answers 204 with no body, which fits here too.
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return hide(*S, tx, in); });
}

void Handlers::UnhideCalendarEvent(W& w, R& r, std::string key) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return unhide(tx, key); });
}

void Handlers::IgnoreCalendarEvent(W& w, R& r, api::IgnoreCalendarEventParams) {
  MarkInput in;
  if (auto st = api::Decode(r, "ignored_event", in); !st) return api::Fail(w, r, st.error());
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return ignore(*S, tx, in); });
}

void Handlers::UnignoreCalendarEvent(W& w, R& r, std::string key, api::UnignoreCalendarEventParams p) {
  // Both parameters are dereferenced unchecked, so feed_id and date must be set by the time the
  // handler runs.
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return unignore(*S, tx, key, *p.feed_id, p.date->days()); });
}

http::Handler IgnoringIdempotency(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The header is taken out of the request itself before next runs, so this filter has to wrap
    // whatever handles the key.
    if (ignoresIdempotency(r.method, r.path)) r.header.Del("Idempotency-Key");
    next(w, r);
  };
}

}  // namespace velmo::calendar
