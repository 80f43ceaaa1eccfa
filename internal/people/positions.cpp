// Positions: a person's job titles at companies. Companies are found or
// made by name when a position names one and removed when nothing names
// them any more; deleting a company clears it from its positions first.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/models/shared.gen.hpp"
#include "companies/companies.hpp"
#include "people/internal.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"

namespace velmo::people {

namespace {

// Rows count from 0 here and from 1 in the message a user sees: positions[0].title becomes
// "Position 1 title".
std::string key(std::size_t i, std::string_view member) { return fmt::format("positions[{}].{}", i, member); }

// A member with a value: present and not null.
bool valued(const row& r, std::string_view name) {
  const field* f = r.get(name);
  return f && !f->null;
}

}  // namespace

// Checks the rows and plans the changes without writing. A row with a bad title or company still
// gets an edit, so a plan is fit for applyPositions only when errs gained nothing. Stored
// positions that no row names are left out of the plan and stay as they are.
Status planPositions(const Store&, const db::Tx& tx, const std::vector<row>& rows,
                     const std::vector<position>& stored, collector& errs, positionPlan& out) {
  std::set<std::string> seen;
  for (const auto& r : rows) {
    positionEdit e;
    e.index = r.index;
    if (r.id) {
      // The first row with an id wins; a later one is reported and not planned, or the same
      // position could be both changed and removed.
      if (!seen.insert(*r.id).second) {
        errs.Add(key(r.index, "id"), "is in the list more than once");
        continue;
      }
      auto it = std::find_if(stored.begin(), stored.end(), [&](const position& p) { return p.id == *r.id; });
      if (it == stored.end()) {
        // Removing a position that is already gone is no error, so a repeated request passes.
        if (!r.destroy) errs.Add(key(r.index, "id"), "doesn't exist");
        continue;
      }
      if (r.destroy) {
        out.destroy.push_back(*it);
        continue;
      }
      // The stored row is kept for applyPositions to compare against, and its title is the
      // starting value, so a row that doesn't send a title keeps it.
      e.old = *it;
      e.title = it->title;
    } else if (r.destroy) {
      continue;
    }
    if (r.present("title")) {
      auto [v, ok] = r.str("title");
      if (!ok) errs.Add(key(r.index, "title"), "is invalid");
      auto t = text::Squish(v);
      e.title = t.empty() ? OptText() : OptText(std::move(t));
      if (e.title && RuneCount(*e.title) > 100) errs.Add(key(r.index, "title"), "is too long (maximum is 100 characters)");
    }
    const bool hasID = valued(r, "company_id"), hasName = valued(r, "company_name");
    // A null partner doesn't count as sent: company_id null with company_name "ACME" goes by the
    // name. After the error, byName is set so that the blank check below doesn't add a second
    // message.
    if (hasID && hasName) {
      errs.Add(key(r.index, "company_name"), "can't be sent with company_id");
      e.company = companyChange::byName;
    } else if (hasID) {
      auto id = api::ID(api::RawJSON(r.get("company_id")->raw));
      if (id.ok && id.cleared) {
        e.company = companyChange::clear;
      } else {
        // Set even for an invalid or unknown id, which likewise holds back the message about both
        // being blank.
        e.company = companyChange::byID;
        e.id = id.id;
        if (!id.ok)
          errs.Add(key(r.index, "company_id"), "is invalid");
        else if (!TRY(companies::Exists(tx, e.id)))
          errs.Add(key(r.index, "company_id"), "doesn't exist");
      }
    } else if (hasName) {
      auto [v, ok] = r.str("company_name");
      if (!ok) errs.Add(key(r.index, "company_name"), "is invalid");
      auto name = text::Squish(v);
      if (name.empty()) {
        e.company = companyChange::clear;
      } else {
        e.company = companyChange::byName;
        if (auto problem = companies::Problem(name); !problem.empty()) errs.Add(key(r.index, "company_name"), problem);
        e.name = std::move(name);
      }
    } else if (r.present("company_id") || r.present("company_name")) {
      // Reached when a member was sent but neither has a value, so an explicit null takes the
      // company away.
      e.company = companyChange::clear;
    }
    // Whether the position has a company after the save. Keeping counts only if the stored row has
    // one; a lone company_name of blanks is a clear, so without a title it is refused.
    bool company = e.company == companyChange::byID || e.company == companyChange::byName ||
                   (e.company == companyChange::keep && e.old && e.old->companyID);
    if (!e.title && !company) errs.Add(key(r.index, "title"), "and company can't both be blank");
    out.edits.push_back(std::move(e));
  }
  return {};
}

// Writes the plan and tells whether any position changed. Names are turned into company ids first,
// then rows are deleted, then edits are written, and unused companies go last.
Result<bool> applyPositions(const Store& s, const db::Tx& tx, const std::string& personID, const positionPlan& p) {
  if (!p.any()) return false;
  std::vector<std::string> check;
  // Runs parallel to p.edits: each case below must add exactly one entry, or resolved[i] would
  // belong to another edit.
  std::vector<OptText> resolved;
  for (const auto& e : p.edits) {
    switch (e.company) {
      case companyChange::keep:
        resolved.push_back(e.old ? e.old->companyID : std::nullopt);
        break;
      case companyChange::clear:
        resolved.emplace_back();
        break;
      case companyChange::byID:
        resolved.emplace_back(e.id);
        break;
      case companyChange::byName: {
        auto id = TRY(companies::ForName(tx, e.name));
        check.push_back(id);
        resolved.emplace_back(std::move(id));
        break;
      }
    }
  }
  bool changed = false;
  std::vector<std::string> removed;
  for (const auto& d : p.destroy) {
    // The person_id condition keeps a plan from touching another person's position; the update
    // below does the same.
    TRY(tx.Exec("DELETE FROM positions WHERE id = ? AND person_id = ?", d.id, personID));
    if (d.companyID) check.push_back(*d.companyID);
    removed.push_back(d.id);
    changed = true;
  }
  TRY(sync::Record(tx, "position", removed));
  for (std::size_t i = 0; i < p.edits.size(); ++i) {
    const auto& e = p.edits[i];
    const auto& company = resolved[i];
    if (e.old) {
      // An edit that changes nothing leaves updated_at alone and doesn't count as a change.
      if (e.old->title == e.title && e.old->companyID == company) continue;
      TRY(tx.Exec("UPDATE positions SET title = ?, company_id = ?, updated_at = ? WHERE id = ? AND person_id = ?",
                  e.title, company, tx.Now(), e.old->id, personID));
      // The company a position moved away from may have lost its last use: going from Initech to
      // Globex puts Initech on the list.
      if (e.old->companyID && e.old->companyID != company) check.push_back(*e.old->companyID);
    } else {
      TRY(tx.Exec("INSERT INTO positions (id, person_id, title, company_id, created_at, updated_at) VALUES (?, ?, ?, ?, "
                  "?, ?)",
                  tx.NewID(), personID, e.title, company, tx.Now(), tx.Now()));
    }
    changed = true;
  }
  // Must follow the writes above: any earlier, the old rows would still count as using their
  // companies.
  if (s.Companies && !check.empty()) TRY(s.Companies->DeleteUnused(tx, check));
  return changed;
}

// Adds positions to people already in the map, in id order. marks goes into the SQL text as it is,
// so it must hold placeholders, one for each of args.
Status loadPositions(const db::Tx& tx, std::map<std::string, person>& people, const std::string& marks,
                     std::span<const db::Arg> args) {
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, person_id, title, company_id, created_at, updated_at FROM "
                                           "positions WHERE person_id IN ({}) ORDER BY id",
                                           marks),
                               args));
  while (TRY(rows.Next())) {
    position p;
    std::string pid;
    TRY(rows.Scan(p.id, pid, p.title, p.companyID, p.created, p.updated));
    if (auto it = people.find(pid); it != people.end()) it->second.positions.push_back(std::move(p));
  }
  return {};
}

