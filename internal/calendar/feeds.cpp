// Calendar feeds: the table, the checks of the owner's input, the sealed
// address and the feed's JSON form, and adding, changing and removing feeds.
#include <algorithm>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "api/models/calendar.gen.hpp"
#include "base/encoding.hpp"
#include "calendar/internal.hpp"
#include "secret/secret.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// scanFeed reads these columns by position, so the order here and the order of its arguments must
// change together.
constexpr std::string_view kFeedColumns =
    "id, name, color, address, address_host, sync_every, etag, last_modified, content_digest, parsed_with, "
    "last_synced_at, last_attempt_at, failures, last_error, last_error_status, alert_minutes, hidden_from_today, "
    "next_sync_at, created_at, updated_at";
// Counted in characters, not bytes. The text of the "too long" message spells the number out by
// itself.
constexpr std::size_t kMaxName = 100;
constexpr int kMaxAlert = 10;

Status scanFeed(const db::Rows& rows, feed& f) {
  return rows.Scan(f.id, f.name, f.color, f.sealed, f.host, f.every, f.etag, f.lastModified, f.digest, f.parsedWith,
                   f.lastSynced, f.lastAttempt, f.failures, f.lastError, f.lastStatus, f.alertMinutes,
                   f.hiddenFromToday, f.nextSync, f.created, f.updated);
}

const std::vector<std::string>& palette() {
  static const std::vector<std::string> p = vocab::ColorKeys();
  return p;
}

// Must hold an entry for "unreachable": ErrorLabel falls back to it with at(), which throws if it
// is absent.
const std::map<std::string, std::string>& labels() {
  static const std::map<std::string, std::string> l = vocab::Labels("calendar_sync_errors");
  return l;
}

std::string fieldNames(std::string_view field) {
  if (field == "color") return "Colour";
  return valid::Humanize(field);
}

// "A", "A and B", "A, B, and C".
std::string sentence(const std::vector<std::string>& items) {
  // Needs at least one item, since back() is read at the end. Err keeps to this: a field is listed
  // only together with its first message.
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out.append(items[i]).append(", ");
  return out.append("and ").append(items.back());
}

}  // namespace

// Returns nothing for an unknown name, which is how check refuses a bad choice. The transparent
// comparator allows the lookup by string_view without a copy.
std::optional<milliseconds> interval(std::string_view every) {
  static const std::map<std::string, milliseconds, std::less<>> table = {
      {"15_minutes", minutes(15)}, {"30_minutes", minutes(30)}, {"hourly", hours(1)},
      {"6_hours", hours(6)},       {"daily", hours(24)}};
  auto it = table.find(every);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string ErrorLabel(const FetchError& e) {
  auto it = labels().find(e.Code);
  // An unknown code gets the label for "unreachable". A status of 0 means there was no HTTP answer
  // to quote; otherwise it follows in brackets, such as " (404)".
  std::string label = it != labels().end() ? it->second : labels().at("unreachable");
  if (e.Status != 0) label += fmt::format(" ({})", e.Status);
  return label;
}

// Gives the 32 raw bytes, not hex. An empty body has a digest too.
db::Bytes digestOf(std::string_view body) {
  db::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), out.data());
  return out;
}

api::CalendarFeed feed::json() const {
  api::CalendarFeed out;
  out.id = id;
  out.name = name;
  out.color = color;
  // Only the host goes out; the sealed address is left out of this form.
  out.address_host = host;
  if (auto src = Source(host); !src.empty()) out.source = api::CalendarFeedSource(src);
  out.sync_every = api::CalendarSyncFrequency(every);
  out.alert_minutes = alertMinutes;
  out.hidden_from_today = hiddenFromToday;
  if (lastSynced) out.last_synced_at = api::Time(db::Time(*lastSynced));
  if (lastAttempt) out.last_attempt_at = api::Time(db::Time(*lastAttempt));
  // The failure count and HTTP status appear only inside the error, so a feed without a last error
  // shows neither.
  if (lastError) {
    api::CalendarFeedSyncError e;
    e.code = api::CalendarSyncErrorCode(*lastError);
    e.failures = failures;
    e.http_status = lastStatus;
    out.sync_error = std::move(e);
  }
  out.created_at = api::Time(db::Time(created));
  out.updated_at = api::Time(db::Time(updated));
  return out;
}

