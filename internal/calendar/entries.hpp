// The owner's own entries as records: their checks, their writes (create,
// change, soft delete, restore, purge, deposits), their API form; and the
// built-in calendar's settings. The range reads' side is in reads.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/calendar.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "calendar/reads.hpp"
#include "valid/valid.hpp"

namespace velmo::calendar {

// The body of an entry's create or change.
struct EntryInput {
  api::Opt<std::string> type_key, title, date;
  api::Opt<bool> all_day;
  api::Opt<std::string> start_time, end_time, time_zone, location, notes;
  bool any() const {
    return type_key.Set || title.Set || date.Set || all_day.Set || start_time.Set || end_time.Set || time_zone.Set ||
           location.Set || notes.Set;
  }
};
BOOST_DESCRIBE_STRUCT(EntryInput, (), (type_key, title, date, all_day, start_time, end_time, time_zone, location, notes))

// An entry's checked values, ready to store.
struct entryValues {
  std::optional<std::string> typeKey;
  std::string title, startOn;
  bool allDay = false;
  std::optional<std::int64_t> startsAt, endsAt;
  std::optional<std::string> zone, location, notes;
};

// An event item the send-to collector hands over; texts empty when the
// sender gave none.
struct Deposited {
  std::string ID, Title, Date;
  bool AllDay = false;
  std::string StartTime, EndTime, TimeZone, Location, Notes, Source;
  Time At{};
};

// The columns every read of entries selects, in scanEntry's order.
extern const std::string_view kEntryColumns;
Result<entry> scanEntry(db::Rows& rows);

// The minutes after midnight of an exact "HH:MM" (00:00 to 23:59).
std::optional<int> clock(std::string_view text);
// An empty text is absent; else the text, with "can't contain a null
// character" or "is too long (maximum is N characters)" on the field.
std::optional<std::string> plain(valid::Errors& errs, std::string_view field, std::string_view text, std::size_t max);
// A validation error of one message on one field.
velmo::Error fieldError(std::string_view field, std::string_view message);
// The zone an entry's zone name loads, or none ("Local", too long, unknown).
const Zone* entryZone(std::string_view name);

// The checks of a create (no stored entry) or a change.
Result<entryValues> checkEntry(const EntryInput& in, const entry* stored, const Zone& defaultZone);

Result<std::string> CreateEntry(const Store& s, const db::Tx& tx, const EntryInput& in);
Result<std::string> createEntry(const Store& s, const db::Tx& tx, const EntryInput& in, std::string_view id,
                                std::optional<std::int64_t> depositedAt, std::optional<std::string> depositSource);
Status UpdateEntry(const Store& s, const db::Tx& tx, std::string_view id, const EntryInput& in);
Status SoftDeleteEntry(const db::Tx& tx, std::string_view id);
Status RestoreEntry(const db::Tx& tx, std::string_view id);
// Removes the entries deleted longer than the undo window ago; how many.
Result<std::int64_t> PurgeDue(const Store& s, const Context& ctx);
// An event item of the send-to collector, once: an id seen before (live,
// deleted or purged) adds nothing.
Status AddDeposited(const Store& s, const db::Tx& tx, const Deposited& d);

// The received-via marker of a deposited entry; none for others.
std::optional<api::ReceivedViaAPI> receivedOf(const entry& e);
api::CalendarEntry entryJSON(const entry& e);
// The live entries among the ids, in the order of the ids.
Result<std::vector<api::CalendarEntry>> entriesJSON(const db::Tx& tx, const std::vector<std::string>& ids);

// ---------------------------------------------------------------- the built-in calendar

inline constexpr std::string_view kVelmoName = "My Velmo Calendar";

struct Velmo {
  std::string Color = "fuchsia";
  bool HiddenFromToday = false;
  std::int64_t Updated = 0;
};
struct VelmoInput {
  api::Opt<std::string> color;
  api::Opt<bool> hidden_from_today;
};
BOOST_DESCRIBE_STRUCT(VelmoInput, (), (color, hidden_from_today))

// The settings; a missing row reads as the defaults with time 0.
Result<Velmo> LoadVelmo(const db::Tx& tx);
Status UpdateVelmo(const db::Tx& tx, const VelmoInput& in);

}  // namespace velmo::calendar