api::Position positionJSON(const position& p) {
  api::Position o;
  o.company_id = p.companyID;
  o.created_at = db::Time(p.created);
  o.id = p.id;
  o.title = p.title;
  o.updated_at = db::Time(p.updated);
  return o;
}

// The hooks hold a plain pointer to this store, so it must stay in place for as long as they can
// be called.
void Store::FollowCompanies(companies::Hooks& h) const {
  const Store* s = this;
  h.InUse.Add([s](const db::Tx& tx, const std::string& id) { return s->CompanyInUse(tx, id); });
  h.Deleting.Add([s](const db::Tx& tx, const std::string& id) { return s->CompanyDeleting(tx, id); });
}

Result<bool> Store::CompanyInUse(const db::Tx& tx, const std::string& id) const {
  bool used = false;
  // EXISTS gives one row even when no position matches, so there is a value to scan.
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM positions WHERE company_id = ?)", id).Scan(used));
  return used;
}

// A position needs a title or a company, so those with only this company are deleted and the
// titled ones just lose it. Both lists of ids are read first, since afterwards company_id no
// longer finds the rows.
Status Store::CompanyDeleting(const db::Tx& tx, const std::string& id) const {
  const db::Arg a[] = {db::Arg(id)};
  auto people = TRY(db::SelectIDs(tx, "SELECT DISTINCT person_id FROM positions WHERE company_id = ? ORDER BY person_id", a));
  if (people.empty()) return {};
  auto bare = TRY(db::SelectIDs(tx, "SELECT id FROM positions WHERE company_id = ? AND title IS NULL ORDER BY id", a));
  TRY(tx.Exec("DELETE FROM positions WHERE company_id = ? AND title IS NULL", id));
  TRY(sync::Record(tx, "position", bare));
  // Comes after the delete; the other way round, untitled rows would lose their company, escape
  // the delete and stay behind blank.
  TRY(tx.Exec("UPDATE positions SET company_id = NULL, updated_at = ? WHERE company_id = ?", tx.Now(), id));
  return bumpPeople(tx, people);
}

Status deleteUnusedCompanies(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  if (!s.Companies || ids.empty()) return {};
  return s.Companies->DeleteUnused(tx, ids);
}

}  // namespace velmo::people
