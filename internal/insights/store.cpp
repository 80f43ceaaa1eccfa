// The readings, insights and corrections tables.
#include "insights/store.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "api/errors.hpp"
#include "base/encoding.hpp"
#include "companies/companies.hpp"
#include "insights/common.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::insights {

namespace {

// Empty strings become NULL on the way into the database, and the loading code turns NULL back
// into "" with value_or, so in memory an unset value and an empty one are the same.
std::optional<std::string> orNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::int64_t now(const db::Tx& tx) { return db::Millis(tx.Now()); }

// Creates the note's reading row if it has none and leaves an existing row untouched. The two save
// functions call it first because the rest of their writes to this table are plain UPDATEs, which
// would change nothing on a missing row.
Status ensure(const db::Tx& tx, const std::string& noteID) {
  TRY(tx.Exec("INSERT INTO note_readings (note_id) VALUES (?) ON CONFLICT (note_id) DO NOTHING", noteID));
  return {};
}

// The quote key as stored: the quote itself when its words fold to nothing.
std::string storedQuoteKey(const std::string& quote) {
  // Without the fallback, different quotes of one kind that fold to nothing would share one key,
  // and with it one correction. The cut to 1000 runes applies just to the fallback, not to a
  // folded key.
  std::string k = QuoteKey(quote);
  return k.empty() ? text::CapRunes(quote, 1000) : k;
}

std::string choicesJSON(const std::vector<std::string>& ids) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return boost::json::serialize(a);
}

// Reads back what choicesJSON wrote, so ["p1","p2"] gives two ids. Text that doesn't parse, or
// isn't an array, gives an empty list instead of an error, and elements that aren't strings are
// skipped, so a bad value can't stop the whole note from loading.
std::vector<std::string> choicesOf(const std::string& json) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

bool hasKey(const std::vector<Subject>& list, const std::string& key) {
  return std::any_of(list.begin(), list.end(), [&](const Subject& s) { return s.key() == key; });
}

}  // namespace

// ---------------------------------------------------------------- readings

Result<Digests> LoadDigests(const db::Tx& tx, const std::string& noteID) {
  // A note without a row gets the same answer as a row whose columns are NULL: empty digests and
  // SummaryRemoved false. Other database errors are passed on.
  Digests d;
  std::optional<std::string> ins, sum, version;
  std::int64_t removed = 0;
  auto s = tx.QueryRow("SELECT insights_digest, summary_digest, version, summary_removed FROM note_readings WHERE note_id = ?",
                       noteID)
               .Scan(ins, sum, version, removed);
  if (!s) {
    if (s.error().Is(db::ErrNoRows())) return d;
    return Fail(s.error());
  }
  d.Insights = ins.value_or("");
  d.Summary = sum.value_or("");
  d.Version = version.value_or("");
  d.SummaryRemoved = removed != 0;
  return d;
}

Status Checked(const db::Tx& tx, const std::string& noteID, std::int64_t editVersion) {
  // The insights_state condition leaves out a note whose insights were never read, for instance
  // one whose row was made by SaveSummary alone. Versions are raised to at least 1, so an edit
  // version of 0 is stored as 1; Load gives 0 when the column is NULL, which keeps "not recorded"
  // apart from any recorded version.
  TRY(tx.Exec("UPDATE note_readings SET read_version = ? WHERE note_id = ? AND insights_state IS NOT NULL",
              std::max<std::int64_t>(editVersion, 1), noteID));
  return {};
}

// Writes one subject row. Positions come from the caller, which counts up from 1 and must have
// cleared the insight's old subjects first; nothing here replaces an existing row.
Status insertSubject(const db::Tx& tx, std::int64_t insightID, std::int64_t position, const Subject& s) {
  // At most one of the four id columns is filled, the one that matches the type. A person with ID
  // "p1" gives person_id "p1" and NULL in the other three; an event or a name gives four NULLs.
  // The loading queries rely on this when they coalesce the four columns into one ID.
  auto idFor = [&](std::string_view type) { return s.Type == type ? orNull(s.ID) : std::nullopt; };
  std::optional<std::string> relation;
  // A task without a relation is stored as "about", and other types get NULL whatever TaskRelation
  // holds.
  if (s.Type == "task") relation = s.TaskRelation.empty() ? std::string("about") : s.TaskRelation;
  std::optional<std::string> choices;
  if (s.Type == "name" && !s.Choices.empty()) choices = choicesJSON(s.Choices);
  // The name is cut to 200 runes, and an empty one is replaced by the type, so an event without a
  // name is stored as "event" and comes back from loadInsights with that name.
  std::string name = text::CapRunes(s.Name, 200);
  if (name.empty()) name = s.Type;
  TRY(tx.Exec("INSERT INTO note_insight_subjects (insight_id, position, type, person_id, project_id, task_id, company_id, "
              "task_relation, name, choices, matched_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              insightID, position, s.Type, idFor("person"), idFor("project"), idFor("task"), idFor("company"), relation,
              name, choices, orNull(s.MatchedBy)));
  return {};
}

