// Writing a plan, creating people, loading them with all their rows and
// rendering them as the API's Person; the small reads other packages make.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/models/shared.gen.hpp"
#include "people/internal.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"

namespace velmo::people {


// Uses the store's own Today function when one is set. Without it, the date comes from
// zones::TodayIn with no zone given, worked out from the transaction's clock, so one transaction
// sees one notion of now.
std::chrono::sys_days Store::today(const db::Tx& tx) const {
  if (Today) return Today(tx).date;
  return zones::TodayIn(nullptr, tx.Now()).date;
}

// Writing ---------------------------------------------------------------------------

namespace {

// Runs the plan in a fixed order: deletions, then updates, then additions. Each statement matches
// on the person as well as the row, so a row id that belongs to someone else changes nothing.
Status applyKeyDates(const db::Tx& tx, const std::string& id, const rowPlan<keyDate>& p) {
  for (const auto& d : p.destroy) TRY(tx.Exec("DELETE FROM key_dates WHERE id = ? AND person_id = ?", d, id));
  TRY(sync::Record(tx, "key_date", p.destroy));
  // Rows leaving the birthday go first, so that the one-birthday index
  // accepts a birthday moving from one row to another.
  for (bool birthdays : {false, true})
    for (const auto& k : p.update) {
      // k.kind is the kind the row will have afterwards. If row A turns from birthday to another
      // kind while row B becomes the birthday, the first pass writes A and the second writes B, so
      // the person never has two birthdays in between.
      if ((k.kind == "birthday") != birthdays) continue;
      TRY(tx.Exec("UPDATE key_dates SET kind = ?, label = ?, day = ?, month = ?, year = ?, updated_at = ? WHERE id = ? "
                  "AND person_id = ?",
                  k.kind, k.label, k.day, k.month, k.year, tx.Now(), k.id, id));
    }
  // Additions come last, so a new birthday can be inserted once the old one has been deleted or
  // changed to another kind above.
  for (const auto& k : p.add)
    TRY(tx.Exec("INSERT INTO key_dates (id, person_id, kind, label, day, month, year, created_at, updated_at) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                tx.NewID(), id, k.kind, k.label, k.day, k.month, k.year, tx.Now(), tx.Now()));
  return {};
}

// One routine serves every contact table. The table and column names are formatted into the SQL
// because names can't be bound as parameters; they must come from a contactKind, never from a
// request. The values themselves are bound.
Status applyContacts(const db::Tx& tx, const std::string& id, const contactKind& kind, const rowPlan<contact>& p) {
  const bool profiles = kind.table == "social_profiles";
  for (const auto& d : p.destroy)
    TRY(tx.Exec(fmt::format("DELETE FROM {} WHERE id = ? AND person_id = ?", kind.table), d, id));
  TRY(sync::Record(tx, kind.syncType, p.destroy));
  for (const auto& c : p.update) {
    TRY(tx.Exec(fmt::format("UPDATE {} SET {} = ?, label = ?, updated_at = ? WHERE id = ? AND person_id = ?",
                            kind.table, kind.column),
                c.value, c.label, tx.Now(), c.id, id));
    // Only social_profiles has a platform column, so it can't be part of the shared UPDATE above
    // and gets a statement of its own.
    if (profiles) TRY(tx.Exec("UPDATE social_profiles SET platform = ? WHERE id = ?", c.platform, c.id));
  }
  for (const auto& c : p.add) {
    if (profiles)
      TRY(tx.Exec("INSERT INTO social_profiles (id, person_id, url, label, created_at, updated_at, platform) VALUES "
                  "(?, ?, ?, ?, ?, ?, ?)",
                  tx.NewID(), id, c.value, c.label, tx.Now(), tx.Now(), c.platform));
    else
      TRY(tx.Exec(fmt::format("INSERT INTO {} (id, person_id, {}, label, created_at, updated_at) VALUES (?, ?, ?, ?, "
                              "?, ?)",
                              kind.table, kind.column),
                  tx.NewID(), id, c.value, c.label, tx.Now(), tx.Now()));
  }
  return {};
}

}  // namespace

// Writes a plan and returns the person's id; an empty given id means create. Steps run in the
// caller's transaction and the first failure returns at once with the earlier statements already
// executed, so the caller must roll back on error. When creating, p.name must be set, because it
// is dereferenced unchecked.
Result<std::string> apply(const Store& s, const db::Tx& tx, const std::string& given, const plan& p) {
  std::string id = given;
  const bool creating = id.empty();
  // touched decides whether updated_at and the search row are renewed. renamed is narrower: it
  // covers the name and the aliases, and decides whether the Renamed hooks run.
  bool touched = false, renamed = false;
  if (creating) {
    std::string fresh = tx.NewID();
    TRY(tx.QueryRow("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES (?, ?, ?, ?, ?) RETURNING id",
                    fresh, *p.name, text::Fold(*p.name), tx.Now(), tx.Now())
            .Scan(id));
    touched = true;
  } else if (p.name) {
    // updated_at is left alone here and in the steps below, since one statement near the end sets
    // it for whatever was changed.
    TRY(tx.Exec("UPDATE people SET name = ?, sort_key = ? WHERE id = ?", *p.name, text::Fold(*p.name), id));
    touched = renamed = true;
  }
  if (p.aliases) {
    TRY(tx.Exec("UPDATE people SET aliases = ? WHERE id = ?", encodeAliases(*p.aliases), id));
    touched = renamed = true;
  }
  if (p.keyDates.changed()) {
    TRY(applyKeyDates(tx, id, p.keyDates));
    touched = true;
  }
  for (std::size_t k = 0; k < kContactKinds.size(); ++k) {
    if (!p.contacts[k].changed()) continue;
    TRY(applyContacts(tx, id, kContactKinds[k], p.contacts[k]));
    touched = true;
  }
  // Positions have no changed() test in front of them: applyPositions is called for every plan and
  // reports itself whether it wrote something.
  if (TRY(applyPositions(s, tx, id, p.positions))) touched = true;
  // A separate flag is needed because an empty timeZone is a real value: it stores NULL and so
  // clears the zone.
  if (p.timeZoneSet) {
    TRY(tx.Exec("UPDATE people SET time_zone = ? WHERE id = ?", p.timeZone, id));
    touched = true;
  }
  // With no SetAvatar hook, clearing an avatar is skipped, as there is nothing to clear it with,
  // while setting one is refused as a validation error. That refusal comes after the rows above
  // were written, so it too depends on the caller's rollback.
  if (p.avatarSet && (p.avatar || s.Hooks.SetAvatar)) {
    if (!s.Hooks.SetAvatar) {
      collector errs(humanKey);
      errs.Add("avatar", "isn\u2019t a new upload");
      return Fail(errs.Err().error());
    }
    TRY(s.Hooks.SetAvatar(tx, id, p.avatar));
    touched = true;
  }
  if (touched) {
    // Must follow all the writes above, as refreshSearch gets only the id and has to find the
    // final rows. A plan that changes nothing skips both calls and keeps its old updated_at.
    TRY(tx.Exec("UPDATE people SET updated_at = ? WHERE id = ?", tx.Now(), id));
    TRY(refreshSearch(tx, id));
  }
  // A new person runs the Created hooks alone, even when the plan also carries a time zone or
  // email addresses. The other three lists are for people who already existed.
  if (creating) {
    TRY(s.Hooks.Created.Run(tx, id));
  } else {
    if (renamed) TRY(s.Hooks.Renamed.Run(tx, id));
    if (p.rezoned) TRY(s.Hooks.Rezoned.Run(tx, id));
    // Only added or updated addresses count. Removing an address changes the person but doesn't
    // run Readdressed.
    const auto& emails = p.contacts[kEmails];
    if (!emails.add.empty() || !emails.update.empty()) TRY(s.Hooks.Readdressed.Run(tx, id));
  }
  return id;
}

// Turns the database's refusal of a second birthday into the same kind of error that validation
// gives, under key_dates. The match is on the constraint's kind and detail, so it must follow the
// schema's column name. Any other error passes through unchanged.
velmo::Error constraintProblem(const velmo::Error& err) {
  auto c = db::Constraint(err);
  if (c && c->kind == "UNIQUE" && c->detail == "key_dates.person_id") {
    collector errs(humanKey);
    errs.Add("key_dates", "can only include one birthday");
    return errs.Err().error();
  }
  return err;
}

namespace {
// Holds the value of "person" as raw JSON, so that Create can first find out whether the body is
// wrapped and then parse the chosen text once as input.
struct wrapped {
  api::Opt<api::RawJSON> person;
};
// Boost.Describe knows only the members listed here, so a field added to the struct has to be
// added to this list too.
BOOST_DESCRIBE_STRUCT(wrapped, (), (person))
}  // namespace

// Parses the body, plans and writes. The caller passes today in, so this method doesn't consult
// the store's clock for it.
Result<std::string> Store::Create(const db::Tx& tx, std::string_view body, std::chrono::sys_days today) const {
  wrapped w;
  TRY(api::json::Unmarshal(body, w));
  // An absent or null "person" means the whole body is taken as the bare object. The view points
  // into w or body, so both must outlive the parse below.
  std::string_view chosen = w.person.Set && !w.person.Null ? std::string_view(w.person.Value.text) : body;
  input in;
  TRY(api::json::Unmarshal(chosen, in));
  auto p = TRY(buildPlan(*this, tx, in, nullptr, today));
  auto id = apply(*this, tx, "", p);
  if (!id) return Fail(constraintProblem(id.error()));
  return id;
}

// Problems with the name are returned as a value in Named, with an empty ID, so a caller can show
// them beside its own. Other failures, such as a database error, come back as errors.
Result<Named> Store::CreateNamed(const db::Tx& tx, std::string_view name) const {
  // Checked before planning, so a name with a null character never reaches buildPlan or the
  // database.
  if (name.find('\0') != std::string_view::npos) return Named{"", {"can't contain a null character"}};
  auto today = this->today(tx);
  input in;
  in.name = api::Some(std::string(name));
  auto p = buildPlan(*this, tx, in, nullptr, today);
  if (!p) {
    if (const auto* v = p.error().As<valid::Error>()) {
      Named out;
      if (auto it = v->Details.find("name"); it != v->Details.end()) out.Problems = it->second;
      return out;
    }
    return Fail(p.error());
  }
  return Named{TRY(apply(*this, tx, "", *p)), {}};
}

// Loading ---------------------------------------------------------------------------

Result<std::map<std::string, person>> load(const db::Tx& tx, const std::vector<std::string>& given) {
  // Loads everyone with one query per table instead of one per person, then hands the rows out by
  // person id. Ids that match nobody have no entry in the map; deleted people do, with deletedAt
  // set, so callers must check it.
  std::map<std::string, person> out;
  if (given.empty()) return out;
  std::vector<std::string> ids = given;
  // Sorting first is what lets unique drop the repeats. The marks and the arguments are then both
  // made from this reduced list and must stay the same length.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto ph = db::Marks(ids.size());
  const auto args = db::TextArgs(ids);
  {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, name, sort_key, aliases, is_me, time_zone, deleted_at, "
                                             "created_at, updated_at FROM people WHERE id IN ({})",
                                             ph),
                                 args));
    while (TRY(rows.Next())) {
      person p;
      std::string aliases;
      TRY(rows.Scan(p.id, p.name, p.sortKey, aliases, p.isMe, p.timeZone, p.deletedAt, p.created, p.updated));
      p.aliases = decodeAliases(aliases);
      // Copied before the move, because p.id is emptied or left unspecified once p is moved into
      // the map.
      std::string id = p.id;
      out.emplace(std::move(id), std::move(p));
    }
  }
  // Nobody was found, so the queries for the dependent rows can be spared.
  if (out.empty()) return out;
  {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, person_id, kind, label, day, month, year, created_at, "
                                             "updated_at FROM key_dates WHERE person_id IN ({}) ORDER BY id",
                                             ph),
                                 args));
    while (TRY(rows.Next())) {
      keyDate k;
      std::string pid;
      TRY(rows.Scan(k.id, pid, k.kind, k.label, k.day, k.month, k.year, k.created, k.updated));
      // find is used rather than indexing, which would create an empty person for an id that isn't
      // in the map.
      if (auto it = out.find(pid); it != out.end()) it->second.keyDates.push_back(std::move(k));
    }
  }
  // Kinds without a platform select NULL in its place, so each query returns the same columns and
  // one Scan fits them all. The index into kContactKinds is also the index into person::contacts.
  for (std::size_t kind = 0; kind < kContactKinds.size(); ++kind) {
    const auto& ck = kContactKinds[kind];
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT id, person_id, {}, label, {}, created_at, updated_at FROM {} WHERE person_id IN ({}) "
                    "ORDER BY id",
                    ck.column, kind == kProfiles ? "platform" : "NULL", ck.table, ph),
        args));
    while (TRY(rows.Next())) {
      contact c;
      std::string pid;
      TRY(rows.Scan(c.id, pid, c.value, c.label, c.platform, c.created, c.updated));
      if (auto it = out.find(pid); it != out.end()) it->second.contacts[kind].push_back(std::move(c));
    }
  }
  TRY(loadPositions(tx, out, ph, args));
  for (const auto& l : TRY(liveLinksOf(tx, ids))) {
    // Each link is looked at from both ends. If A and B are linked and both were asked for, A gets
    // a connection to B and B one to A, under the same link id but each with the role of its own
    // side. If only A was asked for, B's side is skipped.
    for (const auto* side : {&l.personID, &l.relatedID}) {
      auto it = out.find(*side);
      if (it == out.end()) continue;
      api::Connection c;
      c.id = l.id;
      c.person_id = *side == l.personID ? l.relatedID : l.personID;
      c.note = l.note;
      c.kind = l.roleOf(*side);
      it->second.connections.push_back(std::move(c));
    }
  }
  return out;
}

