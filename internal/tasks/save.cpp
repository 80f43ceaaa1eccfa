// The save road: checking an input, planning it against the stored task,
// and applying the planned change with everything that hangs on it.
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "sync/sync.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"

namespace velmo::tasks {

namespace {


// The first character that isn't JSON whitespace settles it, since a JSON value that opens with a
// quote is a string. Blank text counts as no string.
bool isJSONString(const api::RawJSON& raw) {
  for (char c : raw.text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '"';
  }
  return false;
}

// Two words give "a and b"; three give "a, b, and c".
std::string sentence(const std::vector<std::string>& words) {
  if (words.size() == 1) return words[0];
  if (words.size() == 2) return words[0] + " and " + words[1];
  std::string s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) s += i + 1 == words.size() ? ", and " : ", ";
    s += words[i];
  }
  return s;
}

// Reads an id member: the id, none, and whether it was an id (or none).
std::pair<OptText, bool> homeID(const api::Opt<api::RawJSON>& m) {
  // Unset, null and empty all mean no id and count as read. False is kept for a value that was
  // sent but isn't an id, so the caller can tell clearing from a mistake.
  if (!m.Set || m.Null || m.Value.empty()) return {std::nullopt, true};
  auto r = api::ID(m.Value);
  if (r.cleared) return {std::nullopt, true};
  if (!r.ok) return {std::nullopt, false};
  return {r.id, true};
}

// A date member: the date (none for empty), and whether it read.
std::pair<OptText, bool> parseDate(std::string_view raw) {
  // Squished first, so that a date of blanks clears the member just as an empty one does.
  std::string s = text::Squish(raw);
  if (s.empty()) return {std::nullopt, true};
  if (!parseYMD(s)) return {std::nullopt, false};
  return {s, true};
}

// Trims the ids and drops blanks and repeats, keeping the order of first appearance: [" a", "",
// "a", "b"] gives a, b. It appends, and knows repeats only within one call, so out must be empty
// on entry. Unset and null both leave it empty; the caller tells them apart by Set.
Status stringList(const api::Opt<api::RawJSON>& m, std::string_view name, std::vector<std::string>& out) {
  if (!m.Set || m.Null) return {};
  std::vector<std::string> list;
  if (!api::json::Unmarshal(m.Value.text, list)) return Fail(api::ParamError(name, "must be an array of ids"));
  std::set<std::string> seen;
  for (auto& v : list) {
    std::string t(text::TrimSpace(v));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return {};
}

bool sameSlot(const OptText& a, const OptText& b) { return a == b; }

// The lowest and highest position among the open tasks of a home, leaving out the task id itself.
// Both are none when the home has no other open task, so testing one of them is enough.
Result<std::pair<OptMs, OptMs>> homeRange(const db::Tx& tx, const std::string& id, const std::array<OptText, 2>& homes) {
  auto [cond, arg] = homeCondition(homes);
  std::vector<db::Arg> args;
  // The home's argument, if its condition has one, goes first because its placeholder stands
  // before the one for the id.
  if (arg) args.emplace_back(*arg);
  args.emplace_back(id);
  // Two ordered single-row reads walk the position index from either end;
  // min and max in one query would read every task of the home.
  auto end = [&](std::string_view order) -> Result<OptMs> {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT position FROM tasks WHERE {} AND tasks.deleted_at IS NULL AND "
                                             "status = 'open' AND id <> ? ORDER BY position {} LIMIT 1",
                                             cond, order),
                                 args));
    OptMs v;
    if (TRY(rows.Next())) TRY(rows.Scan(v));
    return v;
  };
  OptMs lo = TRY(end("ASC")), hi = TRY(end("DESC"));
  return std::pair{lo, hi};
}

// The field names are those of kHomeFields. An unknown one answers false, so a new kind of home is
// refused until it gets a branch here.
Result<bool> homeLive(const db::Tx& tx, std::string_view field, const std::string& id) {
  if (field == "task_list_id") {
    bool b = false;
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM task_lists WHERE id = ? AND deleted_at IS NULL)", id).Scan(b));
    return b;
  }
  if (field == "project_id") return !TRY(projects::LiveIDs(tx, {id})).empty();
  return false;
}

