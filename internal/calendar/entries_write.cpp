// The owner's own entries as synced records: created (and typed), changed,
// soft deleted with a tombstone, restored within the undo window, purged;
// deposited items of the send-to collector; their API form.
#include <unordered_map>

#include "api/models/calendar.gen.hpp"
#include "calendar/entries.hpp"
#include "calendar/types.hpp"
#include "sync/sync.hpp"
#include "undo/undo.hpp"

namespace velmo::calendar {

using namespace std::chrono;

namespace {

// Writes entries and the built-in calendar's settings inside the caller's transaction, and turns
// stored entries into their API form. Creates and changes pass through checkEntry first, so what
// is compared and stored is its tidied values. A delete marks the row and records a tombstone; a
// restore undoes both, and PurgeDue, which opens its own transactions, removes the row for good
// once the undo window is over. Deposits take the same path as a create, under the id they arrive
// with.
std::optional<std::string> hhmmIn(const std::optional<std::int64_t>& ms, const Zone& z) {
  if (!ms) return std::nullopt;
  const auto local = z.Local(floor<seconds>(FromUnixMillis(*ms)));
  const auto mins = duration_cast<minutes>(local - floor<days>(local)).count();
  return fmt::format("{:02}:{:02}", mins / 60, mins % 60);
}

}  // namespace

api::CalendarEntry entryJSON(const entry& e) {
  api::CalendarEntry out;
  out.id = e.id;
  out.title = e.title;
  out.all_day = e.allDay;
  out.date = api::Date(year_month_day(parseDate(e.startOn).value_or(sys_days{})));
  if (!e.allDay && e.startsAt && e.endsAt) {
    const Zone* z = entryZone(e.zone.value_or(""));
    // A stored zone that no longer loads must not make the entry unreadable: its clock times are
    // shown in UTC, while time_zone still gives the stored name.
    const Zone& shown = z ? *z : Zone::UTC();
    out.starts_at = api::Time(FromUnixMillis(*e.startsAt));
    out.ends_at = api::Time(FromUnixMillis(*e.endsAt));
    out.start_time = hhmmIn(e.startsAt, shown);
    out.end_time = hhmmIn(e.endsAt, shown);
    out.time_zone = e.zone;
  }
  out.location = e.location;
  out.notes = e.notes;
  out.type_key = e.typeKey;
  out.received_via_api = receivedOf(e);
  out.created_at = api::Time(FromUnixMillis(e.created));
  out.updated_at = api::Time(FromUnixMillis(e.updated));
  return out;
}

Result<std::vector<api::CalendarEntry>> entriesJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::CalendarEntry> out;
  if (ids.empty()) return out;
  std::string marks;
  std::vector<db::Arg> args;
  for (const auto& id : ids) {
    // One placeholder for each id, so three ids give "?, ?, ?" and the ids themselves stay out of
    // the SQL text.
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT {} FROM calendar_entries WHERE deleted_at IS NULL AND id IN ({})", kEntryColumns, marks),
      args));
  // The database returns the rows in no promised order, so they are collected by id and put in the
  // callers' order below.
  std::unordered_map<std::string, entry> byID;
  while (TRY(rows.Next())) {
    auto e = TRY(scanEntry(rows));
    byID.emplace(e.id, std::move(e));
  }
  out.reserve(byID.size());
  // An id without a live row is skipped, so the result can be shorter than the list; an id given
  // twice comes out twice.
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(entryJSON(it->second));
  return out;
}

Result<std::string> CreateEntry(const Store& s, const db::Tx& tx, const EntryInput& in) {
  return createEntry(s, tx, in, tx.NewID(), std::nullopt, std::nullopt);
}

Result<std::string> createEntry(const Store& s, const db::Tx& tx, const EntryInput& in, std::string_view id,
                                std::optional<std::int64_t> depositedAt, std::optional<std::string> depositSource) {
  const Zone* owner = TRY(s.zone(tx));
  auto v = TRY(checkEntry(in, nullptr, *owner));
  // A type_key sent as null counts as set: the owner chose to have no type, and none is derived.
  // Otherwise the type comes from the checked values, which is why this follows checkEntry.
  if (!in.type_key.Set) {
    const typer t = TRY(newTyper(s, tx));
    v.typeKey = entryType(t, entryRuleEvent(v.title, v.location, v.startsAt, *t.owner), v.title);
  }
  const std::int64_t now = UnixMillis(tx.Now());
  TRY(tx.Exec("INSERT INTO calendar_entries (id, title, all_day, start_on, starts_at, ends_at, zone, location, notes, "
              "created_at, updated_at, deposited_at, deposit_source, type_key, type_chosen) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              id, v.title, v.allDay, v.startOn, v.startsAt, v.endsAt, v.zone, v.location, v.notes, now, now,
              depositedAt, depositSource, v.typeKey, in.type_key.Set));
  return std::string(id);
}

