// The save road of documents: decoding a change, the shape check, the plan
// inside the writer's transaction, and the insert and update that write it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "api/errors.hpp"
#include "documents/internal.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::documents {

// The shape of a ULID in lower case: 26 characters of base 32 without i, l, o and u. They could
// hold 130 bits, so the first stops at 7 to stay within 128. Capitals are refused, not folded.
bool wellFormedID(std::string_view s) {
  if (s.size() != 26 || s[0] < '0' || s[0] > '7') return false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool letter = c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u';
    if (!digit && !letter) return false;
  }
  return true;
}

// Gives the text of a JSON value and whether it reads as text. Absent and null read as empty text,
// and a number keeps its digits as sent, so 5 gives "5". Callers that must refuse numbers have to
// check for themselves, as decodeInput does for dates.
std::pair<std::string, bool> str(const api::Opt<api::RawJSON>& v) {
  if (!v.Set || v.Null) return {"", true};
  std::string s;
  if (api::json::Unmarshal(v.Value.text, s)) return {s, true};
  api::json::Reader r(v.Value.text);
  if (r.Peek() == api::json::Kind::Number) {
    std::string_view num;
    if (r.NumberText(num)) return {std::string(num), true};
  }
  return {"", false};
}

// Null, absent and blank all mean "no id" and succeed. The id is checked as sent, untrimmed, so
// one with blanks around it fails.
std::pair<std::optional<std::string>, bool> optionalID(const api::Opt<api::RawJSON>& v) {
  auto [s, ok] = str(v);
  if (!ok) return {std::nullopt, false};
  if (text::TrimSpace(s).empty()) return {std::nullopt, true};
  if (wellFormedID(s)) return {s, true};
  return {std::nullopt, false};
}

bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Checking the digits first means std::stoi below can't throw or accept a sign.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
      d = std::stoi(std::string(s.substr(8, 2)));
  // The calendar type accepts year 0, so it is refused here; ok() then catches days such as
  // 2023-02-29.
  if (y < 1) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)), std::chrono::day(unsigned(d))};
  return ymd.ok();
}

// Takes off at most one extension, ignoring ASCII case, so "x.webp.png" becomes "x.webp". Other
// endings, such as ".gif", stay part of the name.
std::string_view stripExtension(std::string_view name) {
  for (std::string_view ext : {".pdf", ".png", ".jpg", ".jpeg", ".webp"}) {
    if (name.size() < ext.size()) continue;
    auto tail = name.substr(name.size() - ext.size());
    if (text::LowerASCII(tail) == ext) return name.substr(0, name.size() - ext.size());
  }
  return name;
}

std::string NameFromFilename(std::string_view filename) {
  std::string name = text::Squish(stripExtension(filename));
  // The cut can fall right after a blank, so the name is trimmed again: 199 letters, a blank and
  // more text end up as the 199 letters.
  name = std::string(text::TrimSpace(text::CapRunes(name, 200)));
  if (name.empty()) return "Untitled";
  return name;
}

std::string sentence(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); i++) out += items[i] + ", ";
  return out + "and " + items.back();
}