// Stores one reading's outcome and matches its insights to the rows already stored, so that an
// insight found again keeps its id and first_seen_at. The writes are spread over several
// statements, so an error midway leaves them half done unless the caller rolls the transaction
// back.
Status SaveInsights(const db::Tx& tx, const InsightsOutcome& o) {
  TRY(ensure(tx, o.NoteID));
  std::int64_t at = now(tx);
  if (!o.Failure.empty()) {
    // A failed reading records just its state, error, model, time and version. The digest,
    // read_text, read_version and the stored insights stay as the last successful reading left
    // them, so Load can return older insights next to a 'failed' state.
    TRY(tx.Exec("UPDATE note_readings SET insights_state = 'failed', insights_error = ?, insights_model = ?, "
                "insights_read_at = ?, version = ? WHERE note_id = ?",
                text::CapRunes(o.Failure, 500), orNull(text::CapRunes(o.Model, 200)), at, orNull(o.Version), o.NoteID));
    return {};
  }
  // read_text keeps the text this reading saw, up to 100000 runes; MarkNotRight later copies it
  // into the feedback. read_version gets the same minimum of 1 as in Checked.
  TRY(tx.Exec("UPDATE note_readings SET insights_state = 'read', insights_error = NULL, insights_digest = ?, "
              "insights_model = ?, insights_read_at = ?, truncated = ?, version = ?, read_version = ?, read_text = ? "
              "WHERE note_id = ?",
              orNull(o.Digest), orNull(text::CapRunes(o.Model, 200)), at, o.Truncated, orNull(o.Version),
              std::max<std::int64_t>(o.EditVersion, 1), text::CapRunes(o.Text, 100000), o.NoteID));

  // Both maps use insight keys. Row ids are removed from stored as they are reused, so what is
  // left in it after the loop belongs to insights this reading didn't find again.
  auto stored = TRY(storedKeys(tx, o.NoteID));
  auto corrections = TRY(loadCorrections(tx, o.NoteID));
  std::set<std::int64_t> taken;
  std::int64_t position = 0;
  // The insight is copied because apply changes its text and subjects, while the outcome is const.
  for (Insight in : o.Insights) {
    ++position;
    // The key is taken before the correction is applied, so that the lookups in corrections and
    // stored both use the insight as the reading gave it, not as the owner changed it.
    std::string key = in.key();
    if (auto c = corrections.find(key); c != corrections.end()) c->second.apply(in);
    std::string quoteKey = storedQuoteKey(in.Quote);
    std::int64_t id = 0;
    // Insights that share a key take the stored rows one by one in position order. If a key has
    // rows 7 and 9, the first match reuses 7, the second 9, and a third is inserted as new. If the
    // reading has just one such insight, 7 is reused and 9 is deleted at the end.
    if (auto s = stored.find(key); s != stored.end() && !s->second.empty()) {
      id = s->second.front();
      s->second.erase(s->second.begin());
      // Neither kind nor first_seen_at is set here: the kind is part of the matched key, and the
      // first sighting has to survive later readings.
      TRY(tx.Exec("UPDATE note_insights SET position = ?, text = ?, quote = ?, quote_key = ?, open = ?, event_on = ?, "
                  "event_until = ?, check_on = ?, lifespan = ? WHERE id = ?",
                  position, in.Text, in.Quote, quoteKey, in.Open, orNull(in.EventOn), orNull(in.EventUntil),
                  orNull(in.CheckOn), in.Lifespan, id));
      // A reused row still has the subjects of the previous reading. They go before the new list
      // is inserted, or the insight would end up with both.
      TRY(tx.Exec("DELETE FROM note_insight_subjects WHERE insight_id = ?", id));
    } else {
      auto r = TRY(tx.Exec("INSERT INTO note_insights (note_id, position, kind, text, quote, quote_key, open, event_on, "
                           "event_until, check_on, lifespan, first_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           o.NoteID, position, in.Kind, in.Text, in.Quote, quoteKey, in.Open, orNull(in.EventOn),
                           orNull(in.EventUntil), orNull(in.CheckOn), in.Lifespan, at));
      id = r.lastInsertId;
    }
    taken.insert(id);
    std::int64_t sp = 0;
    for (const auto& sub : in.Subjects) TRY(insertSubject(tx, id, ++sp, sub));
  }
  // Deletes the rows that no insight of this reading claimed. The owner's corrections for them
  // stay in their own table and apply again if a later reading finds the same key.
  for (const auto& [key, ids] : stored)
    for (auto id : ids)
      if (!taken.contains(id)) TRY(tx.Exec("DELETE FROM note_insights WHERE id = ?", id));
  return {};
}

