// The note analysis operations: the stored reading of a note as the web
// application shows it, reading a note now, and the owner's corrections.
#include <optional>

#include "ai/handlers.hpp"
#include "ai/internal.hpp"
#include "api/answer.hpp"
#include "api/decode.hpp"
#include "api/models/ai.gen.hpp"
#include "api/time.hpp"
#include "companies/companies.hpp"
#include "insights/store.hpp"
#include "jobs/jobs.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/tasks.hpp"

namespace velmo::ai {

namespace {

// An empty or unreadable stored date becomes none, so one bad date leaves out a field and doesn't
// fail the whole analysis.
std::optional<api::Date> dateOf(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto d = api::Date::Parse(s);
  if (!d) return std::nullopt;
  return *d;
}

// The store keeps "not set" as an empty string, while the response leaves the field without a
// value.
std::optional<std::string> textOrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The stored subjects with the current names of their records.
Result<std::map<std::int64_t, std::vector<api::NoteInsightSubject>>> subjectsJSON(
    const db::Tx& tx, const std::vector<insights::StoredInsight>& list) {
  // The first pass only gathers ids by type, so each kind of record is looked up once for the
  // whole list and not once per subject.
  std::vector<std::string> personIDs, projectIDs, taskIDs, companyIDs;
  for (const auto& in : list)
    for (const auto& s : in.Subjects) {
      if (s.Type == "person" && !s.ID.empty()) personIDs.push_back(s.ID);
      // A "name" subject carries candidate people instead of one record; their ids join the same
      // people lookup.
      if (s.Type == "name") personIDs.insert(personIDs.end(), s.Choices.begin(), s.Choices.end());
      if (s.Type == "project" && !s.ID.empty()) projectIDs.push_back(s.ID);
      if (s.Type == "task" && !s.ID.empty()) taskIDs.push_back(s.ID);
      if (s.Type == "company" && !s.ID.empty()) companyIDs.push_back(s.ID);
    }
  auto foundPeople = TRY(people::Lookup(tx, personIDs));
  auto foundProjects = TRY(projects::Refs(tx, projectIDs));
  auto foundTasks = TRY(tasks::Refs(tx, taskIDs));
  auto foundCompanies = TRY(companies::Names(tx, companyIDs));
  std::map<std::int64_t, std::vector<api::NoteInsightSubject>> out;
  for (const auto& in : list) {
    // Makes the entry even for an insight without subjects, so every insight in the list has a key
    // in the result.
    auto& subjects = out[in.ID];
    for (const auto& s : in.Subjects) {
      api::NoteInsightSubject j{.name = s.Name, .type = s.Type};
      j.matched_by = textOrNull(s.MatchedBy);
      // A task subject stored without a relation is shown as "about".
      if (s.Type == "task") j.task_relation = s.TaskRelation.empty() ? std::string("about") : s.TaskRelation;
      // Candidates that are missing or deleted are left out, so the list of choices may end up
      // empty.
      if (s.Type == "name")
        for (const auto& id : s.Choices)
          if (auto p = foundPeople.find(id); p != foundPeople.end() && !p->second.Deleted)
            j.choices.push_back({.id = id, .name = p->second.Name});
      bool record = s.Type == "person" || s.Type == "project" || s.Type == "task" || s.Type == "company";
      if (record) {
        // Counts as deleted until a lookup finds the record. If none does, the subject keeps its
        // stored name and has no id. If one does, the record's current name replaces the stored
        // one: a project stored as "Alpha" and since renamed "Beta" is shown as "Beta". A record
        // found but marked deleted keeps its id and name with the flag set.
        j.deleted = true;
        auto found = [&](const std::string& name, bool deleted) {
          j.id = s.ID, j.name = name, j.deleted = deleted;
        };
        if (s.Type == "person") {
          if (auto p = foundPeople.find(s.ID); p != foundPeople.end()) found(p->second.Name, p->second.Deleted);
        } else if (s.Type == "project") {
          if (auto p = foundProjects.find(s.ID); p != foundProjects.end()) found(p->second.Name, p->second.Deleted);
        } else if (s.Type == "task") {
          if (auto t = foundTasks.find(s.ID); t != foundTasks.end()) found(t->second.Title, t->second.Deleted);
        } else if (auto c = foundCompanies.find(s.ID); c != foundCompanies.end()) {
          // The company lookup gives only names, with no deleted flag, so a company that is found
          // counts as live.
          found(c->second, false);
        }
      }
      subjects.push_back(std::move(j));
    }
  }
  return out;
}

}  // namespace

// Builds the answer shared by the GET, the request to read now and each owner correction, so they
// all return the same shape. It reads everything through the caller's transaction.
Result<api::NoteAnalysis> noteAnalysis(const db::Tx& tx, const Service& s, const std::string& noteID) {
  if (!s.Readings.Readable) return Fail(api::NotFound());
  auto [editVersion, readable] = TRY(s.Readings.Readable(tx, noteID));
  auto stored = TRY(insights::Load(tx, noteID));
  // The closing colon ends the note id inside the key, so the id "ab" can't be taken for the start
  // of "abc".
  auto queued = TRY(jobs::Queued(tx, "insights:" + noteID + ":"));
  // The result of findTask is dereferenced at once, so "note_insights" must remain a known task
  // key.
  auto tm = TRY(taskModel(tx, *findTask("note_insights")));

  api::NoteAnalysis a;
  a.enabled = tm.m.has_value();
  a.truncated = stored.Truncated;
  a.summary_removed = stored.SummaryRemoved;
  // The order decides which state wins. A running or queued job hides the stored outcome, so a
  // failed note that is being tried again shows "queued". A stored outcome in turn comes before
  // the length and the settings: a note read earlier and then cut short still shows "read". Only
  // with nothing stored do those count, and a short note is "too_short" even when the task has no
  // model.
  if (queued && queued->running)
    a.status = "reading";
  else if (queued)
    a.status = "queued", a.run_at = api::Time(queued->runAt);
  else if (stored.InsightsState == "failed")
    a.status = "failed";
  else if (stored.InsightsState == "read")
    a.status = "read";
  else if (!readable)
    a.status = "too_short";
  else if (a.enabled)
    a.status = "not_read";
  else
    a.status = "off";
  a.error = textOrNull(stored.InsightsError);
  a.model = textOrNull(stored.InsightsModel);
  a.version = textOrNull(stored.Version);
  if (stored.InsightsReadAt) {
    a.read_at = api::Time(db::Time(*stored.InsightsReadAt));
    // Stale means edited since the reading: read at edit version 4 and now at 5, for example. It
    // is set only when there is a reading time.
    a.stale = editVersion != stored.ReadVersion;
  }
  // The summary has a state, error and model of its own, apart from those of the insights, and is
  // absent while its state is empty.
  if (!stored.SummaryState.empty()) {
    api::NoteAnalysisSummary sum{.status = stored.SummaryState};
    sum.error = textOrNull(stored.SummaryError);
    sum.markdown = textOrNull(stored.Summary);
    sum.model = textOrNull(stored.SummaryModel);
    if (stored.SummaryReadAt) sum.read_at = api::Time(db::Time(*stored.SummaryReadAt));
    a.summary = std::move(sum);
  }
  // Keyed by insight id; the loop below moves each list out of the map into its insight.
  auto subjects = TRY(subjectsJSON(tx, stored.Insights));
  for (const auto& in : stored.Insights) {
    api::NoteInsight j{.edited = in.Edited,
                       .first_seen_at = api::Time(db::Time(in.FirstSeenAt)),
                       .id = in.ID,
                       .kind = in.Kind,
                       .lifespan = in.Lifespan,
                       .not_right = in.NotRight,
                       .open = in.Open,
                       .quote = in.Quote,
                       .subjects = std::move(subjects[in.ID]),
                       .text = in.Text};
    j.check_on = dateOf(in.CheckOn);
    j.event_on = dateOf(in.EventOn);
    j.event_until = dateOf(in.EventUntil);
    a.insights.push_back(std::move(j));
  }
  return a;
}

void Handlers::GetNoteAnalysis(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::NoteAnalysisResponse> {
    return api::NoteAnalysisResponse{TRY(noteAnalysis(tx, *S, id))};
  });
}

