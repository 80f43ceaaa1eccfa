// The companies store: names, lookups, renames and deletions.
#include "companies/companies.hpp"

#include <fmt/format.h>

#include "api/models/companies.gen.hpp"
#include "companies/internal.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::companies {

namespace {

constexpr std::size_t kMaxName = 100;
// The most companies Search looks through, in name order.
constexpr int kSearchScan = 5000;


// The words of folded text: Fold leaves single blanks between them.
std::vector<std::string_view> blankWords(std::string_view s) {
  // The words are views into s, so the folded string must outlive them. A blank at the front gives
  // end == 0 and adds no word; "ab cd" gives "ab", then "cd" with no blank left, which ends the
  // loop.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto end = s.find(' ');
    if (end != 0) out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

// Rename and Delete also use this as their check that the company exists, since a missing row
// fails with NotFound.
Result<std::string> name(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query("SELECT name FROM companies WHERE id = ?", id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  std::string n;
  TRY(rows.Scan(n));
  return n;
}

// A name is too long exactly when cutting it to 100 characters shortens it: 100 times "é" is 200
// bytes and stays whole.
std::string Problem(std::string_view name) {
  // CapRunes counts a byte that is not UTF-8 as one character.
  if (text::CapRunes(name, int(kMaxName)).size() != name.size()) return "is too long (maximum is 100 characters)";
  return {};
}

Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name) {
  // ForName and Rename write name_key with the same Lower; a change to one of the three must reach
  // the others, or existing names are no longer found.
  auto rows = TRY(tx.Query("SELECT id FROM companies WHERE name_key = ?", text::Lower(name)));
  if (!TRY(rows.Next())) return std::optional<std::string>();
  std::string id;
  TRY(rows.Scan(id));
  return std::optional<std::string>(std::move(id));
}

Result<std::string> ForName(const db::Tx& tx, std::string_view name) {
  // A match keeps its stored spelling and timestamps; nothing is written.
  if (auto found = TRY(Named(tx, name))) return std::move(*found);
  std::string id = tx.NewID();
  TRY(tx.Exec("INSERT INTO companies (id, name, name_key, sort_key, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
              id, name, text::Lower(name), text::Fold(name), tx.Now(), tx.Now()));
  return id;
}

Result<bool> Exists(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query("SELECT 1 FROM companies WHERE id = ?", id));
  return TRY(rows.Next());
}

Result<std::vector<api::Company>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::Company> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT id, name, created_at, updated_at FROM companies WHERE id IN ({})", db::Marks(ids.size())),
      args));
  // The query promises no order and gives a row once even for a repeated id, so the loop over ids
  // below restores both order and repeats from this map.
  std::map<std::string, api::Company, std::less<>> byID;
  while (TRY(rows.Next())) {
    api::Company c;
    std::int64_t created = 0, updated = 0;
    TRY(rows.Scan(c.id, c.name, created, updated));
    c.created_at = db::Time(created);
    c.updated_at = db::Time(updated);
    // The key needs its own copy, because c is moved into the map together with its id.
    auto key = c.id;
    byID.emplace(std::move(key), std::move(c));
  }
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
  return out;
}

Result<std::vector<Company>> Search(const db::Tx& tx, std::string_view query, int limit) {
  std::vector<Company> out;
  const std::string folded = text::Fold(query);
  const auto words = blankWords(folded);
  // Without this a query of blanks would match every company, as no word could fail.
  if (words.empty() || limit <= 0) return out;
  auto rows = TRY(tx.Query("SELECT id, name FROM companies ORDER BY sort_key, id LIMIT ?", kSearchScan));
  // The limit is tested first, so no further row is read once out is full.
  while (int(out.size()) < limit && TRY(rows.Next())) {
    Company c;
    TRY(rows.Scan(c.ID, c.Name));
    const std::string key = text::Fold(c.Name);
    const auto nameWords = blankWords(key);
    bool all = true;
    // Each query word must start some word of the name, in any order: "north wind" finds "Wind
    // North Ltd" but not "Northwind". Two query words may match the same name word.
    for (auto w : words) {
      bool starts = false;
      for (auto nw : nameWords)
        if (nw.starts_with(w)) {
          starts = true;
          break;
        }
      if (!starts) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(std::move(c));
  }
  return out;
}

Status Store::Rename(const db::Tx& tx, const std::string& id, std::string_view newName) const {
  // Looked up before the new name is checked, so an unknown id answers 404 even with a bad name.
  const std::string current = TRY(name(tx, id));
  const std::string n = text::Squish(newName);
  valid::Errors errs;
  if (n.empty())
    errs.Add("name", "can't be blank");
  else if (auto p = Problem(n); !p.empty())
    errs.Add("name", p);
  if (!errs.Any() && n != current) {
    auto other = TRY(Named(tx, n));
    // Changing only the case, "Acme" to "ACME", finds the company itself and is allowed.
    if (other && *other != id) errs.Add("name", "already exists");
  }
  TRY(errs.Err());
  // An unchanged name writes nothing, so updated_at stays.
  if (n == current) return {};
  auto st = tx.Exec("UPDATE companies SET name = ?, name_key = ?, sort_key = ?, updated_at = ? WHERE id = ?", n,
                    text::Lower(n), text::Fold(n), tx.Now(), id);
  if (!st) {
    // A clash reported by the unique key gets the same answer as the lookup above; other database
    // errors pass through.
    if (!db::IsUnique(st.error(), "companies.name_key")) return Fail(st.error());
    valid::Errors taken;
    taken.Add("name", "already exists");
    return taken.Err();
  }
  return {};
}

Status Store::Delete(const db::Tx& tx, const std::string& id) const {
  TRY(name(tx, id));
  // The hooks need the row still in place to clear what refers to it, and an error here returns
  // before the DELETE.
  TRY(Hooks.Deleting.Run(tx, id));
  TRY(tx.Exec("DELETE FROM companies WHERE id = ?", id));
  return sync::Record(tx, "company", {std::string_view(id)});
}

Status Store::DeleteUnused(const db::Tx& tx, const std::vector<std::string>& ids) const {
  for (const auto& id : ids) {
    if (TRY(inUse(tx, id))) continue;
    auto res = TRY(tx.Exec("DELETE FROM companies WHERE id = ?", id));
    // An unknown id, or the second copy of a repeated one, deletes no row and so must not leave a
    // tombstone.
    if (res.rowsAffected) TRY(sync::Record(tx, "company", {std::string_view(id)}));
  }
  return {};
}

Result<bool> Store::inUse(const db::Tx& tx, const std::string& id) const {
  return Hooks.InUse.Any(tx, id);
}

}  // namespace velmo::companies