namespace {

// Keeps apart the cases plan needs: a list not sent leaves the links alone, null or an empty array
// is set with no ids and so unlinks, and anything but an array is flagged for badFields to report.
sentIDs decodeList(const api::Opt<api::RawJSON>& m) {
  sentIDs out;
  if (!m.Set) return out;
  out.set = true;
  if (m.Null) return out;
  std::vector<api::RawJSON> entries;
  if (!api::json::Unmarshal(m.Value.text, entries)) {
    out.notArray = true;
    return out;
  }
  for (const auto& e : entries) {
    if (e.text == "null") continue;
    auto [s, ok] = str(api::Some(e));
    // An entry that doesn't read as text becomes "?", which is no well-formed id, so parseIDs
    // refuses the list instead of the entry being lost silently.
    if (!ok) s = "?";
    if (text::TrimSpace(s).empty()) continue;
    out.ids.push_back(s);
  }
  return out;
}

// The document's current links of one kind: target -> hidden.
Result<std::map<std::string, bool>> currentLinks(const db::Tx& tx, const std::string& doc, const kind& k) {
  // A link row fills the column of its own kind only, so the NOT NULL test picks out this kind's
  // links. Column names can't be bound as arguments, hence the formatting.
  auto rows = TRY(tx.Query(
      fmt::format("SELECT {}, target_hidden FROM document_links WHERE document_id = ? AND {} IS NOT NULL", k.column,
                  k.column),
      doc));
  std::map<std::string, bool> out;
  while (TRY(rows.Next())) {
    std::string t;
    bool hidden = false;
    TRY(rows.Scan(t, hidden));
    out[t] = hidden;
  }
  return out;
}

// Turns a broken UNIQUE rule into an error on the link's field that the user can read; other
// errors pass through unchanged.
Error linkConstraintProblem(const Error& err, const kind& k) {
  if (auto c = db::Constraint(err); c && c->kind == "UNIQUE") {
    valid::Errors errs;
    errs.Add(std::string(k.field), "is already linked to this document");
    return errs.Err().error();
  }
  return err;
}

// Returns whether the date was written, which update needs to decide on updated_at. A bad date is
// skipped here because plan has already refused it.
Result<bool> setDate(const Store& s, const db::Tx& tx, const document& d, const input& in) {
  if (!in.datedSet || in.datedBad) return false;
  if (in.datedOn) {
    // The same date still gets written when it wasn't set by hand before, since dated_on_set has
    // to change.
    if (d.datedOnSet && d.datedOn == in.datedOn) return false;
    TRY(tx.Exec("UPDATE documents SET dated_on = ?, dated_on_set = 1 WHERE id = ?", *in.datedOn, d.id));
    return true;
  }
  if (!d.datedOnSet) return false;
  TRY(tx.Exec("UPDATE documents SET dated_on = NULL, dated_on_set = 0 WHERE id = ?", d.id));
  // Runs after the hand-set date and its flag are cleared, so the date is worked out anew from a
  // row that has none.
  TRY(refreshDate(s, tx, d.id));
  return true;
}

}  // namespace

// Decodes without failing: a bad folder, date or list is only flagged, and badFields and plan
// report it later. A name that doesn't read as text is treated as not sent.
input decodeInput(const jsonInput& j) {
  input in;
  if (j.name.Set) {
    auto [s, ok] = str(j.name);
    if (ok) {
      in.nameSet = true;
      in.name = s;
    }
  }
  if (j.folder_id.Set) {
    in.folderSet = true;
    auto [id, ok] = optionalID(j.folder_id);
    in.folderID = id;
    in.folderBad = !ok;
  }
  if (j.dated_on.Set) {
    in.datedSet = true;
    auto [s, ok] = str(j.dated_on);
    // str also accepts numbers, so the raw JSON must start with a quote; a bare 5 is a bad date.
    bool isString = j.dated_on.Null || (!j.dated_on.Value.text.empty() && j.dated_on.Value.text[0] == '"');
    if (!ok || !isString) {
      in.datedBad = true;
    } else {
      std::string t(text::TrimSpace(s));
      if (t.empty()) in.datedOn.reset();
      else if (isDate(t)) in.datedOn = t;
      else in.datedBad = true;
    }
  }
  // The order must match linkKinds, because plan and badFields use the same index into both.
  const api::Opt<api::RawJSON>* lists[] = {&j.note_ids, &j.project_ids, &j.task_ids, &j.person_ids};
  for (std::size_t i = 0; i < 4; i++) in.lists[i] = decodeList(*lists[i]);
  return in;
}

// A name counts only when it was sent and reads as a name.
bool changesAnything(const jsonInput& j) {
  return (j.name.Set && str(j.name).second) || j.folder_id.Set || j.dated_on.Set || j.note_ids.Set ||
         j.project_ids.Set || j.task_ids.Set || j.person_ids.Set;
}

// Reports wrongly shaped fields together in one sentence. A bad folder_id and a bad note_ids give
// "Folder and Note ids must be an id and an array of ids."
Status badFields(const input& in) {
  std::vector<std::string> fields, problems;
  std::map<std::string, std::vector<std::string>> details;
  auto add = [&](std::string field, std::string problem) {
    fields.push_back(valid::Humanize(field));
    // Cuts the leading "must be ", which the sentence states once for all fields, so each problem
    // passed in has to begin with it. Repeated problems are listed once, while details keeps the
    // full wording per field.
    std::string bare = problem.substr(std::string_view("must be ").size());
    if (std::find(problems.begin(), problems.end(), bare) == problems.end()) problems.push_back(bare);
    details[field].push_back(problem);
  };
  if (in.folderBad) add("folder_id", "must be an id");
  for (std::size_t i = 0; i < 4; i++)
    if (in.lists[i].notArray) add(std::string(linkKinds[i].field), "must be an array of ids");
  if (fields.empty()) return {};
  std::string message = sentence(fields) + " must be " + sentence(problems) + ".";
  valid::Error e{message, std::move(details)};
  return Fail(velmo::Error::WithDetail("validation failed: " + message, std::move(e)));
}