// Answers 202 because the reading itself is done later by a job. The first function checks and
// queues, and the second renders the analysis as it then stands.
void Handlers::AnalyzeNote(W& w, R& r, std::string id, api::AnalyzeNoteParams) {
  // Checked before the write starts, so a client over its limit queues nothing.
  if (auto st = S->allow(r, ratelimit::DocumentAnalysis); !st) return api::Fail(w, r, st.error());
  api::Write(w, r, *S->DB, 202, api::Rendered([&](db::Tx& tx) -> Result<std::string> {
    if (!S->Readings.Readable) return Fail(api::NotFound());
    auto [version, readable] = TRY(S->Readings.Readable(tx, id));
    auto tm = TRY(taskModel(tx, *findTask("note_insights")));
    // Each check returns as soon as it fails, so the owner sees one message at a time. The model
    // comes first: a short note without a model for the task gets the settings message.
    valid::Errors errs = fieldErrors();
    if (!tm.m) {
      errs.Add("base", "Turn on Note insights in Settings \u2192 AI Features, and give it a model, first");
      TRY(errs.Err());
    }
    if (!readable) {
      errs.Add("base", "This note is too short to read");
      TRY(errs.Err());
    }
    // Due at once, unlike the reading queued after a save, which waits 10 minutes. The edit
    // version is the one returned with the readable check above.
    TRY(enqueueInsights(tx, id, version, true, 0, tx.Now()));
    return id;
  },
  [&](const db::Tx& tx, const std::string&) -> Result<api::NoteAnalysisResponse> {
    return api::NoteAnalysisResponse{TRY(noteAnalysis(tx, *S, id))};
  }));
}