// Turns "before that task" into a place counted from 1 among the home's open tasks, the moving
// task left out. With open tasks A, B and C in the home, moving C before B searches A, B and asks
// for place 2. It reads c.t.homes, so the homes must be planned first.
Status placeBefore(const db::Tx& tx, Change& c, const Input& in, valid::Errors& errs) {
  // The two are refused together even when one is null, as being sent is what counts.
  if (in.position.Set) {
    errs.Add("before_task_id", "can't be sent with position");
    return {};
  }
  auto [before, ok] = homeID(in.before_task_id);
  if (!ok) {
    errs.Add("before_task_id", "must be an id");
    return {};
  }
  auto [cond, arg] = homeCondition(c.t.homes);
  std::vector<db::Arg> args;
  if (arg) args.emplace_back(*arg);
  args.emplace_back(c.t.id);
  auto ids = TRY(db::SelectIDs(tx,
                           fmt::format("SELECT id FROM tasks WHERE {} AND {} AND status = 'open' AND id <> ? "
                                       "ORDER BY position, id",
                                       cond, kLive),
                           args));
  // Null or empty means before nothing, which is the end: one past the other open tasks.
  if (!before) {
    c.requested = std::int64_t(ids.size()) + 1;
    return {};
  }
  auto it = std::find(ids.begin(), ids.end(), *before);
  if (it == ids.end()) {
    errs.Add("before_task_id", "isn't an open task in its home");
    return {};
  }
  c.requested = std::int64_t(it - ids.begin()) + 1;
  return {};
}

}  // namespace

// A member sent as null counts as sent. A new member of Input has to be added here too, or a body
// holding just that member would count as empty.
bool Input::any() const {
  return title.Set || status.Set || start_on.Set || deadline_on.Set || expires_on.Set || task_list_id.Set ||
         project_id.Set || assignee_id.Set || position.Set || before_task_id.Set || description_html.Set ||
         document_ids.Set || document_uploads.Set || note_ids.Set;
}

// Reads the raw members into the lists and ids that plan and save work from. A member of the wrong
// shape ends the check at once, while bad ids are gathered first so that one answer names them
// all. It needs no transaction.
Status Input::check() {
  if (description_html.Set && !description_html.Null && !isJSONString(description_html.Value))
    return Fail(api::ParamError("description_html", "must be a string"));
  TRY(stringList(document_ids, "document_ids", documentIDs));
  TRY(stringList(document_uploads, "document_uploads", uploads));
  TRY(stringList(note_ids, "note_ids", noteIDs));
  std::vector<std::string> bad;
  // The order must be that of kHomeFields and of the home indexes, because one i serves the field
  // name, homeIDs and later the task's homes.
  const api::Opt<api::RawJSON>* homesIn[2] = {&task_list_id, &project_id};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!homesIn[i]->Set) continue;
    auto [id, ok] = homeID(*homesIn[i]);
    if (!ok) bad.emplace_back(kHomeFields[i]);
    homeIDs[i] = id;
  }
  if (assignee_id.Set) {
    auto [id, ok] = homeID(assignee_id);
    if (!ok) bad.emplace_back("assignee_id");
    assigneeID = id;
  }
  // Preparing the description can be slow for a large body, so it waits until the cheaper checks
  // have passed.
  if (bad.empty()) return prepare();
  api::Error e{.Status = 422, .Code = "validation_failed"};
  std::vector<std::string> names;
  for (const auto& b : bad) {
    // The message uses readable names and the details keep the field names: task_list_id and
    // assignee_id both bad give "Task list and Assignee must be an id."
    names.push_back(valid::Humanize(b));
    e.Details[b] = {"must be an id"};
  }
  e.Message = sentence(names) + " must be an id.";
  return Fail(e);
}

// A description that wasn't sent leaves the prepared one unset, which means keep what is stored. A
// null one is prepared from empty text, which clears it. No database is used, so this work can be
// done before a write transaction opens.
Status Input::prepare() {
  if (!description_html.Set) return {};
  std::string html;
  if (!description_html.Null) TRY(api::json::Unmarshal(description_html.Value.text, html));
  description = prepareDescription(html);
  return {};
}