// One malformed id fails the whole list. Duplicates are dropped at their later places and the
// order is kept, so B, A, B gives B, A.
std::pair<std::vector<std::string>, bool> parseIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!wellFormedID(id)) return {{}, false};
    if (seen.insert(id).second) out.push_back(id);
  }
  return {out, true};
}

// Works out what a save would write, without writing. A null existing means a create. Apart from
// shape and query errors, problems are gathered over all fields and returned together at the end.
Result<planned> plan(const db::Tx& tx, const input& in, const document* existing, std::string_view filename,
                     std::string_view fileProblem) {
  // Shape errors end the plan before the other checks, so they don't mix with the errors gathered
  // below.
  TRY(badFields(in));
  planned p;
  // Fields that weren't sent keep their current values, which lets update write the name and
  // folder unconditionally.
  if (existing) {
    p.name = existing->name;
    p.folderID = existing->folderID;
  }
  valid::Errors errs;
  // A create checks the name even when none was sent, and a blank one falls back to the file's
  // name. On an update a blank name is an error.
  if (in.nameSet || !existing) {
    p.name = text::Squish(in.name);
    if (!existing && p.name.empty() && !filename.empty()) p.name = NameFromFilename(filename);
    if (p.name.empty()) errs.Add("name", "can't be blank");
    else if (runes(p.name) > 200) errs.Add("name", "is too long (maximum is 200 characters)");
  }
  if (in.datedBad) errs.Add("dated_on", "isn't a date");
  if (!fileProblem.empty()) errs.Add("file", std::string(fileProblem));
  if (in.folderSet) {
    p.folderID = in.folderID;
    // Only a move to another folder looks the folder up; sending the current one again passes
    // without a query.
    if (in.folderID && (!existing || existing->folderID != in.folderID)) {
      if (!TRY(FolderExists(tx, *in.folderID))) errs.Add("folder_id", "doesn't exist");
    }
  }
  for (std::size_t i = 0; i < 4; i++) {
    const sentIDs& l = in.lists[i];
    if (!l.set) continue;
    const kind& k = linkKinds[i];
    auto [ids, ok] = parseIDs(l.ids);
    if (!ok) {
      errs.Add(std::string(k.field), "must be ids");
      continue;
    }
    auto live = TRY(k.live(tx, ids));
    std::set<std::string> liveSet(live.begin(), live.end());
    // A set, so that the message lists the missing ids sorted, whatever order they were sent in.
    std::set<std::string> missing;
    for (const auto& id : ids)
      if (!liveSet.contains(id)) missing.insert(id);
    if (!missing.empty()) {
      std::string joined;
      for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
      errs.Add(std::string(k.field), "include ones that don't exist: " + joined);
      continue;
    }
    change c{&k, {}, {}};
    if (!existing) {
      c.added = ids;
    } else {
      auto current = TRY(currentLinks(tx, existing->id, k));
      std::set<std::string> sent(ids.begin(), ids.end());
      for (const auto& id : ids)
        if (!current.contains(id)) c.added.push_back(id);
      // Hidden links aren't removed just because the list lacks them, so they can come back with
      // their target. With A visible and B hidden, sending only C adds C, removes A and leaves B.
      for (const auto& [t, hidden] : current)
        if (!hidden && !sent.contains(t)) c.removed.push_back(t);
    }
    p.changes.push_back(std::move(c));
  }
  // Past this point the planned changes hold only ids that are well formed and live.
  TRY(errs.Err());
  return p;
}

// Writes the planned changes and returns whether there were any. An error leaves earlier rows
// written, so the caller's transaction has to be rolled back.
Result<bool> applyLinks(const db::Tx& tx, const std::string& doc, const std::vector<change>& changes,
                        const Hooks* hooks) {
  bool changed = false;
  for (const auto& c : changes) {
    for (const auto& target : c.added) {
      std::string id = tx.NewID();
      auto st = tx.Exec(fmt::format("INSERT INTO document_links (id, document_id, {}, created_at) VALUES (?, ?, ?, ?)",
                                    c.k->column),
                        id, doc, target, tx.Now());
      if (!st) return Fail(linkConstraintProblem(st.error(), *c.k));
      TRY(personLinked(tx, hooks, doc, c.k->column, target, id));
    }
    if (!c.removed.empty()) {
      // The document's id must come first, since its mark stands before those of the IN list.
      std::vector<db::Arg> args{doc};
      for (const auto& r : c.removed) args.emplace_back(r);
      TRY(tx.ExecArgs(fmt::format("DELETE FROM document_links WHERE document_id = ? AND {} IN ({})", c.k->column,
                                  db::Marks(c.removed.size())),
                      args));
    }
    if (!c.added.empty() || !c.removed.empty()) {
      changed = true;
      if (c.k->column == "task_id") {
        // Tasks that lost the link are touched as well as those that gained it.
        std::vector<std::string> touched = c.added;
        touched.insert(touched.end(), c.removed.begin(), c.removed.end());
        TRY(tasks::Touch(tx, touched));
      }
    }
  }
  return changed;
}