Status SaveSummary(const db::Tx& tx, const SummaryOutcome& o) {
  TRY(ensure(tx, o.NoteID));
  // Once the owner has removed the summary, an unforced outcome is dropped whole, failures
  // included. ensure has already made the row, so this query finds one even for a note read for
  // the first time.
  if (!o.Forced) {
    std::int64_t removed = 0;
    TRY(tx.QueryRow("SELECT summary_removed FROM note_readings WHERE note_id = ?", o.NoteID).Scan(removed));
    if (removed) return {};
  }
  std::int64_t at = now(tx);
  if (!o.Failure.empty()) {
    // The digest is cleared, so a failed step no longer counts as made from any prompt, but the
    // summary column is left alone and an earlier summary stays readable beside the error.
    TRY(tx.Exec("UPDATE note_readings SET summary_state = 'failed', summary_digest = NULL, summary_error = ?, "
                "summary_read_at = ?, version = ? WHERE note_id = ?",
                text::CapRunes(o.Failure, 500), at, orNull(o.Version), o.NoteID));
    return {};
  }
  // A note too short for a summary and an empty result end the same way: the old summary goes,
  // while the digest is kept to show which prompt led to the skip.
  if (o.Short || o.Summary.empty()) {
    TRY(tx.Exec("UPDATE note_readings SET summary_state = 'skipped', summary = NULL, summary_digest = ?, "
                "summary_error = NULL, summary_model = NULL, summary_read_at = ?, version = ? WHERE note_id = ?",
                orNull(o.Digest), at, orNull(o.Version), o.NoteID));
    return {};
  }
  // Storing a summary also resets summary_removed. After a removal this point is reached just by a
  // forced outcome, and from then on unforced ones are accepted again.
  TRY(tx.Exec("UPDATE note_readings SET summary_state = 'read', summary = ?, summary_digest = ?, summary_error = NULL, "
              "summary_model = ?, summary_read_at = ?, version = ?, summary_removed = 0 WHERE note_id = ?",
              text::CapRunes(o.Summary, 20000), orNull(o.Digest), orNull(text::CapRunes(o.Model, 200)), at,
              orNull(o.Version), o.NoteID));
  return {};
}

Status RemoveSummary(const db::Tx& tx, const std::string& noteID) {
  // The flag is set only when there is a summary to remove. On a note without one nothing changes,
  // and later unforced summaries are still stored.
  TRY(tx.Exec("UPDATE note_readings SET summary_state = NULL, summary = NULL, summary_digest = NULL, summary_error = NULL, "
              "summary_model = NULL, summary_read_at = NULL, summary_removed = 1 WHERE note_id = ? AND summary IS NOT NULL",
              noteID));
  return {};
}