// Keeps the planned start, against which later changes can be measured. For kSettle after it was
// first set, the plan follows the start; after that it stays put. It compares t with before and
// reads assigneeChanged, so dates and assignee must be planned already.
void Change::settleDates(std::int64_t now) {
  if (!before) {
    if (t.startOn) {
      t.plannedStartOn = t.startOn;
      t.plannedSetAt = now;
    }
  } else if (t.startOn != before->startOn) {
    // plannedSetAt isn't renewed when the plan follows, so the time runs from the first setting. A
    // start of 1 March moved to the 5th within kSettle moves the plan to the 5th; moved to the 7th
    // afterwards, the plan remains the 5th.
    if (before->plannedStartOn) {
      if (before->plannedSetAt && now - *before->plannedSetAt <= kSettle) {
        t.plannedStartOn = t.startOn;
        // With the start cleared inside that time there is no plan left, so its stamp goes too and
        // a later start begins a new one.
        if (!t.startOn) t.plannedSetAt.reset();
      }
    } else if (t.startOn) {
      t.plannedStartOn = t.startOn;
      t.plannedSetAt = now;
    }
  }
  // The stamp is tied to a change of assignee, so saving other fields leaves the time of
  // delegation alone.
  if (assigneeChanged) {
    if (t.assignee)
      t.delegatedAt = now;
    else
      t.delegatedAt.reset();
  }
}

namespace {

// The homes sent, over the stored ones: one home sent with an id clears the
// other. Answers whether the task changes home.
bool planHomes(Change& c, const Input& in, const std::optional<TaskRow>& stored) {
  const api::Opt<api::RawJSON>* homesIn[2] = {&in.task_list_id, &in.project_id};
  // Sending a project id for a task in a list clears the list. Sending null for one home touches
  // that home alone. Two ids are both kept here, so that checkHomes can refuse them.
  int sentWithID = 0;
  for (std::size_t i = 0; i < 2; ++i)
    if (homesIn[i]->Set && in.homeIDs[i]) ++sentWithID;
  for (std::size_t i = 0; i < 2; ++i)
    if (homesIn[i]->Set) c.t.homes[i] = in.homeIDs[i];
  if (sentWithID == 1)
    for (std::size_t i = 0; i < 2; ++i)
      if (!(homesIn[i]->Set && in.homeIDs[i])) c.t.homes[i].reset();
  // The creating test must come first, since stored is empty for a new task.
  return c.creating || !sameSlot(c.t.homes[kListHome], stored->homes[kListHome]) ||
         !sameSlot(c.t.homes[kProjectHome], stored->homes[kProjectHome]);
}

// Status, title and the position asked for.
void planFields(Change& c, const Input& in, const std::optional<TaskRow>& stored, bool rehomed, valid::Errors& errs) {
  if (in.status.Set) {
    c.t.status = in.status.Null ? "" : in.status.Value;
    if (!api::TaskStatus(c.t.status).Valid()) errs.Add("status", "is not included in the list");
  }
  // A new task without a title is checked as if a blank one had been sent, while an update that
  // leaves the title out isn't checked. The length is counted in characters after squishing, not
  // in bytes.
  if (in.title.Set || c.creating) {
    c.t.title = text::Squish(in.title.Set && !in.title.Null ? in.title.Value : "");
    if (c.t.title.empty())
      errs.Add("title", "can't be blank");
    else if (RuneCount(c.t.title) > 200)
      errs.Add("title", "is too long (maximum is 200 characters)");
  }
  if (in.position.Set) {
    Requested rq;
    if (!in.position.Null) rq = position(in.position.Value);
    if (!rq.problem.empty())
      errs.Add("position", rq.problem);
    else if (rq.pos) {
      // Sending back the stored position is no request, so a client can return a whole task
      // without moving it. After a change of home the same number counts, because the stored
      // position belonged to the old home.
      if (c.creating || *rq.pos != stored->position || rehomed) c.requested = *rq.pos;
    } else if (!c.creating) {
      // A null or empty position is ignored for a new task, which gets its place from
      // placeRehomed, but an existing task can't give its position up.
      errs.Add("position", "can't be blank");
    }
  }
}

// One home at the most, and a new home must be live. Answers whether the
// task would have two.
Result<bool> checkHomes(const db::Tx& tx, const Change& c, const std::optional<TaskRow>& stored, valid::Errors& errs) {
  // True tells plan to skip placeBefore, which needs a single home to look in.
  if (c.t.homes[kListHome] && c.t.homes[kProjectHome]) {
    errs.Add("base", "A task has one home");
    return true;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!c.t.homes[i]) continue;
    // A home the task already has isn't checked again, so a task whose list was deleted can still
    // be saved with other changes.
    if (!c.creating && c.t.homes[i] == stored->homes[i]) continue;
    if (!TRY(homeLive(tx, kHomeFields[i], *c.t.homes[i]))) errs.Add(kHomeFields[i], "doesn't exist");
  }
  return false;
}