// Writes the row first because the search entry, jobs and links refer to its id. The Created hook
// runs last and so finds them in place; quiet skips that hook, but applyLinks still gets the
// hooks. An empty id is replaced by a new one.
Result<std::string> insert(const Store& s, const db::Tx& tx, const std::vector<change>& changes, std::string id,
                           std::string_view kind, const std::string& name, const std::optional<std::string>& folder,
                           const std::optional<std::string>& email, const std::string& upload, bool quiet,
                           const std::optional<deposit>& dep) {
  if (id.empty()) id = tx.NewID();
  std::optional<std::int64_t> depAt;
  std::optional<std::string> depSource;
  if (dep) {
    depAt = dep->at;
    // An empty source is stored as NULL.
    if (!dep->source.empty()) depSource = dep->source;
  }
  TRY(tx.Exec("INSERT INTO documents (id, kind, name, sort_key, folder_id, email_id, upload_id, created_at, updated_at, "
              "deposited_at, deposit_source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              id, kind, name, text::Fold(name), folder, email, upload, tx.Now(), tx.Now(), depAt, depSource));
  TRY(refreshSearch(tx, id));
  // PDFs get a thumbnail job and text extraction, images only the extraction. Other kinds, such as
  // email, queue neither here.
  if (kind == "pdf") {
    TRY(enqueueThumbnail(s, tx, id));
    TRY(enqueueExtract(s, tx, id, kind));
  } else if (kind == "image") {
    TRY(s.Uploads->Private(tx, upload));
    TRY(enqueueExtract(s, tx, id, kind));
  }
  TRY(applyLinks(tx, id, changes, &s.Hooks));
  if (!quiet) TRY(s.Hooks.Created.Run(tx, id));
  return id;
}

Status update(const Store& s, const db::Tx& tx, const std::string& id, const input& in) {
  auto d = TRY(liveDocument(tx, id));
  auto p = TRY(plan(tx, in, &d, "", ""));
  bool folderChanged = p.folderID != d.folderID;
  // An attachment has to share its email's folder, so moving it alone is refused before anything
  // is written.
  if (folderChanged && d.emailID) {
    valid::Errors errs;
    errs.Add("folder_id", "can't change: an email's attachment stays with its email, so move the email instead");
    return errs.Err();
  }
  // Links and date are written before the row itself. Each result gets its own variable because
  // both steps must run, which an || between the calls would prevent.
  bool linksChanged = TRY(applyLinks(tx, id, p.changes, &s.Hooks));
  bool dateChanged = TRY(setDate(s, tx, d, in));
  bool nameChanged = p.name != d.name;
  // A save that changes nothing leaves updated_at alone. A change to links or date alone still
  // goes on, to move updated_at.
  if (!linksChanged && !nameChanged && !folderChanged && !dateChanged) return {};
  TRY(tx.Exec("UPDATE documents SET name = ?, sort_key = ?, folder_id = ?, updated_at = ? WHERE id = ?", p.name,
              text::Fold(p.name), p.folderID, tx.Now(), id));
  // Moving an email carries its attachments along in the same transaction.
  if (folderChanged && d.kind == "email")
    TRY(tx.Exec("UPDATE documents SET folder_id = ?, updated_at = ? WHERE email_id = ?", p.folderID, tx.Now(), id));
  if (nameChanged) TRY(refreshSearch(tx, id));
  return {};
}

// Claims the upload before the document that refers to it is written. The type isn't checked
// further here: whatever isn't application/pdf is filed as an image.
Result<std::string> createFromUpload(const Store& s, const db::Tx& tx, const std::optional<std::string>& folder,
                                     const std::vector<change>& changes, const uploads::Upload& u) {
  TRY(s.Uploads->Use(tx, u.ID));
  std::string_view kind = u.ContentType == "application/pdf" ? "pdf" : "image";
  return insert(s, tx, changes, tx.NewID(), kind, NameFromFilename(u.Filename), folder, std::nullopt, u.ID, false,
                std::nullopt);
}

}  // namespace velmo::documents