Result<Stored> Load(const db::Tx& tx, const std::string& noteID) {
  Stored s;
  std::optional<std::string> is, ie, im, ss, sm, se, smo, v;
  std::optional<std::int64_t> rv;
  std::int64_t truncated = 0, removed = 0;
  auto r = tx.QueryRow("SELECT insights_state, insights_error, insights_model, insights_read_at, summary_state, summary, "
                       "summary_error, summary_model, summary_read_at, truncated, version, read_version, summary_removed "
                       "FROM note_readings WHERE note_id = ?",
                       noteID)
               .Scan(is, ie, im, s.InsightsReadAt, ss, sm, se, smo, s.SummaryReadAt, truncated, v, rv, removed);
  if (!r) {
    if (r.error().Is(db::ErrNoRows())) return s;
    return Fail(r.error());
  }
  // Tells a note with a reading row from one without; in the latter case the function has already
  // returned with the defaults.
  s.Read = true;
  s.InsightsState = is.value_or(""), s.InsightsError = ie.value_or(""), s.InsightsModel = im.value_or("");
  s.SummaryState = ss.value_or(""), s.Summary = sm.value_or(""), s.SummaryError = se.value_or("");
  s.SummaryModel = smo.value_or(""), s.Version = v.value_or(""), s.ReadVersion = rv.value_or(0);
  s.Truncated = truncated != 0, s.SummaryRemoved = removed != 0;
  s.Insights = TRY(loadInsights(tx, noteID));
  return s;
}

Result<std::vector<StoredInsight>> loadInsights(const db::Tx& tx, const std::string& noteID) {
  // Loads in two queries, insights first and then all their subjects, and joins them in memory
  // through a map from insight id to index in out. Indexes are used because out can move its
  // elements as it grows, which would break pointers to them.
  std::vector<StoredInsight> out;
  std::map<std::int64_t, std::size_t> at;
  {
    // The corrections are joined on note, kind and stored quote key, not on the insight's id, so
    // they hold for whichever row carries the insight now. With no correction NotRight and Edited
    // are both false; Edited means the owner's own wording is stored, not that the links were
    // changed.
    auto rows = TRY(tx.Query("SELECT i.id, i.kind, i.text, i.quote, i.quote_key, i.open, i.event_on, i.event_until, "
                             "i.check_on, i.lifespan, i.first_seen_at, coalesce(c.not_right, 0), c.text IS NOT NULL "
                             "FROM note_insights i LEFT JOIN note_insight_corrections c "
                             "ON c.note_id = i.note_id AND c.kind = i.kind AND c.quote_key = i.quote_key "
                             "WHERE i.note_id = ? ORDER BY i.position, i.id",
                             noteID));
    while (TRY(rows.Next())) {
      StoredInsight s;
      std::optional<std::string> on, until, check;
      TRY(rows.Scan(s.ID, s.Kind, s.Text, s.Quote, s.QuoteKey, s.Open, on, until, check, s.Lifespan, s.FirstSeenAt,
                    s.NotRight, s.Edited));
      s.EventOn = on.value_or(""), s.EventUntil = until.value_or(""), s.CheckOn = check.value_or("");
      at[s.ID] = out.size();
      out.push_back(std::move(s));
    }
  }
  if (out.empty()) return out;
  // Ordering by position within each insight means that push_back below rebuilds the subjects in
  // their stored order.
  auto rows = TRY(tx.Query("SELECT s.insight_id, s.type, coalesce(s.person_id, s.project_id, s.task_id, s.company_id), "
                           "s.name, s.task_relation, s.choices, s.matched_by FROM note_insight_subjects s "
                           "JOIN note_insights i ON i.id = s.insight_id WHERE i.note_id = ? "
                           "ORDER BY s.insight_id, s.position",
                           noteID));
  while (TRY(rows.Next())) {
    std::int64_t id = 0;
    Subject sub;
    std::optional<std::string> rid, rel, choices, by;
    TRY(rows.Scan(id, sub.Type, rid, sub.Name, rel, choices, by));
    sub.ID = rid.value_or(""), sub.TaskRelation = rel.value_or(""), sub.MatchedBy = by.value_or("");
    if (choices) sub.Choices = choicesOf(*choices);
    if (auto it = at.find(id); it != at.end()) out[it->second].Subjects.push_back(std::move(sub));
  }
  return out;
}