// A missing person is an empty optional, not an error. A deleted person is still returned.
Result<std::optional<person>> loadOne(const db::Tx& tx, const std::string& id) {
  auto m = TRY(load(tx, {id}));
  auto it = m.find(id);
  if (it == m.end()) return std::optional<person>();
  return std::optional<person>(std::move(it->second));
}

// Missing and deleted people give the same NotFound, so a caller can't tell them apart.
Result<person> liveOne(const db::Tx& tx, const std::string& id) {
  auto p = TRY(loadOne(tx, id));
  if (!p || p->deletedAt) return Fail(api::NotFound());
  return std::move(*p);
}

// Rendering -------------------------------------------------------------------------

api::KeyDate keyDateJSON(const keyDate& k) {
  api::KeyDate o;
  o.created_at = db::Time(k.created);
  o.day = k.day;
  o.id = k.id;
  o.kind = k.kind;
  o.label = k.label;
  o.month = k.month;
  o.updated_at = db::Time(k.updated);
  // The year is optional; without one the field keeps its unset state.
  if (k.year) o.year = *k.year;
  return o;
}

api::Person personJSON(const person& p, const std::optional<api::Avatar>& avatar) {
  api::Person o;
  o.aliases = p.aliases;
  o.avatar = avatar;
  o.connections = p.connections;
  o.created_at = db::Time(p.created);
  // The braces fill the fields by position, and the order differs between types: an email address
  // begins with its value, a phone number with its creation time. A change of field order in the
  // API types has to be followed here.
  for (const auto& c : p.contacts[kEmails])
    o.email_addresses.push_back({c.value, db::Time(c.created), c.id, c.label, db::Time(c.updated)});
  o.id = p.id;
  o.is_me = p.isMe;
  for (const auto& k : p.keyDates) o.key_dates.push_back(keyDateJSON(k));
  o.name = p.name;
  for (const auto& c : p.contacts[kPhones])
    o.phone_numbers.push_back({db::Time(c.created), c.id, c.label, c.value, db::Time(c.updated)});
  for (const auto& pos : p.positions) o.positions.push_back(positionJSON(pos));
  for (const auto& c : p.contacts[kProfiles]) {
    api::SocialProfile sp;
    sp.created_at = db::Time(c.created);
    sp.id = c.id;
    sp.label = c.label;
    // A stored platform wins. Otherwise it is worked out from the URL at each rendering and
    // platform_detected is true, so a detected platform is never mistaken for a chosen one.
    sp.platform = c.platform ? *c.platform : detectPlatform(c.value);
    sp.platform_detected = !c.platform;
    sp.updated_at = db::Time(c.updated);
    sp.url = c.value;
    o.social_profiles.push_back(std::move(sp));
  }
  o.time_zone = p.timeZone;
  o.updated_at = db::Time(p.updated);
  return o;
}