// The person the task is delegated to: a live person other than Me.
Status planAssignee(const db::Tx& tx, Change& c, const Input& in, const std::optional<TaskRow>& stored,
                    valid::Errors& errs) {
  if (!in.assignee_id.Set) return {};
  // The comparison is with delegatedTo(), the value the API shows, and not with the stored column.
  // Sending back what was rendered is therefore no change, even where the two differ.
  OptText visible = stored ? stored->delegatedTo() : std::nullopt;
  c.assigneeChanged = c.creating || in.assigneeID != visible;
  if (!c.assigneeChanged) return {};
  c.t.assignee = in.assigneeID;
  c.t.assigneeHidden = false;
  // Taking the task back from someone needs no lookup.
  if (!c.t.assignee) return {};
  auto people = TRY(people::Lookup(tx, {*c.t.assignee}));
  auto it = people.find(*c.t.assignee);
  if (it == people.end() || it->second.Deleted)
    errs.Add("assignee_id", "doesn't exist");
  else if (it->second.Me)
    errs.Add("assignee_id", "can't be you");
  return {};
}

// The start, deadline and expiry dates, and the expiry's rules against the
// other two and today.
void planDates(Change& c, const Input& in, const std::optional<TaskRow>& stored, const std::string& today,
               valid::Errors& errs) {
  // Once the expiry has an error, the check against today is skipped.
  bool expiresBad = false;
  struct DateMember {
    const api::Opt<std::string>* in;
    OptText* out;
    const char* field;
  } dates[3] = {{&in.start_on, &c.t.startOn, "start_on"},
                {&in.deadline_on, &c.t.deadlineOn, "deadline_on"},
                {&in.expires_on, &c.t.expiresOn, "expires_on"}};
  for (auto& d : dates) {
    if (!d.in->Set) continue;
    // Null reads as empty and clears the date. A date that can't be read leaves the stored value
    // in c.t and adds an error, which ends the plan before anything is saved.
    auto [v, ok] = parseDate(d.in->Null ? "" : d.in->Value);
    if (!ok) {
      errs.Add(d.field, "isn't a date");
      if (std::string_view(d.field) == "expires_on") expiresBad = true;
      continue;
    }
    *d.out = v;
  }
  // The dates are compared as text, which gives day order for the year-month-day form. An expiry
  // on the very day of the start or the deadline is allowed.
  if (c.t.expiresOn && c.t.startOn && *c.t.expiresOn < *c.t.startOn) {
    errs.Add("expires_on", "can't be before the start date");
    expiresBad = true;
  } else if (c.t.expiresOn && c.t.deadlineOn && *c.t.expiresOn < *c.t.deadlineOn) {
    errs.Add("expires_on", "can't be before the deadline");
    expiresBad = true;
  }
  // Only a new or changed expiry is held against today, so an old task can still be edited after
  // its expiry. Today itself is accepted. Deposits are exempt, as they may arrive after their
  // expiry.
  if (!expiresBad && c.t.expiresOn && (c.creating || c.t.expiresOn != stored->expiresOn) &&
      *c.t.expiresOn < today && !in.deposit)
    errs.Add("expires_on", "can't be in the past");
}

