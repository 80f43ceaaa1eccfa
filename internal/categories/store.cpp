// The categories table: the lookups, the checks of a create or update, and
// the writes.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "api/models/categories.gen.hpp"
#include "base/encoding.hpp"
#include "categories/internal.hpp"
#include "listing/listing.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"
#include "vocab/vocab.hpp"

namespace velmo::categories {

namespace {

// scan reads the columns by place, so this list and the order of its targets must change together.
constexpr std::string_view kColumns = "id, name, color, icon, position, created_at, updated_at";
// Counted in characters, not bytes. The message in apply spells the number out, so both must
// change together.
constexpr std::size_t kMaxName = 50;

Status scan(const db::Rows& rows, category& c) {
  return rows.Scan(c.id, c.name, c.color, c.icon, c.position, c.created, c.updated);
}

const std::vector<std::string>& palette() {
  // Built once and then shared. The order matters, as unusedColor hands out the first free key.
  static const std::vector<std::string> p = vocab::ColorKeys();
  return p;
}

bool inPalette(std::string_view color) {
  return std::find(palette().begin(), palette().end(), color) != palette().end();
}

// "?, ?, ?" for the distinct ids, and the ids as arguments.
std::pair<std::string, std::vector<db::Arg>> inList(const std::set<std::string_view>& ids) {
  std::string marks;
  std::vector<db::Arg> args;
  args.reserve(ids.size());
  // The set has dropped repeated ids, so "a", "b", "a" give two marks and two arguments. Both
  // callers return early when there are no ids.
  for (auto id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  return {std::move(marks), std::move(args)};
}

// White space around a colour or an icon dropped. Runs inside are squished
// too, which changes nothing: such a value is no palette key or icon.
std::string trimmed(std::string_view s) { return text::Squish(s); }

}  // namespace



// Lookups ----------------------------------------------------------------------

Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name) {
  std::string id;
  // The name is squished and lower-cased as the stored keys are, so "  HOME   work" finds the key
  // "home work".
  auto st = tx.QueryRow("SELECT id FROM categories WHERE name_key = ?", text::Lower(text::Squish(name))).Scan(id);
  if (!st) {
    // No such row is a proper answer here, an empty optional, and not a failure.
    if (st.error().Is(db::ErrNoRows())) return std::optional<std::string>();
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(id));
}

Result<std::string> Name(const db::Tx& tx, std::string_view id) {
  std::string name;
  auto st = tx.QueryRow("SELECT name FROM categories WHERE id = ?", id).Scan(name);
  // An unknown id gives an empty name and no error; Exists tells whether the category is there.
  if (!st && !st.error().Is(db::ErrNoRows())) return Fail(st.error());
  return name;
}

Result<bool> Exists(const db::Tx& tx, std::string_view id) {
  bool found = false;
  // EXISTS yields a row even for an unknown id, so there is no missing row to handle.
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM categories WHERE id = ?)", id).Scan(found));
  return found;
}

Result<std::map<std::string, std::string>> Colors(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto [marks, args] = inList({ids.begin(), ids.end()});
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, color FROM categories WHERE id IN ({})", marks), args));
  while (TRY(rows.Next())) {
    std::string id, color;
    TRY(rows.Scan(id, color));
    out.emplace(std::move(id), std::move(color));
  }
  return out;
}

Result<std::vector<api::Category>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::Category> out;
  if (ids.empty()) return out;
  auto [marks, args] = inList({ids.begin(), ids.end()});
  // The IN query promises no order, so the rows are gathered by id first and then laid out in the
  // order of ids. Unknown ids are skipped, and an id given twice comes out twice.
  std::map<std::string, category, std::less<>> byID;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM categories WHERE id IN ({})", kColumns, marks), args));
  while (TRY(rows.Next())) {
    category c;
    TRY(scan(rows, c));
    // The map's pair builds its key first, so c.id is copied before c is moved from.
    byID.emplace(c.id, std::move(c));
  }
  out.reserve(byID.size());
  for (const auto& id : ids) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    const category& c = it->second;
    out.push_back(api::Category{.color = c.color,
                                .created_at = api::Time(db::Time(c.created)),
                                .icon = c.icon,
                                .id = c.id,
                                .name = c.name,
                                .position = c.position,
                                .updated_at = api::Time(db::Time(c.updated))});
  }
  return out;
}

