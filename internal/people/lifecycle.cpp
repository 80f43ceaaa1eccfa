// Me, the deletion lifecycle (soft delete, restore within the undo window,
// purge in steps), the refresh job, and the reads of insights and briefings.
#include <fmt/format.h>

#include <algorithm>

#include "jobs/args.hpp"
#include "people/internal.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "undo/undo.hpp"

namespace velmo::people {

// Me -------------------------------------------------------------------------------

Result<std::optional<Owner>> LoadMe(const db::Tx& tx) {
  // The query needs no deleted_at condition, because SoftDelete refuses the person with is_me = 1.
  auto rows = TRY(tx.Query("SELECT id, name, time_zone FROM people WHERE is_me = 1"));
  if (!TRY(rows.Next())) return std::optional<Owner>();
  Owner o;
  OptText zone;
  TRY(rows.Scan(o.ID, o.Name, zone));
  o.TimeZone = zone.value_or("");
  return std::optional<Owner>(std::move(o));
}

Result<std::string> CreateMe(const db::Tx& tx, std::string_view name, std::string_view timeZone) {
  // The sort key is folded from the squished name, which is also the text stored, so a later
  // Refresh, which folds the stored name, arrives at the same key.
  auto squished = text::Squish(name);
  std::string id = tx.NewID();
  TRY(tx.Exec("INSERT INTO people (id, name, sort_key, is_me, time_zone, created_at, updated_at) VALUES (?, ?, ?, 1, ?, "
              "?, ?)",
              id, squished, text::Fold(squished), timeZone, tx.Now(), tx.Now()));
  TRY(refreshSearch(tx, id));
  return id;
}

namespace {
struct meObject {
  std::string id, name;
};
BOOST_DESCRIBE_STRUCT(meObject, (), (id, name))
}  // namespace

Result<std::optional<api::RawJSON>> MeJSON(const db::Tx& tx) {
  auto me = TRY(LoadMe(tx));
  if (!me) return std::optional<api::RawJSON>();
  return std::optional<api::RawJSON>(api::RawJSON(TRY(api::json::Marshal(meObject{me->ID, me->Name}))));
}

Result<bool> Started(const db::Tx& tx) {
  bool any = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM people WHERE deleted_at IS NULL AND is_me = 0)").Scan(any));
  return any;
}

// The refresh job -------------------------------------------------------------------------

Status Store::Refresh(const db::Tx& tx, const std::string& id) const {
  auto rows = TRY(tx.Query("SELECT name FROM people WHERE id = ?", id));
  // A person who no longer exists is a success, since a purge may have come before the job ran.
  if (!TRY(rows.Next())) return {};
  std::string name;
  TRY(rows.Scan(name));
  // updated_at stays as it is: the sort key is derived from the name, and the person's own data
  // hasn't changed.
  TRY(tx.Exec("UPDATE people SET sort_key = ? WHERE id = ?", text::Fold(name), id));
  return refreshSearch(tx, id);
}

void Store::RegisterJobs(jobs::Runner& r) const {
  // The handler keeps this pointer after the call returns, so the store must stay at its address
  // for as long as the runner may run the job.
  const Store* s = this;
  r.Register("refresh_person",
             jobs::Handle<RefreshArgs>("refresh_person", [s](const Context& ctx, const RefreshArgs& a) -> Status {
               return s->DB->Write(ctx, [&](db::Tx& tx) { return s->Refresh(tx, a.person_id); });
             }));
}

// Deletion ---------------------------------------------------------------------------------