// What hangs on the task: its description (sanitised before the
// transaction; here only what needs the database), documents and notes.
Status planAttached(const Store& s, const db::Tx& tx, Change& c, const Input& in, valid::Errors& errs) {
  // Uses the body that Input::prepare() has already parsed. Problems go into errs, so a
  // description that has any never reaches save.
  if (in.description_html.Set) {
    Description d;
    std::vector<std::string> problems;
    TRY(checkDescription(tx, in.description ? *in.description : prepareDescription(""), d, problems));
    for (const auto& p : problems) errs.Add("description", p);
    c.desc = std::move(d);
  }
  // Without the hook no document can be looked up, so any id or upload sent is refused with the
  // errors below.
  if (s.CheckDocuments) {
    if (!in.documentIDs.empty() || !in.uploads.empty())
      for (const auto& p : TRY(s.CheckDocuments(tx, in.documentIDs, in.uploads))) errs.Add("documents", p);
  } else {
    if (!in.documentIDs.empty()) errs.Add("documents", "include one that was deleted; remove it and try again");
    if (!in.uploads.empty()) errs.Add("documents", "include an upload that didn't finish; remove it and try again");
  }
  if (s.CheckNotes) {
    if (!in.noteIDs.empty())
      for (const auto& p : TRY(s.CheckNotes(tx, in.noteIDs))) errs.Add("notes", p);
  } else if (!in.noteIDs.empty()) {
    errs.Add("notes", "include one that was deleted; remove it and try again");
  }
  return {};
}

// The stamps of a status change: completed or archived now (an open task
// past its expiry counts as expired on its expiry day).
Status stampStatus(Change& c, const std::optional<TaskRow>& stored, const zones::Today& td, std::int64_t now) {
  // A new task that starts out open counts as unchanged and gets no stamp; one created as
  // completed or archived is stamped like an update.
  const std::string today = td.Text();
  bool statusChanged = c.creating ? c.t.status != api::TaskStatus::Open : c.t.status != stored->status;
  if (statusChanged) {
    // All three are cleared before the new status sets its own, so a completed task that is
    // archived loses its completion time.
    c.t.completedAt.reset();
    c.t.archivedAt.reset();
    c.t.expired = false;
    if (c.t.status == api::TaskStatus::Completed) {
      c.t.completedAt = now;
    } else if (c.t.status == api::TaskStatus::Archived) {
      c.t.archivedAt = now;
      // Archiving an open task by hand after its expiry day is recorded as the expiry itself, with
      // the time worked out in the owner's zone instead of now. An expiry of 10 March counts as
      // past from the 11th.
      if (!c.creating && stored->status == api::TaskStatus::Open && c.t.expiresOn && *c.t.expiresOn < today) {
        c.t.archivedAt = TRY(expiredAt(*c.t.expiresOn, td.zone));
        c.t.expired = true;
      }
    } else if (c.t.expiresOn && *c.t.expiresOn < today) {
      // A task reopened after its expiry loses that date, or it would come back already past it.
      c.t.expiresOn.reset();
    }
  } else if (!c.creating && c.t.expiresOn != stored->expiresOn) {
    c.t.expired = false;
  }
  return {};
}

// A task that changes home goes to the end of its new home's open tasks, or
// the start for a new open task without a position asked for.
Status placeRehomed(const db::Tx& tx, Change& c) {
  // With open tasks at 1 to 5, a moved task gets 6 and a new open one gets 0; an empty home gives
  // 1. When a place was asked for, the task goes to the end for now and apply moves it afterwards.
  // hi is set whenever lo is.
  auto [lo, hi] = TRY(homeRange(tx, c.t.id, c.t.homes));
  if (!lo)
    c.t.position = 1;
  else if (!c.creating || c.t.status != api::TaskStatus::Open || c.requested)
    c.t.position = *hi + 1;
  else
    c.t.position = *lo - 1;
  return {};
}

// Whether the save changes anything stored.
void noteChanges(Change& c, const std::optional<TaskRow>& stored) {
  // c.requested isn't looked at here: a bare move isn't a changed task, and apply deals with it
  // separately. It has to run last, after the steps that may still alter c.t.
  c.titleChanged = c.creating || c.t.title != stored->title;
  if (c.creating) {
    c.changed = true;
    return;
  }
  const TaskRow& b = *stored;
  // A description with pending entries counts as a change even when its body equals the stored
  // one.
  c.changed = c.t.title != b.title || c.t.status != b.status || c.t.position != b.position || c.t.homes != b.homes ||
              c.assigneeChanged || c.t.startOn != b.startOn || c.t.deadlineOn != b.deadlineOn ||
              c.t.expiresOn != b.expiresOn || c.t.expired != b.expired ||
              (c.desc && (c.desc->body != b.description || !c.desc->pending.empty()));
}

}  // namespace