// Checks -----------------------------------------------------------------------

strResult str(const api::Opt<api::RawJSON>& m) {
  if (!m.Set || m.Null) return {.null = true};
  std::string s;
  // A string is tried first, then a number, whose text is kept as written: 5 becomes "5", which
  // can serve as a name but is no palette colour. Booleans, objects and arrays end up not ok.
  if (api::json::Unmarshal(m.Value.text, s)) return {.text = std::move(s)};
  api::json::Reader r(m.Value.text);
  std::string_view number;
  if (r.Peek() == api::json::Kind::Number && r.NumberText(number)) return {.text = std::string(number)};
  return {.ok = false};
}

positionResult position(const api::RawJSON& raw) {
  std::string t;
  // A value that is no JSON string is judged by its raw text, so 3 and " 3 " come to the same, and
  // true fails below as not a number.
  if (!api::json::Unmarshal(raw.text, t)) t = raw.text;
  t = trimmed(t);
  if (t.empty()) return {};
  // It must read as a number, a sign allowed in front, and be whole digits.
  std::string_view digits = t;
  // The sign is taken off by hand because from_chars accepts no leading plus. It does accept a
  // minus, so a second sign has to be caught on the next line: "+-2" leaves "-2".
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return {.problem = "is not a number"};
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // The end must be reached, or "12abc" would pass as 12, and isfinite turns away "inf" and "nan",
  // which from_chars reads.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(d))
    return {.problem = "is not a number"};
  // "2.5" and "1e2" are numbers and get this other phrase, even though 1e2 is a whole value.
  if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return {.problem = "must be an integer"};
  if (t.front() == '-') d = -d;
  // Clamped while still a double, since converting one beyond the range of the integer type is
  // undefined. The callers of MoveTo then narrow the value to int, which the 32-bit bounds allow
  // for.
  d = std::clamp(d, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max()));
  return {.pos = std::int64_t(d)};
}

Result<bool> nameTaken(const db::Tx& tx, std::string_view name, std::string_view ownID) {
  bool taken = false;
  // The name must come squished, as only the case is folded here. On create ownID is empty.
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM categories WHERE name_key = ? AND id <> ?)", text::Lower(name), ownID)
          .Scan(taken));
  return taken;
}

Result<std::string> unusedColor(const db::Tx& tx, std::string_view ownID) {
  std::set<std::string, std::less<>> used;
  auto rows = TRY(tx.Query("SELECT DISTINCT color FROM categories WHERE id <> ?", ownID));
  while (TRY(rows.Next())) {
    std::string color;
    TRY(rows.Scan(color));
    used.insert(std::move(color));
  }
  // The category's own colour isn't among the used ones, so clearing a colour can give the same
  // one back.
  for (const auto& c : palette())
    if (!used.contains(c)) return c;
  return palette().front();
}

// On update c must come in as a copy of old, because members that weren't sent are left as they
// are. Nothing is written here; a wanted move is only noted in requestedPosition for the caller.
Status apply(const db::Tx& tx, const input& in, category& c, const std::optional<category>& old) {
  const bool creating = !old;
  // A create looks at the name even when it is absent, so that the blank name is reported.
  if (in.name.Set || creating) {
    auto v = str(in.name);
    c.name = v.ok ? text::Squish(v.text) : "";
  }
  if (in.color.Set) {
    auto v = str(in.color);
    // "?" stands for a value of the wrong type. It is no palette key and so gets the palette
    // error, while an empty text would be taken as a wish for a free colour.
    c.color = v.ok ? text::Lower(trimmed(v.text)) : "?";
  }
  if (in.icon.Set) {
    auto v = str(in.icon);
    std::string icon = v.ok ? trimmed(v.text) : "?";
    if (icon.empty())
      c.icon.reset();
    else
      c.icon = std::move(icon);
  }
  // With a blank name the save fails anyway, so the lookup is spared; the colour then stays empty
  // and adds no problem of its own.
  if (c.color.empty() && !c.name.empty()) c.color = TRY(unusedColor(tx, c.id));

  valid::Errors errs;
  // A chain, so the name gets one problem at most. The query for duplicates comes last and is left
  // out when an update keeps the name; old is read only when there is one.
  if (c.name.empty())
    errs.Add("name", "can't be blank");
  else if (RuneCount(c.name) > kMaxName)
    errs.Add("name", "is too long (maximum is 50 characters)");
  else if ((creating || c.name != old->name) && TRY(nameTaken(tx, c.name, c.id)))
    errs.Add("name", "already exists");
  if (!c.color.empty() && !inPalette(c.color)) errs.Add("color", "isn't one of the palette colours");
  // An icon equal to the stored one passes without a look at the picker's list, whereas a colour
  // is checked even if unchanged.
  if (c.icon && (creating || c.icon != old->icon) && !vocab::IsIcon(*c.icon))
    errs.Add("icon", "isn't one of the picker icons");
  // Null or blank text asks for no move, and neither does the stored position, so updated_at isn't
  // touched for them.
  if (in.position.Set && !in.position.Null) {
    auto p = position(in.position.Value);
    if (!p.problem.empty())
      errs.Add("position", p.problem);
    else if (p.pos && (creating || *p.pos != old->position))
      c.requestedPosition = p.pos;
  }
  return errs.Err();
}