namespace {

// The links that leave and return with the person: those whose other
// person is not soft-deleted.
Result<std::vector<link>> undoLinks(const db::Tx& tx, const std::string& id) {
  // The state of the other person is tested, not that of `id`, so the query works alike after a
  // delete and after a restore. Say A and B are linked and B is deleted first, taking the link
  // along. Deleting A then leaves the link out, and restoring A while B is still deleted doesn't
  // return it; restoring B afterwards does.
  return scanLinks(tx.Query(
      fmt::format("SELECT {} FROM person_links WHERE (person_id = ? AND related_person_id NOT IN (SELECT id FROM people "
                  "WHERE deleted_at IS NOT NULL)) OR (related_person_id = ? AND person_id NOT IN (SELECT id FROM "
                  "people WHERE deleted_at IS NOT NULL)) ORDER BY id",
                  kLinkColumns),
      id, id));
}

// Record type -> ids of what leaves the deletion feed's view with the person.
Result<std::vector<std::pair<std::string_view, std::vector<std::string>>>> tombstones(const db::Tx& tx,
                                                                                     const std::string& id) {
  // SoftDelete records this list and Restore revokes it, so both build it here. A further child
  // table of people has to be added to kChildren to take part in both. Types without ids are left
  // out.
  std::vector<std::pair<std::string_view, std::vector<std::string>>> out;
  out.emplace_back("person", std::vector<std::string>{id});
  std::vector<std::string> links;
  for (auto& l : TRY(undoLinks(tx, id))) links.push_back(std::move(l.id));
  if (!links.empty()) out.emplace_back("person_link", std::move(links));
  static constexpr std::pair<std::string_view, std::string_view> kChildren[] = {
      {"key_dates", "key_date"},
      {"email_addresses", "email_address"},
      {"phone_numbers", "phone_number"},
      {"social_profiles", "social_profile"},
      {"positions", "position"},
  };
  const db::Arg a[] = {db::Arg(id)};
  for (const auto& [table, type] : kChildren) {
    auto ids = TRY(db::SelectIDs(tx, fmt::format("SELECT id FROM {} WHERE person_id = ? ORDER BY id", table), a));
    if (!ids.empty()) out.emplace_back(type, std::move(ids));
  }
  return out;
}

Status undoTouch(const db::Tx& tx, const std::string& id) {
  // The people at the other end of the links get a new updated_at, deleted ones among them, as
  // there is no deleted_at condition. The links touched below are just those that undoLinks gives.
  TRY(tx.Exec("UPDATE people SET updated_at = ? WHERE id IN (SELECT related_person_id FROM person_links WHERE "
              "person_id = ? UNION SELECT person_id FROM person_links WHERE related_person_id = ?)",
              tx.Now(), id, id));
  auto links = TRY(undoLinks(tx, id));
  if (links.empty()) return {};
  // The time goes in first because its placeholder in SET comes before those of the IN list.
  std::vector<db::Arg> args{db::Arg(tx.Now())};
  for (const auto& l : links) args.emplace_back(l.id);
  TRY(tx.ExecArgs(fmt::format("UPDATE person_links SET updated_at = ? WHERE id IN ({})", db::Marks(links.size())), args));
  return {};
}

// False for an unknown id, for a live person and for one still within the undo window. Purge asks
// again in each of its transactions, since the person may have been restored in between.
Result<bool> purgeable(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query("SELECT deleted_at FROM people WHERE id = ?", id));
  if (!TRY(rows.Next())) return false;
  OptMs at;
  TRY(rows.Scan(at));
  return at && !undo::Restorable(db::Time(*at), tx.Now());
}

}  // namespace

Status Store::SoftDelete(const db::Tx& tx, const std::string& id) const {
  auto r = TRY(tx.Exec("UPDATE people SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL AND "
                       "is_me = 0",
                       tx.Now(), tx.Now(), id));
  // No changed row means Me, an unknown id or someone already deleted. Lookup singles out Me, who
  // gets a message; the rest are not found, and so is a second delete.
  if (!r.rowsAffected) {
    auto refs = TRY(Lookup(tx, {id}));
    if (auto it = refs.find(id); it != refs.end() && it->second.Me) {
      collector errs(humanKey);
      errs.Add("base", "You can\u2019t delete yourself, because you\u2019re the owner of this Velmo");
      return errs.Err();
    }
    return Fail(api::NotFound());
  }
  // These steps share the caller's transaction with the update above, so a hook that fails takes
  // the deletion back with it.
  for (const auto& [type, ids] : TRY(tombstones(tx, id))) TRY(sync::Record(tx, type, ids));
  TRY(undoTouch(tx, id));
  TRY(Hooks.Deleted.Run(tx, id));
  return undo::SchedulePurge(tx);
}

Status Store::Restore(const db::Tx& tx, const std::string& id) const {
  auto rows = TRY(tx.Query("SELECT deleted_at FROM people WHERE id = ?", id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  OptMs at;
  TRY(rows.Scan(at));
  // The person is already live, so there is nothing to revoke or touch, and the hooks don't run.
  if (!at) return {};
  // Past the window the row can still be there, waiting for a purge, but it already counts as
  // gone.
  if (!undo::Restorable(db::Time(*at), tx.Now())) return Fail(api::NotFound());
  TRY(tx.Exec("UPDATE people SET deleted_at = NULL, updated_at = ? WHERE id = ?", tx.Now(), id));
  for (const auto& [type, ids] : TRY(tombstones(tx, id))) TRY(sync::Revoke(tx, type, ids));
  TRY(undoTouch(tx, id));
  return Hooks.Restored.Run(tx, id);
}

Result<int> Store::PurgeDue(const Context& ctx) const {
  // deleted_at holds milliseconds, so the window is converted before it is subtracted. Live people
  // have NULL there, which the comparison below doesn't match. The ids are a snapshot, and Purge
  // checks each one again.
  auto cutoff = db::Millis(DB->Now()) - std::chrono::duration_cast<std::chrono::milliseconds>(undo::kWindow).count();
  std::vector<std::string> ids;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    const db::Arg a[] = {db::Arg(cutoff)};
    ids = TRY(db::SelectIDs(tx, "SELECT id FROM people WHERE deleted_at < ? ORDER BY id", a));
    return {};
  }));
  return Purge(ctx, ids);
}