// Builds the Change that save carries out. The checks gather their errors, so one answer can name
// them all, and the stamps and positions come after errs.Err(), when the values are known to be
// good. stored is none for a new task; in must have been through check() or prepare().
Result<Change> plan(const Store& s, const db::Tx& tx, Input& in, const std::optional<TaskRow>& stored) {
  auto td = ownerDay(s, tx);
  const std::int64_t now = db::Millis(tx.Now());
  Change c;
  c.deposit = in.deposit;
  if (stored) {
    c.t = *stored;
    c.before = stored;
  } else {
    c.creating = true;
  }
  valid::Errors errs;
  // The homes come first because the position, the liveness check and before_task_id all depend on
  // them.
  bool rehomed = planHomes(c, in, stored);
  planFields(c, in, stored, rehomed, errs);
  bool twoHomes = TRY(checkHomes(tx, c, stored, errs));
  TRY(planAssignee(tx, c, in, stored, errs));
  if (in.before_task_id.Set && !twoHomes) TRY(placeBefore(tx, c, in, errs));
  planDates(c, in, stored, td.Text(), errs);
  TRY(planAttached(s, tx, c, in, errs));
  TRY(errs.Err());

  // Comes after planDates, since it weighs the new expiry against today and may drop it.
  TRY(stampStatus(c, stored, td, now));
  if (rehomed) TRY(placeRehomed(tx, c));
  c.settleDates(now);
  noteChanges(c, stored);
  return c;
}

// A new task gives one event, whatever else was set on it. Otherwise before must be present, and
// the order is fixed. The date events carry the former date, or none if there wasn't one.
std::vector<Event> Change::events() const {
  if (creating) return {Event{"task.created", t.id, std::nullopt}};
  std::vector<Event> out;
  const TaskRow& b = *before;
  if (t.status == api::TaskStatus::Completed && b.status != api::TaskStatus::Completed) out.push_back({"task.completed", t.id, std::nullopt});
  if (t.deadlineOn != b.deadlineOn) out.push_back({"task.deadline_changed", t.id, b.deadlineOn});
  if (t.startOn != b.startOn) out.push_back({"task.start_changed", t.id, b.startOn});
  if (t.expired && !b.expired) out.push_back({"task.expired", t.id, std::nullopt});
  return out;
}

// Renumbers the open tasks of the home with this one at the wanted place. The query also takes the
// task by its id, so that a completed or archived one can be placed among them.
static Status moveTask(const db::Tx& tx, const std::string& id, std::int64_t place,
                       const std::array<OptText, 2>& homes) {
  auto [cond, arg] = homeCondition(homes);
  std::vector<db::Arg> args;
  if (arg) args.emplace_back(*arg);
  args.emplace_back(id);
  return renumber(tx, "tasks",
                  fmt::format("SELECT id, position FROM tasks WHERE (({} AND tasks.deleted_at IS NULL AND "
                              "status = 'open') OR id = ?) ORDER BY position, id",
                              cond),
                  args, place, id);
}