velmo::Error constraintProblem(const velmo::Error& err) {
  // nameTaken is asked before the write, so this handles a duplicate that only the table's
  // constraint finds.
  if (!db::IsUnique(err, "categories.name_key")) return err;
  valid::Errors errs;
  errs.Add("name", "already exists");
  return errs.Err().error();
}

Result<category> loadOne(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM categories WHERE id = ?", kColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  category c;
  TRY(scan(rows, c));
  return c;
}

// Writes -------------------------------------------------------------------------

Result<std::string> create(const db::Tx& tx, const input& in) {
  category c;
  // The id is made only after the checks, so c.id is still empty in them and no row is left out as
  // the category's own.
  TRY(apply(tx, in, c, std::nullopt));
  // A new category goes last; in an empty table coalesce makes that position 1.
  TRY(tx.QueryRow("SELECT coalesce(max(position), 0) + 1 FROM categories").Scan(c.position));
  c.id = tx.NewID();
  auto st = tx.Exec("INSERT INTO categories (id, name, name_key, color, icon, position, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    c.id, c.name, text::Lower(c.name), c.color, c.icon, c.position, tx.Now(), tx.Now());
  if (!st) return Fail(constraintProblem(st.error()));
  // The move comes after the insert because it works on a row already in the table: a fourth
  // category asked for at 1 is stored at 4 first and then moved.
  if (c.requestedPosition) TRY(listing::MoveTo(tx, "categories", c.id, int(*c.requestedPosition)));
  return c.id;
}

Status update(const db::Tx& tx, const std::string& id, const input& in) {
  const category old = TRY(loadOne(tx, id));
  category c = old;
  TRY(apply(tx, in, c, old));
  // Values equal to the stored ones cause no write, which keeps updated_at as it was. The position
  // isn't compared here, as the move below deals with it.
  if (c.name != old.name || c.color != old.color || c.icon != old.icon) {
    auto st = tx.Exec("UPDATE categories SET name = ?, name_key = ?, color = ?, icon = ?, updated_at = ? WHERE id = ?",
                      c.name, text::Lower(c.name), c.color, c.icon, tx.Now(), id);
    if (!st) return Fail(constraintProblem(st.error()));
  }
  if (c.requestedPosition) TRY(listing::MoveTo(tx, "categories", id, int(*c.requestedPosition)));
  return {};
}

Status Store::Delete(const db::Tx& tx, const std::string& id, bool ifUnused) const {
  // Loaded only for the 404 of an unknown id; without it the delete would match no row and still
  // be recorded for sync.
  TRY(loadOne(tx, id));
  // With no InUse hook set, ifUnused has no effect and the category is deleted.
  if (ifUnused && Hooks.InUse && TRY(Hooks.InUse(tx, id)))
    return Fail(api::Error{.Status = 409, .Code = "in_use", .Message = "This category is used by notes."});
  // The hooks run while the row still exists, so that they can clear what refers to it first; an
  // error from them stops the delete.
  TRY(Hooks.Deleting.Run(tx, id));
  TRY(tx.Exec("DELETE FROM categories WHERE id = ?", id));
  return sync::Record(tx, "category", {std::string_view(id)});
}

}  // namespace velmo::categories