Result<std::map<std::string, std::vector<std::int64_t>>> storedKeys(const db::Tx& tx, const std::string& noteID) {
  // Grouped by the stored quote key: a quote key made again from the stored
  // quote may differ (folding rules change; a quote cut to its limit), and
  // corrections are found by the stored key.
  std::map<std::string, std::vector<std::int64_t>> out;
  // The order matters to SaveInsights, which takes ids from the front of each list and so reuses
  // the row with the lowest position first.
  auto rows = TRY(tx.Query("SELECT id, kind, quote_key FROM note_insights WHERE note_id = ? ORDER BY position, id", noteID));
  while (TRY(rows.Next())) {
    std::int64_t id = 0;
    std::string kind, quoteKey;
    TRY(rows.Scan(id, kind, quoteKey));
    out[InsightKey(kind, quoteKey)].push_back(id);
  }
  return out;
}

// ---------------------------------------------------------------- corrections

void correction::apply(Insight& in) const {
  // An empty text means the correction has no wording of its own, since loadCorrections turns NULL
  // into "", and the reading's text stays.
  if (!text.empty()) in.Text = text;
  std::vector<Subject> kept;
  // Room is what the owner's added links leave of kSubjects: with two added, the reading may bring
  // kSubjects - 2 others. The comparison comes first because the subtraction is unsigned and would
  // wrap to a huge number if there were more added links than the limit.
  std::size_t others = 0, room = added.size() < kSubjects ? kSubjects - added.size() : 0;
  for (auto& s : in.Subjects) {
    auto k = s.key();
    // Removed subjects are dropped before anything is counted, so they take no room from the ones
    // behind them.
    if (removed.contains(k)) continue;
    // A subject that the owner also added is kept without counting against room, because its place
    // is already reserved in added.size(). Other subjects are kept in reading order until the room
    // is used up.
    if (hasKey(added, k)) {
      kept.push_back(std::move(s));
    } else if (others < room) {
      ++others;
      kept.push_back(std::move(s));
    }
  }
  in.Subjects = merge(std::move(kept), added);
}

Result<std::map<std::string, correction>> loadCorrections(const db::Tx& tx, const std::string& noteID) {
  std::map<std::string, correction> out;
  std::map<std::int64_t, std::string> keyOf;
  {
    auto rows = TRY(tx.Query("SELECT id, kind, quote_key, not_right, text FROM note_insight_corrections WHERE note_id = ?",
                             noteID));
    while (TRY(rows.Next())) {
      correction c;
      std::string kind, quoteKey;
      std::optional<std::string> t;
      TRY(rows.Scan(c.id, kind, quoteKey, c.notRight, t));
      c.text = t.value_or("");
      std::string key = InsightKey(kind, quoteKey);
      // Link changes refer to a correction by id, while the result is keyed by insight key; keyOf
      // carries the second query from one to the other.
      keyOf[c.id] = key;
      out[key] = std::move(c);
    }
  }
  if (out.empty()) return out;
  // Link changes come back in key order, so added links reach a later reading sorted by key and
  // not in the order the owner sent them.
  auto rows = TRY(tx.Query("SELECT l.correction_id, l.key, l.added, l.type, "
                           "coalesce(l.person_id, l.project_id, l.task_id, l.company_id), l.name "
                           "FROM note_insight_link_changes l JOIN note_insight_corrections c ON c.id = l.correction_id "
                           "WHERE c.note_id = ? ORDER BY l.correction_id, l.key",
                           noteID));
  while (TRY(rows.Next())) {
    std::int64_t cid = 0;
    bool added = false;
    std::string key, type, name;
    std::optional<std::string> id;
    TRY(rows.Scan(cid, key, added, type, id, name));
    auto& c = out[keyOf[cid]];
    // An added link is rebuilt as a full subject, with the relation "about" for tasks and "owner"
    // as its match. For a removal the key is enough, as apply compares nothing else.
    if (added)
      c.added.push_back(Subject{.Type = type,
                                .ID = id.value_or(""),
                                .Name = name,
                                .TaskRelation = type == "task" ? "about" : "",
                                .MatchedBy = "owner"});
    else
      c.removed.insert(key);
  }
  return out;
}

