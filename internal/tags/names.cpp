// Tag names: their canonical form, their key, and finding, creating and
// naming tags inside the caller's transaction.
#include <fmt/format.h>

#include "api/models/tags.gen.hpp"
#include "base/encoding.hpp"
#include "tags/internal.hpp"
#include "tags/tags.hpp"
#include "text/text.hpp"

namespace velmo::tags {

namespace {

// Knows ASCII blanks only, which is enough because Squish has already dealt with the Unicode ones.
bool blankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }


}  // namespace

// Keeps the case and may return an empty name, which callers have to check. "  #Project  plan!! "
// is squished to "#Project plan!!", loses its "#", becomes "Project-plan!!" and ends as
// "Project-plan".
std::string NormalizeName(std::string_view raw) {
  std::string squished = text::Squish(raw);
  std::string_view s = squished;
  while (!s.empty() && (s.front() == '#' || s.front() == '-' || blankChar(s.front()))) s.remove_prefix(1);
  std::string out;
  out.reserve(s.size());
  // A run of dashes and blanks becomes one dash, so "x--y\t z" gives "x-y-z". A "#" past the start
  // stays.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '-' && !blankChar(s[i])) {
      out += s[i++];
      continue;
    }
    while (i < s.size() && (s[i] == '-' || blankChar(s[i]))) ++i;
    out += '-';
  }
  // Nothing but punctuation, such as "...", finds no last character and gives the empty name.
  auto last = out.find_last_not_of("-.,!?;:");
  out.resize(last == std::string::npos ? 0 : last + 1);
  return out;
}

// Returns the first problem only, or an empty string. Length counts characters, not bytes, and a
// blank name isn't reported.
std::string Problem(std::string_view name) {
  if (RuneCount(name) > 50) return "is too long (maximum is 50 characters)";
  if (name.find(',') != std::string_view::npos) return "can't contain a comma";
  if (name.find('\0') != std::string_view::npos) return "can't contain a null character";
  return {};
}


// No row is an empty optional, not an error. The key is lowered exactly as ForNames and Rename
// store it, or lookups would miss.
Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name) {
  std::string id;
  auto st = tx.QueryRow("SELECT id FROM tags WHERE name_key = ?", text::Lower(name)).Scan(id);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return std::optional<std::string>();
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(id));
}

// Returns one id per name, in the same order. Names are stored as given, so callers normalise them
// first.
Result<std::vector<std::string>> ForNames(const db::Tx& tx, const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (const auto& name : names) {
    // Looking up inside the loop lets "HOME" find the row that "Home" has just added.
    if (auto found = TRY(Named(tx, name))) {
      ids.push_back(std::move(*found));
      continue;
    }
    std::string id;
    TRY(tx.QueryRow("INSERT INTO tags (id, name, name_key, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
                    "RETURNING id",
                    tx.NewID(), name, text::Lower(name), tx.Now(), tx.Now())
            .Scan(id));
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<TypedTags> TypedTags::Make(const db::Tx& tx, const std::vector<std::string>& names) {
  auto ids = TRY(ForNames(tx, names));
  TypedTags out;
  // Relies on ids[i] belonging to names[i]. Resolve must fold the same way.
  for (std::size_t i = 0; i < ids.size(); ++i) out.byFolded_[text::Fold(names[i])] = std::move(ids[i]);
  return out;
}

notebody::Replacement TypedTags::Resolve(const notebody::Attachment& typed) const {
  // The typed name is normalised here, so Make needs normalised names for a match; without one the
  // attachment is dropped.
  auto it = byFolded_.find(text::Fold(NormalizeName(typed.TagName)));
  if (it == byFolded_.end()) return notebody::kDrop;
  notebody::Attachment tag;
  tag.Kind = notebody::Kind::Tag;
  tag.ID = it->second;
  return notebody::Keep(tag);
}

// Unknown ids are simply absent from the map.
Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, name FROM tags WHERE id IN ({})", db::Marks(ids.size())), db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id, name;
    TRY(rows.Scan(id, name));
    out.emplace(std::move(id), std::move(name));
  }
  return out;
}

Result<std::vector<api::Tag>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::Tag> out;
  if (ids.empty()) return out;
  std::map<std::string, api::Tag> byID;
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT id, name, created_at, updated_at FROM tags WHERE id IN ({})", db::Marks(ids.size())), db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    api::Tag t;
    velmo::Time created, updated;
    TRY(rows.Scan(t.id, t.name, created, updated));
    t.created_at = created;
    t.updated_at = updated;
    // The key takes a copy, so that the stored tag keeps its id.
    auto id = t.id;
    byID.emplace(std::move(id), std::move(t));
  }
  out.reserve(ids.size());
  // IN promises no row order, so the order of ids is restored here; unknown ids are skipped.
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
  return out;
}

}  // namespace velmo::tags
