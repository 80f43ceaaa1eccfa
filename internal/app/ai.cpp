// The AI service in the composition root: made after the stores, following
// the notes and documents stores, its job kinds registered, its handlers
// given to the facade.
#include "ai/ai.hpp"
#include "briefings/briefings.hpp"

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "calendar/reads.hpp"
#include "doctypes/doctypes.hpp"
#include "documents/documents.hpp"
#include "jobs/jobs.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"

namespace velmo::app {

namespace {

// Readable notes without a current reading of the insights.
constexpr std::string_view kUnread =
    "NOT EXISTS (SELECT 1 FROM note_readings r WHERE r.note_id = n.id AND r.version = ? AND r.insights_state = 'read')";

// The notes store's side of the title job, and its saves.
void followNotes(ai::Service& s, notes::Store& n) {
  // A note the store gives no title source for comes back as an empty optional, not as an error;
  // TRY sends on only real failures. The fields are filled by position, so a change to the order
  // in ai::TitleSource must be matched here.
  s.Notes.ForTitle = [](const db::Tx& tx, const std::string& id,
                        std::int64_t version) -> Result<std::optional<ai::TitleSource>> {
    auto src = TRY(notes::ForTitle(tx, id, version));
    if (!src) return std::optional<ai::TitleSource>();
    return std::optional(ai::TitleSource{src->Text, src->Digest, src->MayTitle, src->MayKind, src->Title,
                                         src->TitleDigest, src->Kind, src->KindDigest});
  };
  s.Notes.AutoTitleVersion = notes::AutoTitleVersion;
  // The id, title and digest are all strings, so swapping two of them would still compile; keep
  // the order the notes store expects. The kind's callback below has the same shape.
  s.Notes.ApplyGeneratedTitle = [](const db::Tx& tx, const std::string& id, const std::string& title,
                                   const std::string& digest, std::int64_t version) {
    return notes::ApplyGeneratedTitle(tx, id, title, digest, version);
  };
  s.Notes.ApplyGeneratedKind = [](const db::Tx& tx, const std::string& id, const std::string& kind,
                                  const std::string& digest, std::int64_t version) {
    return notes::ApplyGeneratedKind(tx, id, kind, digest, version);
  };
  s.Notes.ReleaseTitle = notes::ReleaseTitle;
  s.Notes.UntitledAfter = [](const db::Tx& tx, const std::string& after,
                             int limit) -> Result<std::vector<ai::NoteVersion>> {
    auto got = TRY(notes::UntitledAfter(tx, after, limit));
    std::vector<ai::NoteVersion> out;
    out.reserve(got.size());
    for (auto& u : got) out.push_back({std::move(u.ID), u.EditVersion});
    return out;
  };
  s.UntitledCount = notes::UntitledCount;
  // Runs on the saving transaction, so work queued by noteSaved shares its fate with the save. The
  // flags tell the service what changed. The lambda holds the service by reference, which must
  // therefore outlive the store's use of this hook.
  n.Hooks.Saved.Add([&s](const db::Tx& tx, const notes::Saved& saved) {
    return s.noteSaved(tx, ai::SavedNote{saved.ID, saved.Created, saved.TitleChanged, saved.BodyChanged});
  });
}

// The notes store's side of the insights reading, its saves and link
// changes.
void followReadings(ai::Service& s, notes::Store& n) {
  s.Readings.ForReading = [](const db::Tx& tx, const std::string& id) -> Result<std::optional<ai::NoteReading>> {
    auto got = TRY(notes::ForReading(tx, id));
    if (!got) return std::optional<ai::NoteReading>();
    // Filled by position. The event's title, day and link start empty and are set below only for a
    // note with a linked event.
    ai::NoteReading r{got->ID,       got->Title,     got->Kind,      got->Text,     got->Truncated,
                      got->Words,    got->CreatedAt, got->EditVersion, got->PersonIDs, got->ProjectIDs,
                      got->TaskIDs,  got->Event.has_value(), {}, {}, {}};
    if (got->Event) {
      r.EventTitle = got->Event->Title;
      r.EventStartOn = got->Event->StartOn;
      // The link is carried as a type-erased value, so the service needn't know the notes store's
      // type. followNoteEvents casts it back, and the cast works only for exactly
      // notes::EventLink.
      r.EventLink = *got->Event;
    }
    return std::optional(std::move(r));
  };
  s.Readings.Readable = notes::ReadState;
  s.Readings.Unread = [](const db::Tx& tx, std::int64_t createdAt, const std::string& before, int limit,
                         std::int64_t* last) -> Result<std::vector<ai::NoteVersion>> {
    // Fills the one placeholder in kUnread. A note counts as read only if a row has both this
    // version and the state 'read': one with an "insights-4" row in another state is still listed,
    // as is one read under another version. InsightsBackfillCount below must bind the same
    // version, or its count would no longer match this list.
    const db::Arg args[] = {db::Arg(std::string_view("insights-4"))};
    auto got = TRY(notes::ReadableBefore(tx, createdAt, before, kUnread, args, limit));
    std::vector<ai::NoteVersion> out;
    for (auto& g : got) out.push_back({std::move(g.ID), g.EditVersion});
    // Gives the caller the creation time of the page's final note, to go on from. Only the ids
    // were moved out above, so CreatedAt is still intact. An empty page leaves *last as it was.
    if (!got.empty()) *last = got.back().CreatedAt;
    return out;
  };
  s.InsightsBackfillCount = [](const db::Tx& tx) {
    const db::Arg args[] = {db::Arg(std::string_view("insights-4"))};
    return notes::ReadableCount(tx, kUnread, args);
  };
  // Takes the first person marked as the owner's own; with none, the name is empty rather than an
  // error.
  s.Readings.MeName = [](const db::Tx& tx) -> Result<std::string> {
    for (const auto& p : TRY(people::Matchables(tx)))
      if (p.Me) return p.Name;
    return std::string();
  };
  // Unlike the title hook, this queues on each save without passing on what changed. followNotes
  // runs first in wireAI, so the title's subscriber comes before this one.
  n.Hooks.Saved.Add([&s](const db::Tx& tx, const notes::Saved& saved) { return s.queueInsights(tx, saved.ID); });
  // Linked people, projects, tasks and the event are part of what ForReading returns, so a change
  // of links queues a reading too.
  n.Hooks.Linked.Add([&s](const db::Tx& tx, const std::string& id) { return s.queueInsights(tx, id); });
}

// The calendar's lookup of the event a note is linked to, for its reading.
void followNoteEvents(ai::Service& s, const calendar::Store& cal) {
  s.Readings.Event = [&cal](const db::Tx& tx, const ai::NoteReading& r) -> Result<std::optional<ai::LinkedEvent>> {
    // The pointer form of any_cast gives null for an empty or differently typed value instead of
    // throwing, so a note without an event simply has no linked event.
    const auto* l = std::any_cast<notes::EventLink>(&r.EventLink);
    if (!l) return std::optional<ai::LinkedEvent>();
    auto e = TRY(calendar::Linked(cal, tx,
                                  calendar::EventRef{l->LinkKey, l->EntryID, l->FeedID, l->UID, l->Instance, l->Title,
                                                     l->AllDay, l->StartsAt, l->StartOn}));
    if (!e) return std::optional<ai::LinkedEvent>();
    // The title is that of the event found, not the copy kept in the note's link.
    ai::LinkedEvent out{.Title = e->title, .AttendeeNames = e->attendee_names};
    // Attendees not matched to a person are left out: of three attendees with one matched, one id
    // is added. The ids therefore can't be paired with AttendeeNames by index.
    for (const auto& a : e->attendees)
      if (a.person_id) out.AttendeePersonIDs.push_back(*a.person_id);
    return std::optional(std::move(out));
  };
}

// The document type table as the analysis' prompts read it, and back.
ai::DocField docField(const doctypes::Field& f) {
  // Copies the table's text into owned strings. The hint lands in the member that typeField reads
  // back as Description.
  ai::DocField out{std::string(f.Key), std::string(f.Label), std::string(f.Kind), std::string(f.Hint),
                   std::string(f.Unit), {}, {}};
  for (auto v : f.Values) out.Options.emplace_back(v);
  // Columns are fields themselves, so the conversion recurses to whatever depth the table has.
  for (const auto& c : f.Columns) out.Items.push_back(docField(c));
  return out;
}
// Views into `f`, which must outlive the result.
doctypes::Field typeField(const ai::DocField& f) {
  doctypes::Field out{f.Key, f.Label, f.Kind, f.Description, f.Unit, {}, {}};
  for (const auto& v : f.Options) out.Values.emplace_back(v);
  for (const auto& c : f.Items) out.Columns.push_back(typeField(c));
  return out;
}

// The documents store's side of the analysis and the image reading, and
// its text-ready and image-read hooks.
void followDocuments(ai::Service& s, documents::Store& d) {
  s.Docs.ForAnalysis = [&d](const db::Tx& tx, const std::string& id) -> Result<std::optional<ai::DocSource>> {
    auto src = TRY(d.ForAnalysis(tx, id));
    if (!src) return std::optional<ai::DocSource>();
    return ai::DocSource{std::move(src->ID),     std::move(src->Name),    std::move(src->Filename),
                         std::move(src->Kind),   std::move(src->Body),    src->Truncated,
                         src->Pages,             std::move(src->Digest),  std::move(src->Title),
                         std::move(src->Author), std::move(src->Subject), src->Created,
                         std::move(src->FromEmail), std::move(src->ImageDescription)};
  };
  s.Docs.ApplyAnalysis = [&d](const db::Tx& tx, const std::string& id, std::int64_t stamp,
                              const ai::DocAnalysis& a) {
    // The type version and page count are narrowed to int for the store. The stamp isn't part of
    // the analysis and is passed beside it.
    documents::Analysis out{a.Type,  int(a.TypeVersion), a.Summary, a.Facts, a.Fields, a.Model, a.TextDigest,
                            int(a.PagesAnalysed)};
    return d.ApplyAnalysis(tx, id, stamp, out);
  };
  s.Docs.AnalysisJSON = documents::AnalysisJSON;
  // The common facts and types are copied once, at wiring. Both loops append, so running this
  // twice on one service would list everything double.
  for (const auto& f : doctypes::CommonFacts()) s.Docs.Common.push_back(docField(f));
  for (const auto& t : doctypes::Types()) {
    ai::DocType type{std::string(t.Key), std::string(t.Label), std::string(t.Description), t.Version, {}};
    for (const auto& f : t.Fields) type.Fields.push_back(docField(f));
    s.Docs.Types.push_back(std::move(type));
  }
  s.Docs.LocaleFor = [](std::string_view zone) {
    auto l = doctypes::LocaleFor(zone);
    return ai::DocLocale{std::move(l.Country), std::move(l.Currency), l.MonthFirst};
  };
  s.Docs.ParseObject = doctypes::ParseObject;
  s.Docs.Normalise = [](const std::vector<ai::DocField>& fields, const boost::json::object& reply,
                        std::string_view currency, bool monthFirst) {
    // The typed fields only view the strings in `fields`, which the caller keeps alive for the
    // whole call.
    std::vector<doctypes::Field> typed;
    for (const auto& f : fields) typed.push_back(typeField(f));
    return doctypes::Normalise(typed, reply, currency, monthFirst);
  };
  s.Docs.QueueAnalysis = documents::QueueAnalysis;
  s.Docs.PendingRequest = documents::PendingRequest;
  s.Docs.FailAnalysis = documents::FailAnalysis;
  s.Docs.CancelAnalysis = documents::CancelAnalysis;
  s.Docs.HoldImage = documents::HoldImage;
  s.Docs.FailImage = [&d](const db::Tx& tx, const std::string& id, std::int64_t stamp, std::string_view why) {
    return d.FailImage(tx, id, stamp, why);
  };
  s.Docs.CancelImage = [&d](const db::Tx& tx, const std::string& id) { return d.CancelImage(tx, id); };
  s.Docs.UnanalysedAfter = documents::UnanalysedAfter;
  s.Docs.ImageForProcessing = [&d](const db::Tx& tx, const std::string& id) -> Result<std::optional<ai::ImageSource>> {
    auto src = TRY(d.ImageForProcessing(tx, id));
    if (!src) return std::optional<ai::ImageSource>();
    return ai::ImageSource{std::move(src->ID), std::move(src->Name), std::move(src->Filename),
                           std::move(src->OCRText), std::move(src->Upload), src->Requested};
  };
  s.Docs.ImageJPEG = [&d](const Context& ctx, const ai::ImageSource& src) -> Result<std::string> {
    // Unwraps the upload that ImageForProcessing put in the source. A source built without one
    // fails here, before the store is asked for the picture.
    const auto* u = std::any_cast<uploads::Upload>(&src.Upload);
    if (!u) return Fail(Error::New("documents: the image's upload is missing"));
    return d.ImageJPEG(ctx, *u);
  };
  s.Docs.ApplyImage = [&d](const db::Tx& tx, const std::string& id, std::int64_t stamp,
                           const ai::ImageResult& r) -> Status {
    // Whatever the store returns on success is dropped; only its error goes on to the service.
    TRY(d.ApplyImage(tx, id, stamp, documents::ImageResult{r.Text, r.Description, r.Name, r.Read, r.Model}));
    return {};
  };
  s.FollowDocuments(d.Hooks.TextReady, d.Hooks.ImageRead);
}

}  // namespace

// Needs the database, sealer, notes, documents and job runner already in place, since it
// dereferences them all. The calendar is made later, so its part is left to wireNoteEvents. An
// error ends New.
Status wireAI(App& a, const Context& ctx, const config::Config& cfg) {
  a.AI = TRY(ai::Service::New(ctx, *a.DB, a.Log, *a.Sealer, cfg));
  a.AI->Owner = [](const db::Tx& tx) -> Result<std::optional<ai::OwnerInfo>> {
    auto o = TRY(auth::LoadOwner(tx));
    if (!o) return std::optional<ai::OwnerInfo>();
    return std::optional(ai::OwnerInfo{o->Name, o->TimeZoneIANA});
  };
  followNotes(*a.AI, *a.Notes);
  followReadings(*a.AI, *a.Notes);
  followDocuments(*a.AI, *a.Documents);
  a.AI->RegisterJobs(*a.Jobs);
  // Replaces the service's Out in end-to-end runs, with the same hour that wireCalendar gives its
  // fetcher.
  if (cfg.E2E) a.AI->Out = a.AI->Out->Relaxed(std::chrono::hours(1));
  return {};
}

// Call after both wireAI and wireCalendar: it dereferences the service and the calendar, and the
// callback keeps a reference to the calendar.
void wireNoteEvents(App& a) { followNoteEvents(*a.AI, *a.Calendar); }

// Call after wireAI and wireCalendar. The meetings callback captures the calendar's raw pointer as
// it is now, so a calendar made or replaced later would not be seen.
void wireBriefings(App& a) {
  a.Briefings = std::make_unique<briefings::Store>();
  a.Briefings->DB = a.DB;
  a.Briefings->Meetings = [cal = a.Calendar.get()](const db::Tx& tx, const std::string& person, int limit) {
    return calendar::Meetings(*cal, tx, person, limit);
  };
  a.Briefings->FollowPeople(a.People->Hooks);
  // The service gets a plain pointer; the App keeps ownership, so the store must stay alive while
  // the service may use it.
  a.AI->Briefings = a.Briefings.get();
}

}  // namespace velmo::app