namespace {

// Looks for the insight among this note's own, so an id that belongs to another note is answered
// with not found, like one that doesn't exist.
Result<StoredInsight> insightOf(const db::Tx& tx, const std::string& noteID, std::int64_t insightID) {
  auto all = TRY(loadInsights(tx, noteID));
  for (auto& i : all)
    if (i.ID == insightID) return std::move(i);
  return Fail(api::NotFound());
}

Result<std::int64_t> ensureCorrection(const db::Tx& tx, const std::string& noteID, const StoredInsight& in) {
  std::int64_t at = now(tx), id = 0;
  // DO UPDATE and not DO NOTHING, because RETURNING gives no row when a conflict is ignored, and
  // the id is needed either way. An existing correction keeps its created_at, wording and
  // not_right mark.
  TRY(tx.QueryRow("INSERT INTO note_insight_corrections (note_id, kind, quote_key, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT (note_id, kind, quote_key) DO UPDATE SET updated_at = excluded.updated_at "
                  "RETURNING id",
                  noteID, in.Kind, in.QuoteKey, at, at)
          .Scan(id));
  return id;
}

Status saveLinkChange(const db::Tx& tx, std::int64_t correctionID, const Subject& s, bool added) {
  // A removal stores NULL in all four id columns; its key says which subject is meant.
  auto idFor = [&](std::string_view type) { return added && s.Type == type ? orNull(s.ID) : std::nullopt; };
  std::string name = text::CapRunes(s.Name, 200);
  if (name.empty()) name = s.Type;
  // There is one row per correction and key, so the latest change wins. Adding a person and later
  // removing them turns the same row from added to removed and clears its person_id.
  TRY(tx.Exec("INSERT INTO note_insight_link_changes (correction_id, key, added, type, person_id, project_id, task_id, "
              "company_id, name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (correction_id, key) DO UPDATE SET "
              "added = excluded.added, person_id = excluded.person_id, project_id = excluded.project_id, "
              "task_id = excluded.task_id, company_id = excluded.company_id, name = excluded.name",
              correctionID, text::CapRunes(s.key(), 600), added, s.Type, idFor("person"), idFor("project"),
              idFor("task"), idFor("company"), name));
  return {};
}

// The insight's subjects after the owner's links, or their problems.
Result<std::vector<Subject>> linked(const db::Tx& tx, const StoredInsight& in, const std::vector<Link>& links,
                                    valid::Errors& errs) {
  std::vector<Subject> out;
  // Too long a list is refused before any lookup is made.
  if (links.size() > kSubjects) {
    errs.Add("subjects", fmt::format("is too long (maximum is {} links)", kSubjects));
    return out;
  }
  // IDs are collected by type so that each type is looked up in one call, not one per link.
  std::vector<std::string> personIDs, projectIDs, taskIDs, companyIDs;
  for (const auto& l : links) {
    if (l.ID.empty()) continue;
    if (l.Type == "person") personIDs.push_back(l.ID);
    if (l.Type == "project") projectIDs.push_back(l.ID);
    if (l.Type == "task") taskIDs.push_back(l.ID);
    if (l.Type == "company") companyIDs.push_back(l.ID);
  }
  auto foundPeople = TRY(people::Lookup(tx, personIDs));
  auto foundProjects = TRY(projects::Refs(tx, projectIDs));
  auto foundTasks = TRY(tasks::Refs(tx, taskIDs));
  auto foundCompanies = TRY(companies::Names(tx, companyIDs));

  std::set<std::string> said, seen, addedPeople;
  // Each message is reported once, however many links cause it: three links of an unknown type
  // give one error.
  auto problem = [&](const std::string& m) {
    if (said.insert(m).second) errs.Add("subjects", m);
  };
  for (const auto& l : links) {
    Subject s{.Type = l.Type};
    if (l.Type == "name") {
      s.Name = l.Name;
    } else if (l.Type == "event") {
    } else if (l.Type == "person" || l.Type == "project" || l.Type == "task" || l.Type == "company") {
      s.ID = l.ID;
      if (l.ID.empty()) s.Name = l.Name;
    } else {
      problem("has a link of an unknown type");
      continue;
    }
    std::string key = s.key();
    if (!seen.insert(key).second) {
      problem("can't have the same link twice");
      continue;
    }
    // A link the insight already has is copied from the stored subject, with its relation, choices
    // and match. It isn't checked against the lookups, so the owner can keep a link to a person
    // deleted since and still change the others.
    if (auto it = std::find_if(in.Subjects.begin(), in.Subjects.end(), [&](const Subject& x) { return x.key() == key; });
        it != in.Subjects.end()) {
      out.push_back(*it);
      continue;
    }
    // Events and names can't be added by the owner, so one that got past the search above is
    // refused.
    if (s.Type == "event" || s.Type == "name") {
      problem("can only keep the event or a name the insight already has");
      continue;
    }
    bool ok = false;
    if (s.Type == "person") {
      // The stored name comes from the record that was found, not from what the owner sent. Only
      // people newly added here go into addedPeople; those kept from the insight have already been
      // handled above.
      if (auto p = foundPeople.find(s.ID); p != foundPeople.end() && !p->second.Deleted) {
        s.Name = p->second.Name, ok = true;
        addedPeople.insert(s.ID);
      }
    } else if (s.Type == "project") {
      if (auto p = foundProjects.find(s.ID); p != foundProjects.end() && !p->second.Deleted) s.Name = p->second.Name, ok = true;
    } else if (s.Type == "task") {
      if (auto t = foundTasks.find(s.ID); t != foundTasks.end() && !t->second.Deleted)
        s.Name = t->second.Title, s.TaskRelation = "about", ok = true;
    } else if (auto c = foundCompanies.find(s.ID); c != foundCompanies.end()) {
      s.Name = c->second, ok = true;
    }
    if (!ok) {
      problem(fmt::format("has a {} that doesn't exist or has been deleted", s.Type));
      continue;
    }
    s.MatchedBy = "owner";
    out.push_back(std::move(s));
  }
  // Adding a person settles an open name that listed them as a choice. If a name has the choices
  // p1 and p2 and the owner adds p2, the name is dropped even if it was sent as a link to keep.
  // Correct then sees it as missing and records its removal, so later readings drop it too.
  std::erase_if(out, [&](const Subject& s) {
    return s.Type == "name" &&
           std::any_of(s.Choices.begin(), s.Choices.end(), [&](const std::string& id) { return addedPeople.contains(id); });
  });
  return out;
}

}  // namespace

