// The operations of the owner's entries and of the built-in calendar's
// settings.
#include "api/answer.hpp"
#include "api/models/calendar.gen.hpp"
#include "calendar/entries.hpp"
#include "calendar/handlers.hpp"
#include "calendar/types.hpp"

namespace velmo::calendar {

namespace {

// Answers the HTTP requests for entries and for the built-in calendar's settings. Bodies are
// decoded and refused when empty before a transaction opens; the checks of the values themselves
// happen inside it, in the functions that write. Create, change and restore share writeEntry,
// which answers with the entry as read back from the database and not as sent. Both settings
// operations go through respondVelmo, where the presence of a change decides between a read and a
// write.
Result<EntryInput> decodeEntry(http::Request& r) {
  EntryInput in;
  TRY(api::Decode(r, "calendar_entry", in));
  if (!in.any()) return Fail(api::ParamError("calendar_entry", "is missing or invalid"));
  return in;
}

// Runs the step in a write transaction and reads its entry back after it.
template <class Step>
void writeEntry(const Store& s, http::ResponseWriter& w, http::Request& r, int status, Step step) {
  // Kept outside the transaction because the Location header needs the new id once the write has
  // succeeded.
  std::string id;
  auto out = api::InTx(r, *s.DB, &db::DB::Write,
                       api::Rendered(
                           [&](db::Tx& tx) -> Result<std::string> {
                             id = TRY(step(tx));
                             return id;
                           },
                           [](const db::Tx& tx, const std::string& id) -> Result<api::CalendarEntryResponse> {
                             auto found = TRY(entriesJSON(tx, {id}));
                             if (found.empty()) return Fail(api::NotFound());
                             return api::CalendarEntryResponse{std::move(found.front())};
                           }));
  // Just a create answers 201, so a change or a restore gets no Location. The header has to be set
  // before Answer sends the response.
  if (out && status == 201) w.header().Set("Location", api::RecordURL(r, "calendar_entries", id));
  api::Answer(w, r, status, out);
}

// A null change means a plain read, which then takes no write transaction.
void respondVelmo(const Store& s, http::ResponseWriter& w, http::Request& r, const VelmoInput* change) {
  auto out = api::InTx(r, *s.DB, change ? &db::DB::Write : &db::DB::Read,
                       [&](db::Tx& tx) -> Result<api::VelmoCalendarResponse> {
                         // The update comes before the load, so the answer shows the new settings;
                         // a refused update returns here and nothing is loaded.
                         if (change) TRY(UpdateVelmo(tx, *change));
                         const Velmo v = TRY(LoadVelmo(tx));
                         return api::VelmoCalendarResponse{
                             api::VelmoCalendar{v.Color, v.HiddenFromToday, api::Time(FromUnixMillis(v.Updated))}};
                       });
  api::Answer(w, r, 200, out);
}

}  // namespace

void Handlers::ListCalendarEntries(W& w, R& r, api::ListCalendarEntriesParams p) {
  std::vector<std::string> filter;
  if (p.event_types) {
    // With a type filter, an entry whose type changed away from it would silently drop out of a
    // sync, so the pair is refused.
    if (p.updated_since)
      return api::Fail(w, r, api::ParamError("event_types", "cannot be combined with updated_since; sync the unfiltered collection"));
    auto parsed = parseEventTypes(*p.event_types);
    if (!parsed) return api::Fail(w, r, parsed.error());
    filter = std::move(*parsed);
  }
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [&](const db::Tx&) -> Result<listing::Spec> {
        listing::Spec spec{.Name = "calendar_entries",
                           .From = "calendar_entries",
                           .Where = {"deleted_at IS NULL"},
                           .Columns = {{"date", {"start_on", true}}, {"id", {"id", true}}, {"updated_at", {"updated_at"}}},
                           .Orders = {"date", "id", "updated_at"},
                           .Order = "date"};
        if (auto cond = eventTypeWhere("type_key", filter)) {
          spec.Where.push_back(std::move(cond->first));
          spec.Args = std::move(cond->second);
          // The accepted types are joined into one text, such as "meeting,none", that identifies
          // the filter to the listing. A cursor taken under one filter is thereby refused under
          // another.
          for (const auto& k : filter) spec.Filter += (spec.Filter.empty() ? "" : ",") + k;
        }
        return spec;
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return entriesJSON(tx, ids); });
}

void Handlers::CreateCalendarEntry(W& w, R& r, api::CreateCalendarEntryParams) {
  auto in = decodeEntry(r);
  if (!in) return api::Fail(w, r, in.error());
  writeEntry(*S, w, r, 201, [&](const db::Tx& tx) { return CreateEntry(*S, tx, *in); });
}

void Handlers::GetCalendarEntry(W& w, R& r, std::string id) {
  // entriesJSON skips soft-deleted rows, so a deleted entry answers 404 even while it can still be
  // restored.
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::CalendarEntryResponse> {
    auto found = TRY(entriesJSON(tx, {id}));
    if (found.empty()) return Fail(api::NotFound());
    return api::CalendarEntryResponse{std::move(found.front())};
  });
}

void Handlers::UpdateCalendarEntry(W& w, R& r, std::string id) {
  auto in = decodeEntry(r);
  if (!in) return api::Fail(w, r, in.error());
  writeEntry(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    // UpdateEntry gives back a status alone, so the step returns the path's id for writeEntry to
    // read the entry by.
    TRY(UpdateEntry(*S, tx, id, *in));
    return id;
  });
}

void Handlers::DeleteCalendarEntry(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return SoftDeleteEntry(tx, id); });
}

void Handlers::RestoreCalendarEntry(W& w, R& r, std::string id, api::RestoreCalendarEntryParams) {
  writeEntry(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    // Restoring a live entry succeeds without a change, so a repeated request gets 200 again.
    TRY(RestoreEntry(tx, id));
    return id;
  });
}

void Handlers::GetVelmoCalendar(W& w, R& r) { respondVelmo(*S, w, r, nullptr); }

void Handlers::UpdateVelmoCalendar(W& w, R& r) {
  VelmoInput in;
  if (auto st = api::Decode(r, "velmo_calendar", in); !st) return api::Fail(w, r, st.error());
  // A member sent as null counts as set: {"color":null} passes here and gets its 422 from
  // UpdateVelmo, while {} stops with a 400.
  if (!in.color.Set && !in.hidden_from_today.Set)
    return api::Fail(w, r, api::ParamError("velmo_calendar", "is missing or invalid"));
  respondVelmo(*S, w, r, &in);
}

}  // namespace velmo::calendar