// Reading ---------------------------------------------------------------------

Result<feed> loadFeed(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM calendar_feeds WHERE id = ?", kFeedColumns), id));
  // No row is reported as "not found", so callers can use the feed without a further check.
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  feed f;
  TRY(scanFeed(rows, f));
  return f;
}

// Answers in the order of ids, not of the table, which is why the rows are first gathered in a
// map. Ids without a row are skipped, and an id given twice comes out twice.
Result<std::vector<api::CalendarFeed>> feedsJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::CalendarFeed> out;
  if (ids.empty()) return out;
  std::string list;
  std::vector<db::Arg> args;
  for (const auto& id : ids) {
    // Only question marks enter the SQL; the ids themselves are bound. Three ids give "?, ?, ?".
    list += list.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM calendar_feeds WHERE id IN ({})", kFeedColumns, list), args));
  std::map<std::string, feed, std::less<>> byID;
  while (TRY(rows.Next())) {
    feed f;
    TRY(scanFeed(rows, f));
    byID.emplace(f.id, std::move(f));
  }
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second.json());
  return out;
}

Result<std::vector<std::string>> feedIDs(const db::Tx& tx) {
  std::vector<std::string> out;
  // sort_key is the folded name; the id settles ties, so the order is stable.
  auto rows = TRY(tx.Query("SELECT id FROM calendar_feeds ORDER BY sort_key, id"));
  while (TRY(rows.Next())) TRY(rows.Scan(out.emplace_back()));
  return out;
}

// Checks ----------------------------------------------------------------------

void fieldErrors::Add(std::string_view field, std::string_view message) {
  auto [it, fresh] = m_.try_emplace(std::string(field));
  // fields_ keeps the order in which fields first failed, and that is the order of the final
  // sentence. A message repeated for the same field is dropped.
  if (fresh) fields_.emplace_back(field);
  if (std::find(it->second.begin(), it->second.end(), message) == it->second.end()) it->second.emplace_back(message);
}

// Success when nothing was added. Otherwise the messages become one sentence, such as "Name can't
// be blank and Colour isn't one of the palette colours.", with the same messages by field as
// details.
Status fieldErrors::Err() const {
  if (fields_.empty()) return {};
  std::vector<std::string> items;
  for (const auto& field : fields_)
    for (const auto& message : m_.at(field)) items.push_back(fieldNames(field) + " " + message);
  valid::Error e;
  e.Message = sentence(items) + ".";
  e.Details = m_;
  // Must be built before e is moved into the error.
  std::string text = "validation failed: " + e.Message;
  return Fail(velmo::Error::WithDetail(std::move(text), std::move(e)));
}

// Compares lower-case names, so "Work" and "work" clash. On a change the feed's own row is left
// out; for a new feed the empty id excludes no row that has one.
Result<bool> nameTaken(const db::Tx& tx, std::string_view name, const feed* stored) {
  bool taken = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM calendar_feeds WHERE name_key = ? AND id <> ?)", text::Lower(name),
                  stored ? std::string_view(stored->id) : std::string_view())
          .Scan(taken));
  return taken;
}

Result<std::string> freeName(const db::Tx& tx, std::string_view name) {
  // Cutting to 100 characters can leave a space at the end, hence the trim after the cut.
  const std::string base(trimSpace(FirstRunes(text::Squish(name), kMaxName)));
  if (!TRY(nameTaken(tx, base, nullptr))) return base;
  // Tries " 2", " 3" and so on until a name is free. The base is shortened to make room: 100
  // characters are cut to 98 before " 2". The suffix is plain ASCII, so its size in bytes is also
  // its length in characters.
  for (std::int64_t n = 2;; ++n) {
    std::string suffix = fmt::format(" {}", n);
    std::string candidate = std::string(trimSpace(FirstRunes(base, kMaxName - suffix.size()))) + suffix;
    if (!TRY(nameTaken(tx, candidate, nullptr))) return candidate;
  }
}