Status Correct(const db::Tx& tx, const std::string& noteID, std::int64_t insightID, const std::optional<std::string>& text,
               const std::optional<std::vector<Link>>& links) {
  // A missing text or link list means "leave as it is"; an empty link list removes every subject.
  // Both inputs are checked in full before the first write, so the owner gets all problems at once
  // and a refused request changes nothing.
  auto in = TRY(insightOf(tx, noteID, insightID));
  valid::Errors errs;
  std::string wording;
  if (text) {
    wording = text::Squish(*text);
    if (wording.empty())
      errs.Add("text", "can't be blank");
    else if (RuneCount(wording) > 500)
      errs.Add("text", "is too long (maximum is 500 characters)");
  }
  std::vector<Subject> subjects = in.Subjects;
  if (links) subjects = TRY(linked(tx, in, *links, errs));
  TRY(errs.Err());

  bool changed = text && wording != in.Text;
  // Compares the old and new subjects by key. From A, B to B, C it records A as removed and C as
  // added, and nothing for B. A mere change of order gives no changes and, with the same wording,
  // ends without a write.
  std::vector<std::pair<Subject, bool>> changes;
  for (const auto& s : in.Subjects)
    if (!hasKey(subjects, s.key())) changes.emplace_back(s, false);
  for (const auto& s : subjects)
    if (!hasKey(in.Subjects, s.key())) changes.emplace_back(s, true);
  if (!changed && changes.empty()) return {};

  auto cid = TRY(ensureCorrection(tx, noteID, in));
  if (changed) {
    // The wording is written twice: in the correction for later readings, and in the insight so
    // that the current one shows it at once.
    TRY(tx.Exec("UPDATE note_insight_corrections SET text = ? WHERE id = ?", wording, cid));
    TRY(tx.Exec("UPDATE note_insights SET text = ? WHERE id = ?", wording, in.ID));
  }
  for (const auto& [s, added] : changes) TRY(saveLinkChange(tx, cid, s, added));
  if (!changes.empty()) {
    // The whole list is written again, not just the changes, so that positions run from 1 without
    // gaps in the order the owner sent.
    TRY(tx.Exec("DELETE FROM note_insight_subjects WHERE insight_id = ?", in.ID));
    std::int64_t p = 0;
    for (const auto& s : subjects) TRY(insertSubject(tx, in.ID, ++p, s));
  }
  return {};
}