// The answer follows ids, not the map: order and repeats are kept, and ids that match nobody are
// left out. Deleted people are rendered as well.
Result<std::vector<api::Person>> Store::JSON(const db::Tx& tx, const std::vector<std::string>& ids) const {
  auto people = TRY(load(tx, ids));
  AvatarMap avatars;
  // One call fetches the avatars for the whole list. Without the hook the map stays empty and each
  // person is rendered with no avatar.
  if (Hooks.Avatars) avatars = TRY(Hooks.Avatars(tx, ids));
  std::vector<api::Person> out;
  for (const auto& id : ids) {
    auto it = people.find(id);
    if (it == people.end()) continue;
    auto a = avatars.find(id);
    out.push_back(personJSON(it->second, a == avatars.end() ? std::nullopt : std::optional<api::Avatar>(a->second)));
  }
  return out;
}

// Reads for other packages ---------------------------------------------------------------

Result<std::map<std::string, Ref>> Lookup(const db::Tx& tx, const std::vector<std::string>& ids) {
  // Deleted people are included with Deleted set, and unknown ids have no entry, so callers can
  // tell the two apart.
  std::map<std::string, Ref> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, name, aliases, deleted_at IS NOT NULL, is_me FROM people WHERE "
                                           "id IN ({})",
                                           db::Marks(ids.size())),
                               db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id, aliases;
    Ref r;
    TRY(rows.Scan(id, r.Name, aliases, r.Deleted, r.Me));
    r.Aliases = decodeAliases(aliases);
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

// Keeps the order and the repeats of ids, dropping those that are unknown or deleted.
Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  auto refs = TRY(Lookup(tx, ids));
  for (const auto& id : ids)
    if (auto it = refs.find(id); it != refs.end() && !it->second.Deleted) out.push_back(id);
  return out;
}

// Looks at the row alone and not at deleted_at, so a deleted person still exists here.
Result<bool> Exists(const db::Tx& tx, std::string_view id) {
  bool found = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM people WHERE id = ?)", id).Scan(found));
  return found;
}

Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  // Deleted people get no entry. The names can be moved out because the looked-up map is discarded
  // after the loop.
  for (auto& [id, r] : TRY(Lookup(tx, ids)))
    if (!r.Deleted) out.emplace(id, std::move(r.Name));
  return out;
}

}  // namespace velmo::people