Status UpdateEntry(const Store& s, const db::Tx& tx, std::string_view id, const EntryInput& in) {
  const Zone* owner = TRY(s.zone(tx));
  const entry stored = TRY(loadEntry(tx, id));
  auto v = TRY(checkEntry(in, &stored, *owner));
  // Compared after the checks, so a title that differs just in surrounding spaces is no change and
  // keeps its updated_at.
  const bool changed = v.title != stored.title || v.startOn != stored.startOn || v.allDay != stored.allDay ||
                       v.startsAt != stored.startsAt || v.endsAt != stored.endsAt || v.zone != stored.zone ||
                       v.location != stored.location || v.notes != stored.notes || v.typeKey != stored.typeKey;
  // Once chosen, a type stays chosen, whatever later changes leave out.
  const bool chosen = stored.typeChosen || in.type_key.Set;
  if (changed) {
    TRY(tx.Exec("UPDATE calendar_entries SET title = ?, start_on = ?, all_day = ?, starts_at = ?, ends_at = ?, "
                "zone = ?, location = ?, notes = ?, type_key = ?, type_chosen = ?, updated_at = ? WHERE id = ?",
                v.title, v.startOn, v.allDay, v.startsAt, v.endsAt, v.zone, v.location, v.notes, v.typeKey, chosen,
                tx.Now(), id));
  } else if (chosen && !stored.typeChosen) {
    // updated_at is left alone because the API form of the entry is the same as before.
    TRY(tx.Exec("UPDATE calendar_entries SET type_chosen = 1 WHERE id = ?", id));
  }
  return {};
}

Status SoftDeleteEntry(const db::Tx& tx, std::string_view id) {
  // The condition on deleted_at makes a second delete answer not found, and keeps it from
  // restarting the undo window.
  auto res = TRY(tx.Exec("UPDATE calendar_entries SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                         tx.Now(), tx.Now(), id));
  if (res.rowsAffected == 0) return Fail(api::NotFound());
  TRY(sync::Record(tx, "calendar_entry", {id}));
  return undo::SchedulePurge(tx);
}

Status RestoreEntry(const db::Tx& tx, std::string_view id) {
  std::optional<std::int64_t> deletedAt;
  // Read without a condition on deleted_at, so a missing row, a live one and a deleted one can be
  // told apart.
  auto st = tx.QueryRow("SELECT deleted_at FROM calendar_entries WHERE id = ?", id).Scan(deletedAt);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return Fail(api::NotFound());
    return st;
  }
  if (!deletedAt) return {};
  // Past the window the answer is not found even if the purge hasn't removed the row yet.
  if (!undo::Restorable(FromUnixMillis(*deletedAt), tx.Now())) return Fail(api::NotFound());
  TRY(tx.Exec("UPDATE calendar_entries SET deleted_at = NULL, updated_at = ? WHERE id = ?", tx.Now(), id));
  // The tombstone has to go along with the mark, or syncing clients would still be told to drop
  // the entry.
  return sync::Revoke(tx, "calendar_entry", {id});
}

// Looked for on a reader first, so that a run with nothing to remove opens
// no write transaction.
Result<std::int64_t> PurgeDue(const Store& s, const Context& ctx) {
  bool any = false;
  TRY(s.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    const auto cutoff = UnixMillis(tx.Now()) - duration_cast<milliseconds>(undo::kWindow).count();
    return tx.QueryRow("SELECT EXISTS (SELECT 1 FROM calendar_entries WHERE deleted_at IS NOT NULL AND deleted_at < ?)",
                       cutoff)
        .Scan(any);
  }));
  if (!any) return 0;
  std::int64_t n = 0;
  TRY(s.DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Worked out again, as this transaction has its own time. A row deleted exactly at the cutoff
    // stays until a later run.
    const auto cutoff = UnixMillis(tx.Now()) - duration_cast<milliseconds>(undo::kWindow).count();
    auto res = TRY(tx.Exec("DELETE FROM calendar_entries WHERE deleted_at IS NOT NULL AND deleted_at < ?", cutoff));
    n = res.rowsAffected;
    return {};
  }));
  return n;
}