// Starts from the stored feed, if there is one, and lays the given fields over it. Bad input is
// collected in errs while the remaining fields are still checked, so the owner sees all problems
// at once. The Result itself fails only on a database error, so the caller must look at errs
// before using the values.
Result<checked> check(const db::Tx& tx, const Input& in, const feed* stored, fieldErrors& errs) {
  checked c;
  if (stored) {
    c.name = stored->name;
    c.color = stored->color;
    c.every = stored->every;
    c.alert = stored->alertMinutes;
    c.hiddenFromToday = stored->hiddenFromToday;
  }
  // A new feed must have an address even if the input leaves it out. On a change without one,
  // address and host stay empty in the result, so they must not be written then.
  if (in.address.Set || !stored) {
    auto a = ParseAddress(in.address.Value);
    if (!a) {
      errs.Add("address", a.error());
    } else {
      c.address = std::move(a->text);
      c.host = std::move(a->host);
    }
  }
  if (in.name.Set || !stored) {
    c.name = text::Squish(in.name.Value);
    if (c.name.empty()) {
      // For a new feed a blank name is allowed and stays empty; insertFeed then picks one. A
      // stored feed can't be given a blank name.
      if (stored) errs.Add("name", "can't be blank");
    } else if (RuneCount(c.name) > kMaxName) {
      errs.Add("name", "is too long (maximum is 100 characters)");
    } else if (TRY(nameTaken(tx, c.name, stored))) {
      errs.Add("name", "already exists");
    }
  }
  if (in.color.Set || !stored) {
    if (std::find(palette().begin(), palette().end(), in.color.Value) == palette().end())
      errs.Add("color", "isn't one of the palette colours");
    else
      c.color = in.color.Value;
  }
  if (in.sync_every.Set) {
    if (!interval(in.sync_every.Value))
      errs.Add("sync_every", "is not included in the list");
    else
      c.every = in.sync_every.Value;
  }
  if (in.alert_minutes.Set) {
    // Null is a real choice here and removes the alert, unlike a missing field, which keeps the
    // present value. 0 and 10 are both allowed.
    if (in.alert_minutes.Null)
      c.alert.reset();
    else if (in.alert_minutes.Value < 0 || in.alert_minutes.Value > kMaxAlert)
      errs.Add("alert_minutes", fmt::format("must be from 0 to {}", kMaxAlert));
    else
      c.alert = in.alert_minutes.Value;
  }
  if (in.hidden_from_today.Set) {
    // There is no third state to store, so null is refused instead of being read as false.
    if (in.hidden_from_today.Null)
      errs.Add("hidden_from_today", "must be true or false");
    else
      c.hiddenFromToday = in.hidden_from_today.Value;
  }
  return c;
}

Result<checked> checkOnly(const db::Tx& tx, const Input& in, const feed* stored) {
  fieldErrors errs;
  auto c = TRY(check(tx, in, stored, errs));
  // Turns the collected problems into a failure, so what this returns can be used without looking
  // at a list.
  TRY(errs.Err());
  return c;
}

velmo::Error conflict(const velmo::Error& err) {
  // The unique index can still refuse a name that passed the check. The owner then gets the same
  // message as from check; any other error passes through unchanged.
  if (!db::IsUnique(err, "calendar_feeds.name_key")) return err;
  fieldErrors errs;
  errs.Add("name", "already exists");
  return errs.Err().error();
}

velmo::Error fetchProblem(const FetchError& e) {
  fieldErrors errs;
  // A feed that can't be read is reported as a problem of the address field, so it takes the same
  // form as a failed check.
  errs.Add("address", "couldn't be read because " + ErrorLabel(e));
  return errs.Err().error();
}

// Reading a body ----------------------------------------------------------------

Time windowStart(Time now) {
  // Two calendar years back (29 February goes on to 1 March), then a day.
  auto d = floor<days>(now);
  year_month_day ymd{d};
  // Subtracting years keeps month and day, so 29 February 2024 gives 29 February 2022, which isn't
  // valid. The next line moves it to 1 March, and the day taken off after that leads to 28
  // February.
  year_month_day back = ymd - years(2);
  sys_days day = back.ok() ? sys_days(back) : sys_days(back.year() / back.month() / last) + days(1);
  // The time of day is put back: 2 June 2024 at 12:00 gives 1 June 2022 at 12:00.
  return Time(day - days(1)) + (now - Time(d));
}

