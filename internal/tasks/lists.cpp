// Task lists: reading, planning, creation and update.
#include <fmt/format.h>

#include "api/models/tasks.gen.hpp"
#include "sync/sync.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"
#include "undo/undo.hpp"
#include "vocab/vocab.hpp"

namespace velmo::tasks {

namespace {

// Holds one row of task_lists in memory. planList edits it in place before anything is written, so
// a failed check leaves the table as it was.
struct TaskListRow {
  std::string id, name, color;
  OptText icon;
  std::int64_t position = 0;
  OptMs deletedAt;
  std::int64_t created = 0, updated = 0;
};
// The order here must match the argument order in scanList, since columns are read by position and
// not by name. Both queries that use this list go through scanList.
constexpr std::string_view kListColumns = "id, name, color, icon, position, deleted_at, created_at, updated_at";

Status scanList(const db::Rows& r, TaskListRow& l) {
  return r.Scan(l.id, l.name, l.color, l.icon, l.position, l.deletedAt, l.created, l.updated);
}

const std::vector<std::string>& palette() {
  static const std::vector<std::string> p = vocab::ColorKeys();
  return p;
}


// A soft-deleted list fails with NotFound just like an id that was never stored, so callers can't
// tell the two apart.
Result<TaskListRow> liveList(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM task_lists WHERE id = ? AND deleted_at IS NULL", kListColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  TaskListRow l;
  TRY(scanList(rows, l));
  return l;
}

// Walks the palette in its own order and returns the first colour that no other live list has. The
// list named by skip doesn't count, so its own colour stays available to it. When every colour is
// taken, the first palette entry is used again.
Result<std::string> unusedListColor(const db::Tx& tx, std::string_view skip) {
  auto used = TRY(db::SelectIDs(tx, "SELECT DISTINCT color FROM task_lists WHERE deleted_at IS NULL AND id <> ?",
                            std::vector<db::Arg>{db::Arg(skip)}));
  for (const auto& c : palette())
    if (std::find(used.begin(), used.end(), c) == used.end()) return c;
  return palette().front();
}

// Applies the input to l and checks the result, writing nothing to the database. Without a stored
// row it plans a creation, where name and colour are handled even if the input leaves them out.
// The returned position is set only when the list really has to move.
Result<std::optional<std::int64_t>> planList(const db::Tx& tx, const ListInput& in, TaskListRow& l,
                                             const std::optional<TaskListRow>& stored) {
  valid::Errors errs;
  bool creating = !stored;
  if (in.name.Set || creating) {
    auto [v, ok] = str(in.name);
    // A null name, or one that is neither text nor number, becomes empty here and is reported
    // below as blank.
    l.name = ok ? text::Squish(v) : "";
  }
  if (in.color.Set) {
    auto [v, ok] = str(in.color);
    // The "?" keeps an unusable value non-empty, so it goes to the palette check instead of
    // passing for a request to pick a colour. The icon below uses the same device, as an empty
    // icon means removing it.
    l.color = text::LowerASCII(text::TrimSpace(ok ? v : "?"));
  } else if (creating) {
    l.color.clear();
  }
  if (in.icon.Set) {
    auto [v, ok] = str(in.icon);
    std::string icon(text::TrimSpace(ok ? v : "?"));
    if (icon.empty())
      l.icon.reset();
    else
      l.icon = icon;
  }
  // A null or blank colour ends up here and is replaced by a free one. With a blank name the plan
  // fails anyway, so the query is spared.
  if (l.color.empty() && !l.name.empty()) l.color = TRY(unusedListColor(tx, l.id));
  if (!l.name.empty()) {
    // The limit counts characters and not bytes, so accented names get the same room as plain
    // ones. The uniqueness query runs only for a name that fits and has changed.
    if (RuneCount(l.name) > 100)
      errs.Add("name", "is too long (maximum is 100 characters)");
    else if ((creating || l.name != stored->name) && TRY(listNameTaken(tx, l.name, l.id)))
      errs.Add("name", "is already used by another list");
  } else {
    errs.Add("name", "can't be blank");
  }
  if (!l.color.empty() && std::find(palette().begin(), palette().end(), l.color) == palette().end())
    errs.Add("color", "isn't one of the palette colours");
  // An icon equal to the stored one is not checked again, so a list can still be edited if its
  // icon has left the vocabulary.
  if (l.icon && (creating || !stored->icon || *stored->icon != *l.icon) && !vocab::IsIcon(*l.icon))
    errs.Add("icon", "isn't one of the picker icons");
  std::optional<std::int64_t> requested;
  if (in.position.Set && !in.position.Null) {
    // Asking for the position the list already has yields no request, which saves the renumbering.
    auto rq = position(in.position.Value);
    if (!rq.problem.empty())
      errs.Add("position", rq.problem);
    else if (rq.pos && (creating || *rq.pos != stored->position))
      requested = rq.pos;
  }
  // Errors are raised only after all four fields were looked at, so the caller gets every problem
  // in one answer.
  TRY(errs.Err());
  return requested;
}

// renumber reads exactly these two columns in this order. The id breaks ties between equal
// positions, which keeps the order stable.
constexpr std::string_view kListOrder =
    "SELECT id, position FROM task_lists WHERE deleted_at IS NULL ORDER BY position, id";

}  // namespace

Result<std::string> createList(const db::Tx& tx, const ListInput& in) {
  TaskListRow l;
  auto requested = TRY(planList(tx, in, l, std::nullopt));
  std::int64_t pos = 0;
  // The new list first goes to the end: with positions up to 3 it gets 4, and with no live lists
  // it gets 1.
  TRY(tx.QueryRow("SELECT coalesce(max(position), 0) + 1 FROM task_lists WHERE deleted_at IS NULL").Scan(pos));
  std::string id = tx.NewID();
  auto st = tx.QueryRow("INSERT INTO task_lists (id, name, name_key, sort_key, color, icon, position, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                        id, l.name, nameKey(l.name), text::Fold(l.name), l.color, l.icon, pos, tx.Now(), tx.Now())
                .Scan(id);
  if (!st) return Fail(listConstraintProblem(st.error()));
  // The row must exist before this step, because renumber moves it with an UPDATE. For a new list
  // at 4 with position 1 requested, the others shift to 2, 3 and 4.
  if (requested) TRY(renumber(tx, "task_lists", kListOrder, {}, *requested, id));
  return id;
}

Status updateList(const db::Tx& tx, const std::string& id, const ListInput& in) {
  auto stored = TRY(liveList(tx, id));
  // Planning starts from a copy of the stored row, so fields absent from the input keep their
  // values and the comparison below finds real changes only.
  TaskListRow l = stored;
  auto requested = TRY(planList(tx, in, l, stored));
  // An update that changes nothing leaves updated_at alone. A move by itself skips this statement
  // too, and renumber then sets the time on the rows it shifts.
  if (l.name != stored.name || l.color != stored.color || l.icon != stored.icon) {
    auto st = tx.Exec("UPDATE task_lists SET name = ?, name_key = ?, sort_key = ?, color = ?, icon = ?, updated_at = ? "
                      "WHERE id = ?",
                      l.name, nameKey(l.name), text::Fold(l.name), l.color, l.icon, tx.Now(), id);
    if (!st) return Fail(listConstraintProblem(st.error()));
  }
  if (requested) TRY(renumber(tx, "task_lists", kListOrder, {}, *requested, id));
  return {};
}

Result<ListInput> decodeList(http::Request& r) {
  ListInput in;
  TRY(api::Decode(r, "task_list", in));
  if (!in.name.Set && !in.color.Set && !in.icon.Set && !in.position.Set)
    return Fail(api::ParamError("task_list", "is missing or invalid"));
  return in;
}

// Names are compared through this key, so "Home" and "home" collide. Stored name_key values come
// from it as well, so changing it would need the existing rows to be rewritten.
std::string nameKey(std::string_view name) { return text::Lower(name); }

// Tries " (2)", " (3)" and so on until a name is free; the bare name itself is never tried. The
// base is cut so the whole fits in 100 characters: " (2)" takes 4, leaving 96. Spaces left at the
// cut are dropped before the suffix is added.
Result<std::string> freeListName(const db::Tx& tx, std::string_view name) {
  std::string candidate;
  for (int n = 2;; ++n) {
    std::string suffix = fmt::format(" ({})", n);
    std::string base(FirstRunes(name, 100 - suffix.size()));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    candidate = base + suffix;
    if (!TRY(listNameTaken(tx, candidate, ""))) return candidate;
  }
}

// The result follows the order of ids, whatever order the database returns. Unknown ids are
// skipped and a repeated id appears twice. Deleted lists are included, since the query doesn't
// filter on deleted_at.
Result<std::vector<api::TaskList>> listsJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::TaskList> out;
  if (ids.empty()) return out;
  std::map<std::string, TaskListRow> byID;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM task_lists WHERE id IN ({})", kListColumns, db::Marks(ids.size())),
                               db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    TaskListRow l;
    TRY(scanList(rows, l));
    byID.emplace(l.id, std::move(l));
  }
  for (const auto& id : ids) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    const TaskListRow& l = it->second;
    out.push_back(api::TaskList{.color = l.color,
                                .created_at = api::Time(db::Time(l.created)),
                                .icon = l.icon,
                                .id = l.id,
                                .name = l.name,
                                .position = l.position,
                                .updated_at = api::Time(db::Time(l.updated))});
  }
  return out;
}

