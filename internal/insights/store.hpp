// A note's stored reading: the state of its insights and summary, the
// insights themselves with their subjects, and the owner's corrections,
// which outlive readings and are applied to every later reading that finds
// the same insight (same kind and quote key). Everything runs inside the
// caller's transaction.
//
//   auto d = TRY(insights::LoadDigests(tx, noteID));
//   TRY(insights::SaveInsights(tx, {.NoteID = id, .Digest = digest, ..., .Insights = checked}));
//   auto stored = TRY(insights::Load(tx, noteID));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/db.hpp"
#include "insights/insights.hpp"

namespace velmo::insights {

// The digests of the prompts a note's stored reading came from.
struct Digests {
  std::string Insights, Summary, Version;
  bool SummaryRemoved = false;
};

struct StoredInsight : Insight {
  std::int64_t ID = 0;
  std::int64_t FirstSeenAt = 0;
  std::string QuoteKey;  // as stored
  bool NotRight = false, Edited = false;
};

// A note's reading for the API.
struct Stored {
  std::string InsightsState, InsightsError, InsightsModel;
  std::optional<std::int64_t> InsightsReadAt;
  std::string SummaryState, Summary, SummaryError, SummaryModel;
  std::optional<std::int64_t> SummaryReadAt;
  bool Truncated = false;
  std::string Version;
  std::int64_t ReadVersion = 0;
  bool SummaryRemoved = false;
  std::vector<StoredInsight> Insights;
  bool Read = false;  // the note has a reading row
};

// The outcome of one insights reading.
struct InsightsOutcome {
  std::string NoteID, Digest, Model, Version;
  std::int64_t EditVersion = 0;
  std::string Text;
  bool Truncated = false;
  std::vector<Insight> Insights;
  std::string Failure;  // empty on success
};

// The outcome of one summary step.
struct SummaryOutcome {
  std::string NoteID, Digest, Model, Version, Summary, Failure;
  bool Short = false, Forced = false;
};

Result<Digests> LoadDigests(const db::Tx& tx, const std::string& noteID);
// Records that the note's insights are current at that edit version.
Status Checked(const db::Tx& tx, const std::string& noteID, std::int64_t editVersion);
Status SaveInsights(const db::Tx& tx, const InsightsOutcome& o);
Status SaveSummary(const db::Tx& tx, const SummaryOutcome& o);
Status RemoveSummary(const db::Tx& tx, const std::string& noteID);
Result<Stored> Load(const db::Tx& tx, const std::string& noteID);

Result<std::vector<StoredInsight>> loadInsights(const db::Tx& tx, const std::string& noteID);
// The ids of the stored insights under each insight key, in position
// order. The key is made from the stored quote key, never recomputed from
// the stored quote.
Result<std::map<std::string, std::vector<std::int64_t>>> storedKeys(const db::Tx& tx, const std::string& noteID);
Status insertSubject(const db::Tx& tx, std::int64_t insightID, std::int64_t position, const Subject& s);

// ---------------------------------------------------------------- corrections

struct correction {
  std::int64_t id = 0;
  bool notRight = false;
  std::string text;
  std::set<std::string> removed;  // subject keys
  std::vector<Subject> added;
  // The owner's wording and links, on an insight of a new reading.
  void apply(Insight& in) const;
};

// A link as the owner sends it.
struct Link {
  std::string Type, ID, Name;
};

// The note's corrections under their insight keys.
Result<std::map<std::string, correction>> loadCorrections(const db::Tx& tx, const std::string& noteID);
// The owner's wording (when given) and links (when given) of a stored insight.
Status Correct(const db::Tx& tx, const std::string& noteID, std::int64_t insightID, const std::optional<std::string>& text,
               const std::optional<std::vector<Link>>& links);
Status MarkNotRight(const db::Tx& tx, const std::string& noteID, std::int64_t insightID, const std::string& version);
Status UnmarkNotRight(const db::Tx& tx, const std::string& noteID, std::int64_t insightID);

// ---------------------------------------------------------------- candidates

// The note as the gathering reads it.
struct NoteSource {
  std::string Text;
  std::vector<std::string> PersonIDs, ProjectIDs, TaskIDs;  // @mentions and attached tasks
  bool HasEvent = false;  // linked to a calendar event
  std::string EventTitle, EventStartOn;  // as stored with the link
};
// The linked event as the calendar presents it.
struct EventSource {
  std::string Title;
  std::vector<std::string> AttendeePersonIDs, AttendeeNames;
};

// What the note may be about, keyed for the model.
Result<Candidates> Gather(const db::Tx& tx, const std::optional<EventSource>& event, const NoteSource& note);

// ---------------------------------------------------------------- about people

// One stored insight linked to people, with its note.
struct About {
  std::string NoteID, NoteTitle, NoteKind;
  std::int64_t NoteCreatedAt = 0;
  std::string Kind, Text, QuoteKey;
  bool Open = false;
  std::string EventOn, EventUntil, CheckOn, Lifespan;
  std::vector<std::string> People;     // every linked person, in subject order
  std::vector<std::string> SameTasks;  // tasks that are the same promise
};

// The insights of live notes linked to any of the people, not marked not
// right, from notes created at or after the cutoff (lasting ones however
// old): newest note first, then by position.
Result<std::vector<About>> AboutPeople(const db::Tx& tx, const std::vector<std::string>& people, std::int64_t cutoff);

}  // namespace velmo::insights
