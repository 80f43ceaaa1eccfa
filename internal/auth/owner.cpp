/*
 * Loads, creates and validates the one owner, who is kept in two places: the owner row with id 1
 * holds the sign-in data and appearance, and the people package holds the name and time zone.
 * LoadOwner joins the two and CreateOwner writes both in the caller's transaction. A time zone
 * travels under two names, the one shown to the user and the IANA one used for calculation. Setup
 * uses setupOwner or desktopOwner to build a usable owner from rough input before it is stored.
 */
#include <date/date.h>
#include <date/tz.h>

#include "api/api.hpp"
#include "api/models/auth.gen.hpp"
#include "auth/internal.hpp"
#include "people/people.hpp"
#include "text/text.hpp"
#include "zones/zones.hpp"

namespace velmo::auth {

std::string Squish(std::string_view s) { return text::Squish(s); }

int yearOf(Time t) { return int(date::year_month_day(std::chrono::floor<date::days>(t)).year()); }

Result<Owner> readOwner(db::DB& db, const Context& ctx) {
  std::optional<Owner> o;
  TRY(db.Read(ctx, [&](db::Tx& tx) -> Status {
    o = TRY(LoadOwner(tx));
    return {};
  }));
  if (!o) return Fail(api::NotFound());
  return std::move(*o);
}

Result<std::optional<Owner>> LoadOwner(const db::Tx& tx) {
  Owner o;
  // The columns and the Scan targets pair up by position, so a change to one list needs the same
  // change in the other.
  auto st = tx.QueryRow(
                  "SELECT username, accent, theme, code_theme, text_size, show_markdown_formatting, "
                  "coalesce(password_digest, ''), welcomed_at IS NOT NULL, created_at, updated_at FROM owner WHERE id = 1")
                .Scan(o.Username, o.Accent, o.Theme, o.CodeTheme, o.TextSize, o.ShowMarkdownFormatting,
                      o.PasswordDigest, o.Welcomed, o.CreatedAt, o.UpdatedAt);
  if (!st) {
    // No owner yet is a normal result, an empty optional, and not an error.
    if (st.error().Is(db::ErrNoRows())) return std::optional<Owner>();
    return Fail(st.error());
  }
  if (auto m = TRY(people::LoadMe(tx))) {
    o.PersonID = m->ID;
    o.Name = m->Name;
    o.TimeZoneIANA = m->TimeZone;
    // A zone that has no display name is shown under its IANA name.
    auto picker = zones::Name(m->TimeZone);
    o.TimeZone = picker ? std::string(*picker) : m->TimeZone;
  }
  return std::optional<Owner>(std::move(o));
}

// Also fills in the caller's owner: the times, both zone names and the person's id are set on `o`
// as they are stored.
Status CreateOwner(db::Tx& tx, Owner& o) {
  o.CreatedAt = o.UpdatedAt = tx.Now();
  std::optional<Time> welcomed;
  if (o.Welcomed) welcomed = o.CreatedAt;
  // nullif stores an empty password as NULL, which LoadOwner reads back as an empty string.
  TRY(tx.Exec(
      "INSERT INTO owner (id, username, password_digest, welcomed_at, created_at, updated_at) "
      "VALUES (1, ?, nullif(?, ''), ?, ?, ?)",
      o.Username, o.PasswordDigest, welcomed, o.CreatedAt, o.UpdatedAt));
  std::string iana = "Etc/UTC";
  // An unknown zone falls back to UTC under both names, so the stored zone and the one in `o`
  // agree.
  if (auto z = zones::IANA(o.TimeZone)) {
    iana = std::string(*z);
  } else {
    o.TimeZone = "UTC";
  }
  o.TimeZoneIANA = iana;
  o.PersonID = TRY(people::CreateMe(tx, o.Name, iana));
  return {};
}

Result<bool> SetupRequired(db::Tx& tx) {
  bool exists = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM owner)").Scan(exists));
  return !exists;
}

// The first value says whether setup may still run, the second whether an owner exists. No row
// gives {true, false}; an owner with neither a password nor a welcome gives {true, true}; either
// of those closes setup.
Result<std::pair<bool, bool>> SetupOpen(db::Tx& tx) {
  std::optional<std::string> digest;
  bool welcomed = false;
  auto st = tx.QueryRow("SELECT password_digest, welcomed_at IS NOT NULL FROM owner WHERE id = 1").Scan(digest, welcomed);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return std::pair{true, false};
    return Fail(st.error());
  }
  bool noPassword = !digest || digest->empty();
  return std::pair{noPassword && !welcomed, true};
}

const date::time_zone* Location(const Owner* o) {
  // Dereferenced without a check, so the zone data must contain Etc/UTC.
  auto utc = [] { return *zones::Location("Etc/UTC"); };
  if (!o || o->TimeZoneIANA.empty()) return utc();
  auto z = zones::Location(o->TimeZoneIANA);
  return z ? *z : utc();
}

// Reports at most one fault of the name. Its length is counted in code points, so 100 two-byte
// letters pass although they take 200 bytes.
valid::Errors validateOwner(std::string_view name, std::string_view timeZone) {
  valid::Errors errs;
  if (name.find('\0') != std::string_view::npos)
    errs.Add("name", "can't contain a null character");
  else if (name.empty())
    errs.Add("name", "can't be blank");
  else if (RuneCount(name) > 100)
    errs.Add("name", "is too long (maximum is 100 characters)");
  if (!zones::IANA(timeZone)) errs.Add("time_zone", "is not included in the list");
  return errs;
}

Owner setupOwner(std::string_view name, std::string_view timeZone, int year) {
  Owner o;
  o.Name = std::string(name);
  o.TimeZone = "UTC";
  o.Username = "owner";
  if (auto z = zones::Match(timeZone, year)) o.TimeZone = std::string(*z);
  std::string first = text::Squish(name);
  // "Ada Lovelace" suggests the username "ada". With no space, find returns npos and the whole
  // name is taken; if the result isn't a valid username, "owner" stays.
  first = lower(first.substr(0, first.find(' ')));
  valid::Errors errs;
  validateUsername(errs, "username", first);
  if (!errs.Any()) o.Username = first;
  return o;
}

Owner desktopOwner(std::string_view name, std::string_view username, std::string_view timeZone, int year) {
  Owner o;
  o.Name = Squish(name);
  o.Username = std::string(trim(username));
  o.TimeZone = "UTC";
  // The fixed zone keeps the given time zone out of this check, which is about the name alone. Bad
  // values are replaced here and not reported.
  if (validateOwner(o.Name, "UTC").Any()) o.Name = "Owner";
  valid::Errors errs;
  validateUsername(errs, "username", o.Username);
  if (errs.Any()) o.Username = "owner";
  if (auto z = zones::Match(timeZone, year)) o.TimeZone = std::string(*z);
  return o;
}

api::Appearance appearanceJSON(const Owner& o) {
  api::Appearance a;
  a.accent = o.Accent;
  a.code_theme = o.CodeTheme;
  a.show_markdown_formatting = o.ShowMarkdownFormatting;
  a.text_size = o.TextSize;
  a.theme = o.Theme;
  a.updated_at = o.UpdatedAt;
  return a;
}

Result<std::pair<bool, bool>> Service::setupState(http::Request& r) {
  std::pair<bool, bool> out;
  TRY(DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    out = TRY(SetupOpen(tx));
    return {};
  }));
  return out;
}

}  // namespace velmo::auth