Status AddDeposited(const Store& s, const db::Tx& tx, const Deposited& d) {
  // An id counts as seen through its row or, after a purge, through its tombstone, so a repeated
  // deposit can't bring back a deleted entry.
  if (TRY(sync::Seen(tx, "calendar_entries", "calendar_entry", d.ID))) return {};
  EntryInput in;
  auto set = [](api::Opt<std::string>& o, const std::string& v) {
    o.Set = true;
    o.Value = v;
  };
  // An empty text means the sender gave none, so the member stays unset and a missing zone falls
  // back to the owner's. Title and date are set even when empty, for checkEntry to refuse.
  auto setIf = [&](api::Opt<std::string>& o, const std::string& v) {
    if (!v.empty()) set(o, v);
  };
  set(in.title, d.Title);
  set(in.date, d.Date);
  in.all_day.Set = true;
  in.all_day.Value = d.AllDay;
  setIf(in.start_time, d.StartTime);
  setIf(in.end_time, d.EndTime);
  setIf(in.time_zone, d.TimeZone);
  setIf(in.location, d.Location);
  setIf(in.notes, d.Notes);
  std::optional<std::string> source;
  if (!d.Source.empty()) source = d.Source;
  // type_key was never set, so createEntry derives the type and stores it as not chosen.
  TRY(createEntry(s, tx, in, d.ID, UnixMillis(d.At), source));
  return {};
}

// ---------------------------------------------------------------- the built-in calendar

Result<Velmo> LoadVelmo(const db::Tx& tx) {
  Velmo v;
  auto st = tx.QueryRow("SELECT color, hidden_from_today, updated_at FROM calendar_velmo WHERE id = 1")
                .Scan(v.Color, v.HiddenFromToday, v.Updated);
  // A missing row is the normal state before the first change; any other error is passed on.
  if (!st && !st.error().Is(db::ErrNoRows())) return Fail(st.error());
  if (!st) return Velmo{};
  return v;
}

namespace {

std::string velmoField(std::string_view field) {
  if (field == "color") return "Colour";
  return valid::Humanize(field);
}

bool paletteColour(std::string_view c) {
  static constexpr std::string_view kPalette[] = {"slate", "red",  "orange", "amber",   "lime",    "emerald",
                                                  "teal",  "sky",  "blue",   "violet", "fuchsia", "rose"};
  for (auto k : kPalette)
    if (k == c) return true;
  return false;
}

}  // namespace

Status UpdateVelmo(const db::Tx& tx, const VelmoInput& in) {
  const Velmo now = TRY(LoadVelmo(tx));
  Velmo next = now;
  valid::Errors errs(velmoField);
  if (in.color.Set) {
    // Null turns into an empty name, which isn't in the palette, so it gets the same message as an
    // unknown colour.
    next.Color = in.color.Null ? std::string() : in.color.Value;
    if (!paletteColour(next.Color)) errs.Add("color", "isn't one of the palette colours");
  }
  if (in.hidden_from_today.Set) {
    if (in.hidden_from_today.Null) errs.Add("hidden_from_today", "must be true or false");
    next.HiddenFromToday = !in.hidden_from_today.Null && in.hidden_from_today.Value;
  }
  // Returned after both members were checked and before anything is written, so a change with one
  // bad member stores neither.
  TRY(errs.Err());
  // Sending the current values keeps updated_at; sending the defaults while there is no row
  // creates none.
  if (next.Color == now.Color && next.HiddenFromToday == now.HiddenFromToday) return {};
  // The table holds its settings under id 1: the first change inserts that row and later ones
  // overwrite it.
  TRY(tx.Exec("INSERT INTO calendar_velmo (id, color, hidden_from_today, updated_at) VALUES (1, ?, ?, ?) "
              "ON CONFLICT (id) DO UPDATE SET color = excluded.color, hidden_from_today = excluded.hidden_from_today, "
              "updated_at = excluded.updated_at",
              next.Color, next.HiddenFromToday, tx.Now()));
  return {};
}

}  // namespace velmo::calendar