Status MarkNotRight(const db::Tx& tx, const std::string& noteID, std::int64_t insightID, const std::string& version) {
  auto in = TRY(insightOf(tx, noteID, insightID));
  std::optional<std::string> readText;
  auto r = tx.QueryRow("SELECT read_text FROM note_readings WHERE note_id = ?", noteID).Scan(readText);
  // A missing reading row isn't an error here; the feedback is then stored with an empty note
  // text.
  if (!r && !r.error().Is(db::ErrNoRows())) return Fail(r.error());
  // The feedback holds a copy of the subjects as they are now, owner's changes included, so it
  // doesn't depend on subject rows that a later reading replaces. Empty fields are left out, but
  // type and name are always written.
  boost::json::array subjects;
  for (const auto& s : in.Subjects) {
    boost::json::object o{{"type", s.Type}};
    if (!s.ID.empty()) o["id"] = s.ID;
    o["name"] = s.Name;
    if (!s.TaskRelation.empty()) o["task_relation"] = s.TaskRelation;
    if (!s.Choices.empty()) {
      boost::json::array c;
      for (const auto& id : s.Choices) c.emplace_back(id);
      o["choices"] = std::move(c);
    }
    if (!s.MatchedBy.empty()) o["matched_by"] = s.MatchedBy;
    subjects.push_back(std::move(o));
  }
  // Marking the same insight again keeps the first feedback row with its text and version.
  TRY(tx.Exec("INSERT INTO note_insight_feedback (note_id, insight_id, verdict, kind, text, quote, subjects, note_text, "
              "version, created_at) VALUES (?, ?, 'not_right', ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (insight_id) DO NOTHING",
              noteID, in.ID, in.Kind, in.Text, in.Quote, boost::json::serialize(subjects),
              text::CapRunes(readText.value_or(""), 100000), version.empty() ? std::string("unknown") : version, now(tx)));
  // The mark itself lives in the correction, under kind and quote key, so it still holds when a
  // later reading stores the insight under a new id.
  auto cid = TRY(ensureCorrection(tx, noteID, in));
  TRY(tx.Exec("UPDATE note_insight_corrections SET not_right = 1 WHERE id = ?", cid));
  return {};
}

Status UnmarkNotRight(const db::Tx& tx, const std::string& noteID, std::int64_t insightID) {
  auto in = TRY(insightOf(tx, noteID, insightID));
  TRY(tx.Exec("DELETE FROM note_insight_feedback WHERE insight_id = ?", in.ID));
  {
    std::vector<std::int64_t> left;
    // Feedback without an insight id can't be matched by id, so it is matched by kind and quote.
    // The table is asked for no quote key, so the key is made from each quote in code and compared
    // with the insight's stored one.
    auto rows = TRY(tx.Query("SELECT id, quote FROM note_insight_feedback WHERE note_id = ? AND insight_id IS NULL AND kind = ?",
                             noteID, in.Kind));
    while (TRY(rows.Next())) {
      std::int64_t id = 0;
      std::string quote;
      TRY(rows.Scan(id, quote));
      if (storedQuoteKey(quote) == in.QuoteKey) left.push_back(id);
    }
    // The ids are gathered first and deleted after the loop, so the table isn't changed while the
    // query is still reading it.
    for (auto id : left) TRY(tx.Exec("DELETE FROM note_insight_feedback WHERE id = ?", id));
  }
  TRY(tx.Exec("UPDATE note_insight_corrections SET not_right = 0 WHERE note_id = ? AND kind = ? AND quote_key = ?", noteID,
              in.Kind, in.QuoteKey));
  // Removes the note's corrections that no longer say anything: no mark, no wording and no link
  // changes. One that still has a wording or a link change stays and goes on applying to later
  // readings. The mark has to be cleared first, or this insight's correction wouldn't qualify.
  TRY(tx.Exec("DELETE FROM note_insight_corrections WHERE note_id = ? AND not_right = 0 AND text IS NULL AND NOT EXISTS "
              "(SELECT 1 FROM note_insight_link_changes l WHERE l.correction_id = note_insight_corrections.id)",
              noteID));
  return {};
}

}  // namespace velmo::insights