static Result<std::string> apply(const Store& s, const db::Tx& tx, Change& c) {
  // A save that neither changes nor moves the task writes nothing here, so updated_at stays as it
  // was.
  if (!c.changed && !c.requested) return c.t.id;
  TaskRow& t = c.t;
  const std::int64_t now = db::Millis(tx.Now());
  std::int64_t seq = 0;
  if (c.creating) {
    // A deposit keeps its own id, by which AddDeposited recognises it when it comes again.
    t.id = c.deposit ? c.deposit->ID : tx.NewID();
    OptMs depositedAt;
    OptText source;
    if (c.deposit) {
      depositedAt = db::Millis(c.deposit->At);
      // An empty source is stored as null, not as an empty label.
      if (!c.deposit->Source.empty()) source = c.deposit->Source;
    }
    t.created = t.updated = now;
    t.depositedAt = depositedAt;
    t.depositSource = source;
    // The column list, the marks and the arguments must stay in step. The description isn't among
    // them; saveDescription stores it once the row exists. seq is returned for addSearch.
    TRY(tx.QueryRow("INSERT INTO tasks (id, title, status, start_on, deadline_on, expires_on, completed_at, "
                    "archived_at, expired, task_list_id, project_id, assignee_id, assignee_hidden, position, "
                    "planned_start_on, planned_start_set_at, delegated_at, created_at, updated_at, deposited_at, "
                    "deposit_source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "RETURNING id, seq",
                    t.id, t.title, t.status, t.startOn, t.deadlineOn, t.expiresOn, t.completedAt, t.archivedAt,
                    t.expired, t.homes[kListHome], t.homes[kProjectHome], t.assignee, t.assigneeHidden, t.position, t.plannedStartOn,
                    t.plannedSetAt, t.delegatedAt, now, now, depositedAt, source)
            .Scan(t.id, seq));
    TRY(projectMoved(tx, t.id, t.title, std::nullopt, t.homes[kProjectHome]));
  } else if (c.changed) {
    OptText formerProject;
    // Must be read before the UPDATE overwrites it, because projectMoved needs both the old and
    // the new project.
    TRY(tx.QueryRow("SELECT project_id FROM tasks WHERE id = ?", t.id).Scan(formerProject));
    t.updated = now;
    TRY(tx.Exec("UPDATE tasks SET title = ?, status = ?, start_on = ?, deadline_on = ?, expires_on = ?, "
                "completed_at = ?, archived_at = ?, expired = ?, task_list_id = ?, project_id = ?, assignee_id = ?, "
                "assignee_hidden = ?, position = ?, planned_start_on = ?, planned_start_set_at = ?, delegated_at = ?, "
                "updated_at = ? WHERE id = ?",
                t.title, t.status, t.startOn, t.deadlineOn, t.expiresOn, t.completedAt, t.archivedAt, t.expired,
                t.homes[kListHome], t.homes[kProjectHome], t.assignee, t.assigneeHidden, t.position, t.plannedStartOn, t.plannedSetAt,
                t.delegatedAt, now, t.id));
    TRY(projectMoved(tx, t.id, t.title, formerProject, t.homes[kProjectHome]));
    auto td = ownerDay(s, tx);
    TRY(recordDates(tx, c, td.Text()));
    // Moving the start to a day after today puts the task off; a start of today doesn't.
    bool putOff = t.startOn != c.before->startOn && t.startOn && *t.startOn > td.Text();
    // Work can't go on under a task that is closed, delegated or put off, so its sessions end. The
    // first two are tested on any changed save, not just when they have changed.
    if (t.status != api::TaskStatus::Open || t.delegatedTo() || putOff) {
      const db::Arg a[] = {db::Arg(t.id)};
      TRY(endSessions(tx, "task_id = ?", a));
    }
  }
  if (c.desc) TRY(saveDescription(s, tx, *c.desc, t.id));
  if (c.creating)
    TRY(addSearch(tx, seq, t.title));
  else if (c.titleChanged)
    TRY(refreshSearch(tx, t.id, t.title));
  // Goes last, since moveTask reads the table and needs the new home and status stored. It also
  // runs when nothing but the place was asked for.
  if (c.requested) TRY(moveTask(tx, t.id, *c.requested, t.homes));
  return t.id;
}

Result<std::string> save(const Store& s, const db::Tx& tx, Change& c, const Input& in) {
  // Must come first: a new task gets its id here, and the documents and notes are attached by it.
  auto id = TRY(apply(s, tx, c));
  if (s.SetDocuments && (in.document_ids.Set || in.document_uploads.Set)) {
    // Left unset when only uploads were sent, so the hook can tell that from an empty list, which
    // was sent and names no documents.
    std::optional<std::vector<std::string>> ids;
    if (in.document_ids.Set) ids = in.documentIDs;
    TRY(s.SetDocuments(tx, id, ids, in.uploads));
  }
  if (s.SetNotes && in.note_ids.Set) TRY(s.SetNotes(tx, id, in.noteIDs));
  // A move alone, or a change of documents or notes alone, raises no events.
  if (c.changed) TRY(s.Hooks.events(tx, c.events()));
  return id;
}