Result<int> Store::Purge(const Context& ctx, const std::vector<std::string>& ids) const {
  int count = 0;
  for (const auto& id : ids) {
    if (!Hooks.Purging.empty()) {
      // The Purging hooks may need several rounds, and each round is a write transaction of its
      // own, so a large amount of data doesn't sit in one long write. `more` is reset first, so
      // the loop also ends when the person has stopped being purgeable.
      for (bool more = true; more;) {
        more = false;
        auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
          if (!TRY(purgeable(tx, id))) return {};
          more = TRY(Hooks.Purging.Each(tx, id));
          return {};
        });
        if (!st) return Fail(st.error());
      }
    }
    bool purged = false;
    auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      purged = false;
      if (!TRY(purgeable(tx, id))) return {};
      // The order matters. Hooks and search cleanup run while the person's row still exists, and
      // the company ids are read while the positions can still be found. deleteUnusedCompanies
      // follows the delete, when this person's positions should no longer count as use.
      TRY(Hooks.Purged.Run(tx, id));
      TRY(deleteSearch(tx, id));
      const db::Arg a[] = {db::Arg(id)};
      auto companies = TRY(db::SelectIDs(tx,
                                     "SELECT DISTINCT company_id FROM positions WHERE person_id = ? AND company_id IS "
                                     "NOT NULL ORDER BY company_id",
                                     a));
      TRY(tx.Exec("DELETE FROM people WHERE id = ?", id));
      TRY(deleteUnusedCompanies(*this, tx, companies));
      purged = true;
      return {};
    });
    // People purged before a failure stay purged, as each had a transaction of their own, but
    // their count isn't returned.
    if (!st) return Fail(st.error());
    if (purged) ++count;
  }
  return count;
}

// Reads for insights and briefings ----------------------------------------------------------

Result<std::vector<Matchable>> Matchables(const db::Tx& tx) {
  std::vector<Matchable> out;
  auto rows = TRY(tx.Query("SELECT id, name, aliases, is_me FROM people WHERE deleted_at IS NULL ORDER BY id"));
  while (TRY(rows.Next())) {
    Matchable m;
    std::string aliases;
    TRY(rows.Scan(m.ID, m.Name, aliases, m.Me));
    m.Aliases = decodeAliases(aliases);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::map<std::string, std::vector<Job>>> Jobs(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<Job>> out;
  if (ids.empty()) return out;
  // The LEFT JOIN keeps positions without a company, whose id and name become empty strings.
  // People without positions get no entry in the map.
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT p.person_id, p.title, p.company_id, c.name FROM positions p LEFT "
                                           "JOIN companies c ON c.id = p.company_id WHERE p.person_id IN ({}) ORDER BY "
                                           "p.seq",
                                           db::Marks(ids.size())),
                               db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string pid;
    OptText title, company, name;
    TRY(rows.Scan(pid, title, company, name));
    out[pid].push_back(Job{title.value_or(""), company.value_or(""), name.value_or("")});
  }
  return out;
}

Result<std::vector<Linked>> LinkedTo(const db::Tx& tx, const std::string& id) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> labels;
  for (const auto& l : TRY(liveLinksOf(tx, {id}))) {
    const std::string& other = l.personID == id ? l.relatedID : l.personID;
    std::string role = l.roleOf(id);
    auto r = linkRoles().find(role);
    // Several links can lead to the same person, so that id goes into `order` once while each link
    // adds a label.
    if (!labels.contains(other)) order.push_back(other);
    labels[other].push_back(r == linkRoles().end() ? role : r->second.label);
  }
  std::vector<Linked> out;
  if (order.empty()) return out;
  // Me and deleted people drop out here, and the result follows the id, not the order in which the
  // links were found.
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, name FROM people WHERE id IN ({}) AND is_me = 0 AND deleted_at "
                                           "IS NULL ORDER BY id",
                                           db::Marks(order.size())),
                               db::TextArgs(order)));
  while (TRY(rows.Next())) {
    Linked k;
    TRY(rows.Scan(k.ID, k.Name));
    // Two links labelled "friend" and "colleague" give one entry with the role "friend and
    // colleague".
    for (const auto& label : labels[k.ID]) k.Role += (k.Role.empty() ? "" : " and ") + label;
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace velmo::people