// Turns the reader's two bad outcomes into the codes used for failed fetches, so callers handle
// one kind of error. The status is 0 because neither comes from an HTTP answer.
std::expected<parsedFeed, FetchError> parse(std::string_view body, Time now) {
  auto read = parseFeed(body, windowStart(now));
  if (!read) return std::unexpected(FetchError{"too_many_events", 0});
  if (!read->found) return std::unexpected(FetchError{"not_calendar", 0});
  return parsedFeed{std::move(read->name), std::move(read->events)};
}

// Fetches and parses without a transaction, so a slow server doesn't hold the database. Without a
// fetcher in the store the address counts as unreachable.
Result<std::pair<Fetched, parsedFeed>> readAddress(const Store& s, const Context& ctx, const std::string& address) {
  FetchResult got = s.Fetch ? s.Fetch->Fetch(ctx, address, "", "") : std::unexpected(FetchError{"unreachable", 0});
  if (!got) return Fail(fetchProblem(got.error()));
  auto parsed = parse(got->Body, s.DB->Now());
  if (!parsed) return Fail(fetchProblem(parsed.error()));
  return std::pair<Fetched, parsedFeed>{std::move(*got), std::move(*parsed)};
}

// Writing -------------------------------------------------------------------------

Result<std::string> insertFeed(const Store& s, const db::Tx& tx, const checked& c, const Fetched& f,
                               const parsedFeed& p) {
  std::string name = c.name;
  // The feed's own name is used, or the host if that is blank. freeName then makes it unique,
  // where a name typed by the owner would have been refused as a duplicate.
  if (name.empty()) {
    std::string own(trimSpace(p.Name));
    name = TRY(freeName(tx, own.empty() ? std::string_view(c.host) : std::string_view(own)));
  }
  const std::string id = tx.NewID();
  const auto now = UnixMillis(tx.Now());
  const std::int64_t next = now + interval(c.every).value_or(minutes(30)).count();
  // The values are bound by position and failures is a literal 0, so a new column needs its place
  // in all three lists.
  auto st = tx.Exec(
      "INSERT INTO calendar_feeds (id, name, name_key, sort_key, color, address, address_host, sync_every, etag, "
      "last_modified, content_digest, parsed_with, last_synced_at, last_attempt_at, failures, next_sync_at, "
      "created_at, updated_at, alert_minutes, hidden_from_today) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)",
      id, name, text::Lower(name), text::Fold(name), c.color, s.Sealer->Seal(c.address, kAddressLabel), c.host,
      c.every, orNull(f.ETag), orNull(f.LastModified), digestOf(f.Body), kParserVersion, now, now, next, now, now,
      c.alert, c.hiddenFromToday);
  if (!st) return Fail(conflict(st.error()));
  // Runs in the same transaction, after the feed's row exists, so the events have a feed to belong
  // to.
  TRY(s.replaceEvents(tx, id, p.Events));
  return id;
}