// Takes the task either bare or wrapped in "task". The body is read and checked before the task is
// looked up, so a bad body is answered as such even when the task is gone.
Status Store::Update(const db::Tx& tx, const std::string& id, std::string_view body) const {
  std::string member;
  auto wrapped = api::json::ReadMemberText(body, "task");
  std::string_view raw = body;
  if (wrapped && !wrapped->empty()) {
    member = std::move(*wrapped);
    // raw is only a view, so member has to be declared outside this block and outlive the parse.
    raw = member;
  }
  Input in;
  TRY(api::json::Unmarshal(raw, in));
  TRY(in.check());
  auto stored = TRY(liveTask(tx, id));
  auto c = TRY(plan(*this, tx, in, stored));
  TRY(save(*this, tx, c, in));
  return {};
}

// Deposited tasks ------------------------------------------------------------

namespace {

// Cuts by characters, not bytes, then drops a blank left at the cut: "ab cd" cut to 3 gives "ab".
std::string squishCut(std::string_view s, std::size_t n) {
  std::string t = text::Squish(s);
  if (RuneCount(t) <= n) return t;
  std::string out(FirstRunes(t, n));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

Status Store::AddDeposited(const db::Tx& tx, const Deposited& d) const {
  if (!api::IsID(d.ID))
    return Fail(Errorf("tasks: deposit id {:?} is not a record identifier", d.ID));
  // A deposit that has already landed answers success and writes nothing, so a sender can repeat
  // it.
  if (TRY(sync::Seen(tx, "tasks", "task", d.ID))) return {};
  Deposited dep = d;
  // The table keeps a sender's label of 1 to 50 characters; a longer one is
  // cut so that the item still lands.
  dep.Source = squishCut(d.Source, 50);
  // This input doesn't pass through check(), so each id is set twice by hand: as the raw member,
  // which marks it as sent, and as the parsed id that plan reads.
  Input in;
  in.title = api::Some(dep.Title);
  if (!dep.StartOn.empty()) in.start_on = api::Some(dep.StartOn);
  if (!dep.DeadlineOn.empty()) in.deadline_on = api::Some(dep.DeadlineOn);
  if (!dep.ExpiresOn.empty()) in.expires_on = api::Some(dep.ExpiresOn);
  if (!dep.DescriptionHTML.empty())
    in.description_html = api::Some(api::RawJSON(TRY(api::json::Marshal(dep.DescriptionHTML))));
  if (!dep.List.empty()) {
    // A name that matches no list leaves the task without that home instead of refusing the
    // deposit.
    if (auto id = TRY(ListNamed(tx, dep.List))) {
      in.task_list_id = api::Some(api::RawJSON(TRY(api::json::Marshal(*id))));
      in.homeIDs[kListHome] = *id;
    }
  }
  // The project is tried only when no list was found, because a task may have one home.
  if (!in.homeIDs[kListHome] && !dep.Project.empty()) {
    if (auto id = TRY(projects::Named(tx, dep.Project))) {
      in.project_id = api::Some(api::RawJSON(TRY(api::json::Marshal(*id))));
      in.homeIDs[kProjectHome] = *id;
    }
  }
  if (!dep.Assignee.empty()) {
    auto person = TRY(people::Match(tx, dep.Assignee)).ID;
    if (!person.empty()) {
      auto refs = TRY(people::Lookup(tx, {person}));
      auto it = refs.find(person);
      // An assignee who can't be matched, or who is Me, is left out. Passing Me on would make
      // planAssignee refuse the whole deposit.
      if (it != refs.end() && !it->second.Me) {
        in.assignee_id = api::Some(api::RawJSON(TRY(api::json::Marshal(person))));
        in.assigneeID = person;
      }
    }
  }
  // Points at the local copy with the shortened source, which therefore has to live until save is
  // done.
  in.deposit = &dep;
  TRY(in.prepare());
  auto c = TRY(plan(*this, tx, in, std::nullopt));
  TRY(save(*this, tx, c, in));
  return {};
}

}  // namespace velmo::tasks