namespace {

// Each field records whether it was sent (Set) beside its Value. UpdateNoteInsight copies only the
// values, so nothing there tells an absent field from a default one.
struct linkInput {
  api::Opt<std::string> type, id, name;
};
// Boost.Describe exposes just the members listed here, so a new field has to be added to this list
// as well.
BOOST_DESCRIBE_STRUCT(linkInput, (), (type, id, name))

struct insightInput {
  api::Opt<std::string> text;  // null counts as empty
  // Set tells an absent list from an empty one, and the two are passed on differently.
  api::Opt<std::vector<linkInput>> subjects;
};
BOOST_DESCRIBE_STRUCT(insightInput, (), (text, subjects))

}  // namespace

// One owner change of a note's reading, then the analysis.
template <class F>
void feedback(Handlers& h, http::ResponseWriter& w, http::Request& r, const std::string& id, F change) {
  // The change runs first and returns the note id; the analysis is then rendered, so the owner
  // gets the state after the correction.
  api::Write(w, r, *h.S->DB, 200, api::Rendered(
                                      [&](db::Tx& tx) -> Result<std::string> {
                                        if (!h.S->Readings.Readable) return Fail(api::NotFound());
                                        // Called only for its 404 on a missing note. The readable
                                        // flag is ignored, so the reading of a note that has
                                        // become too short can still be corrected.
                                        TRY(h.S->Readings.Readable(tx, id));
                                        // A failure here ends the function before the id is
                                        // returned, and no analysis is rendered.
                                        TRY(change(tx));
                                        return id;
                                      },
                                      [&](const db::Tx& tx, const std::string&) -> Result<api::NoteAnalysisResponse> {
                                        return api::NoteAnalysisResponse{TRY(noteAnalysis(tx, *h.S, id))};
                                      }));
}

void Handlers::UpdateNoteInsight(W& w, R& r, std::string id, std::int64_t insightID) {
  insightInput in;
  if (auto st = api::Decode(r, "insight", in); !st) return api::Fail(w, r, st.error());
  // A body such as {} asks for no change and is refused with 400 before any transaction is opened.
  if (!in.text.Set && !in.subjects.Set) {
    return api::Fail(w, r,
                     Error(api::Error{.Status = 400,
                                      .Code = "invalid_parameter",
                                      .Message = "insight is missing or invalid.",
                                      .Details = {{"insight", {"is missing or invalid"}}}}));
  }
  // Stays none when the text wasn't sent, which is distinct from an empty text.
  std::optional<std::string> text;
  if (in.text.Set) text = in.text.Value;
  std::optional<std::vector<insights::Link>> links;
  if (in.subjects.Set) {
    // Makes the list exist before it is filled, so "subjects": [] is passed on as an empty list
    // and not as none.
    links.emplace();
    for (const auto& l : in.subjects.Value)
      links->push_back({l.type.Value, l.id.Value, l.name.Value});
  }
  feedback(*this, w, r, id, [&](const db::Tx& tx) { return insights::Correct(tx, id, insightID, text, links); });
}

void Handlers::MarkNoteInsightNotRight(W& w, R& r, std::string id, std::int64_t insightID) {
  feedback(*this, w, r, id, [&](const db::Tx& tx) -> Status {
    // Loads the reading in the same transaction as the mark, so the version passed along is that
    // of the stored reading being marked.
    auto stored = TRY(insights::Load(tx, id));
    return insights::MarkNotRight(tx, id, insightID, stored.Version);
  });
}

// Needs no version, so unlike the marking it doesn't load the reading first.
void Handlers::UnmarkNoteInsightNotRight(W& w, R& r, std::string id, std::int64_t insightID) {
  feedback(*this, w, r, id, [&](const db::Tx& tx) { return insights::UnmarkNotRight(tx, id, insightID); });
}

// Goes through feedback as well, so a missing note answers 404 before any removal is tried.
void Handlers::RemoveNoteSummary(W& w, R& r, std::string id) {
  feedback(*this, w, r, id, [&](const db::Tx& tx) { return insights::RemoveSummary(tx, id); });
}

}  // namespace velmo::ai