// Only live lists count, and skip leaves out the list being edited so it doesn't collide with
// itself.
Result<bool> listNameTaken(const db::Tx& tx, std::string_view name, std::string_view skip) {
  bool taken = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM task_lists WHERE name_key = ? AND deleted_at IS NULL AND id <> ?)",
                  nameKey(name), skip)
          .Scan(taken));
  return taken;
}

// Gives a uniqueness failure from the database the same field error that planList reports, in case
// the write collides despite the earlier check. Other errors pass through unchanged.
velmo::Error listConstraintProblem(const velmo::Error& err) {
  if (db::IsUnique(err, "task_lists.name_key")) {
    valid::Errors errs;
    errs.Add("name", "is already used by another list");
    return errs.Err().error();
  }
  return err;
}

Result<std::optional<std::string>> ListNamed(const db::Tx& tx, std::string_view name) {
  auto ids = TRY(db::SelectIDs(tx, "SELECT id FROM task_lists WHERE name_key = ? AND deleted_at IS NULL",
                           std::vector<db::Arg>{db::Arg(nameKey(name))}));
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(ids.front());
}

// Deleted lists count as existing here, unlike in liveList.
Result<bool> ListExists(const db::Tx& tx, std::string_view id) {
  bool b = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM task_lists WHERE id = ?)", id).Scan(b));
  return b;
}

Result<api::TaskList> liveListJSON(const db::Tx& tx, const std::string& id) {
  // Called only for its failure: taking front() below needs at least one element, and a missing
  // list would give an empty vector.
  TRY(liveList(tx, id));
  return TRY(listsJSON(tx, {id})).front();
}

}  // namespace velmo::tasks