// f and p are null when the address wasn't given; then only the settings are written and the
// events stay as they are.
Status updateFeed(const Store& s, const db::Tx& tx, const feed& stored, const checked& c, const Fetched* f,
                  const parsedFeed* p) {
  const bool same = c.name == stored.name && c.color == stored.color && c.every == stored.every &&
                    c.alert == stored.alertMinutes && c.hiddenFromToday == stored.hiddenFromToday;
  // Nothing to write, so updated_at keeps its value too. A fetched body goes on even when all
  // settings are equal.
  if (same && !f) return {};
  const auto now = UnixMillis(tx.Now());
  const auto every = interval(c.every).value_or(minutes(30)).count();
  std::int64_t next = stored.nextSync;
  // The new interval counts from the last attempt, not from now. With a last attempt at 12:00,
  // going from daily to hourly makes 13:00 the next sync, which may already be past and so due at
  // once.
  if (c.every != stored.every) next = stored.lastAttempt.value_or(now) + every;
  auto st = tx.Exec(
      "UPDATE calendar_feeds SET name = ?, name_key = ?, sort_key = ?, color = ?, sync_every = ?, alert_minutes = ?, "
      "hidden_from_today = ?, next_sync_at = ?, updated_at = ? WHERE id = ?",
      c.name, text::Lower(c.name), text::Fold(c.name), c.color, c.every, c.alert, c.hiddenFromToday, next, now,
      stored.id);
  if (!st) return Fail(conflict(st.error()));
  if (!f) return {};
  // Just fetched, so the failure state is cleared and the next sync is a full interval from now.
  // This replaces the next_sync_at written by the first statement.
  TRY(tx.Exec("UPDATE calendar_feeds SET address = ?, address_host = ?, etag = ?, last_modified = ?, "
              "content_digest = ?, parsed_with = ?, last_synced_at = ?, last_attempt_at = ?, failures = 0, "
              "last_error = NULL, last_error_status = NULL, next_sync_at = ? WHERE id = ?",
              s.Sealer->Seal(c.address, kAddressLabel), c.host, orNull(f->ETag), orNull(f->LastModified),
              digestOf(f->Body), kParserVersion, now, now, now + every, stored.id));
  return s.replaceEvents(tx, stored.id, p ? p->Events : std::vector<Event>{});
}

Status deleteFeed(const db::Tx& tx, std::string_view id) {
  // The feed's rules go first, while its row still exists.
  TRY(deleteFeedRules(tx, id));
  auto res = TRY(tx.Exec("DELETE FROM calendar_feeds WHERE id = ?", id));
  if (res.rowsAffected == 0) return Fail(api::NotFound());
  // Recorded only once a row was really deleted; an unknown id has already returned "not found".
  return sync::Record(tx, "calendar_feed", {id});
}

// Works in three steps: check in a read, fetch with no transaction open, then check again and
// insert in a write. The first check spares a fetch for input that would be refused anyway.
Result<std::string> Create(const Store& s, const Context& ctx, const Input& in) {
  checked c;
  TRY(s.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    c = TRY(checkOnly(tx, in, nullptr));
    return {};
  }));
  auto [fetched, parsed] = TRY(readAddress(s, ctx, c.address));
  std::string id;
  TRY(s.DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Another request may have taken the name during the fetch, so the first answer can't be
    // relied on.
    auto again = TRY(checkOnly(tx, in, nullptr));
    id = TRY(insertFeed(s, tx, again, fetched, parsed));
    return {};
  }));
  return id;
}

Status Update(const Store& s, const Context& ctx, const std::string& id, const Input& in) {
  checked c;
  TRY(s.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto stored = TRY(loadFeed(tx, id));
    c = TRY(checkOnly(tx, in, &stored));
    return {};
  }));
  std::optional<std::pair<Fetched, parsedFeed>> read;
  // Only a given address is fetched, even if it is the same as before; changing a name or colour
  // needs no network.
  if (in.address.Set) read = TRY(readAddress(s, ctx, c.address));
  return s.DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Loaded again because the feed may have been changed or deleted since the first read. The
    // fields not given must come from its present state, or another change would be undone.
    auto stored = TRY(loadFeed(tx, id));
    auto again = TRY(checkOnly(tx, in, &stored));
    if (read) {
      // The stored address has to be the one the body was fetched from.
      again.address = c.address;
      again.host = c.host;
    }
    return updateFeed(s, tx, stored, again, read ? &read->first : nullptr, read ? &read->second : nullptr);
  });
}

bool ignoresIdempotency(std::string_view method, std::string_view path) {
  // Matches the whole path, so a longer one doesn't count. It takes the sync of all feeds, the
  // sync of one feed, whose id can't contain a slash, and the preview of type rules. The pattern
  // is compiled once, on first use.
  static const std::regex pattern(R"(^/api/v1/(calendar_feeds/(sync|[^/]+/sync)|calendar_type_rules/preview)$)");
  return method == "POST" && std::regex_match(path.begin(), path.end(), pattern);
}

}  // namespace velmo::calendar
