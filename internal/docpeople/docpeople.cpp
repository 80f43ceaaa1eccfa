// The look-ups of people in documents' texts and the hooks and jobs that
// run them.
#include "docpeople/docpeople.hpp"

#include "documents/documents.hpp"
#include "jobs/args.hpp"
#include "people/people.hpp"
#include "suggestions/suggestions.hpp"

namespace velmo::docpeople {

namespace {

// The names under which jobs are queued and their handlers registered, and from which their unique
// keys are made, so the two sides must share them.
constexpr std::string_view kPersonJob = "document_people_person";
constexpr std::string_view kBackfillJob = "document_people_backfill";
// Bounds the candidate documents asked for in one person's look-up; kBatch does so for the
// documents of one backfill step.
constexpr int kCandidates = 500;
constexpr int kBatch = 50;

struct personArgs {
  std::string person_id;
};
BOOST_DESCRIBE_STRUCT(personArgs, (), (person_id))
struct backfillArgs {
  // Where the walk goes on: the previous batch's `Last`, with 0 to start from the beginning.
  std::int64_t after = 0;
  static constexpr std::string_view omit_empty[] = {"after"};
};
BOOST_DESCRIBE_STRUCT(backfillArgs, (), (after))

struct found {
  // The id of a document whose text names someone, with the people found in it.
  std::string id;
  std::vector<people::Naming> namings;
};

// The document's name and text, then its attachments' for an e-mail; none
// unless the document is live, its text ready and no image reading pending.
Result<std::optional<std::string>> sourceText(const db::Tx& tx, const std::string& id) {
  auto own = TRY(documents::ForAnalysis(tx, id));
  if (!own) return std::optional<std::string>();
  // The line breaks keep the last word of one piece from running into the first of the next.
  std::string out = own->Name + "\n" + own->Body + "\n";
  if (own->Kind == "email") {
    for (const auto& part : TRY(documents::AttachmentSources(tx, id))) out += part.Name + "\n" + part.Body + "\n";
  }
  return std::optional<std::string>(std::move(out));
}

// Leaves out people already linked to the document and passes on the rest, even when none remain.
// `replace` is true when the document itself was looked through afresh, and false when documents
// were visited for a person or by the backfill, where other suggestions may stand.
Status apply(const db::Tx& tx, const std::string& id, const std::vector<people::Naming>& namings, bool replace) {
  auto linked = TRY(documents::LinkedPeople(tx, id));
  std::vector<suggestions::SuggestedPerson> list;
  for (const auto& n : namings) {
    if (linked.contains(n.ID)) continue;
    suggestions::SuggestedPerson p;
    if (!n.Email.empty()) p.Email = n.Email;
    p.PersonID = n.ID;
    p.PersonName = n.Name;
    list.push_back(std::move(p));
  }
  TRY(suggestions::ApplyPeople(tx, id, list, replace));
  return {};
}

// Returns the documents that name someone; those without a usable text or without a match are
// dropped.
Result<std::vector<found>> look(const db::Tx& tx, const people::Namer& namer, const std::vector<std::string>& ids) {
  std::vector<found> out;
  for (const auto& id : ids) {
    auto text = TRY(sourceText(tx, id));
    if (!text) continue;
    auto namings = namer.Find(*text);
    if (!namings.empty()) out.push_back({id, std::move(namings)});
  }
  return out;
}

// Looks again inside the write transaction and uses just the ids from the earlier read, as names
// and texts may have changed in between. If three documents were found and one has since been
// deleted, that one yields no text and two get suggestions.
Status applyFound(const db::Tx& tx, const std::string& person, const std::vector<found>& list) {
  auto namer = TRY(people::LoadNamer(tx, person));
  std::vector<std::string> ids;
  for (const auto& f : list) ids.push_back(f.id);
  for (const auto& f : TRY(look(tx, namer, ids))) TRY(apply(tx, f.id, f.namings, false));
  return {};
}

}  // namespace

// A document without a usable text returns before ApplyPeople, so its suggestions stay as they
// are.
Status Suggest(const db::Tx& tx, const std::string& document) {
  auto text = TRY(sourceText(tx, document));
  if (!text) return {};
  auto namer = TRY(people::LoadNamer(tx, ""));
  return apply(tx, document, namer.Find(*text), true);
}

Status TextReady(const db::Tx& tx, const std::string& document) {
  const std::string role = TRY(documents::Role(tx, document));
  // An attachment's text is read as part of its e-mail, through the AttachmentsRead hook, so it
  // gets no suggestions of its own here.
  if (role != "document") return {};
  return Suggest(tx, document);
}

Status DocumentRestored(const db::Tx& tx, const std::string& document) {
  auto role = TRY(documents::Role(tx, document));
  if (role.empty() || role == "attachment") return {};
  return Suggest(tx, document);
}

// Runs in the transaction that changed the person, so it does no searching there: it queues a job,
// and none when there are no texts or no phrases to look for. The person's id in the unique key
// keeps jobs for different people apart.
Status PersonChanged(const db::Tx& tx, const std::string& person) {
  if (!TRY(documents::AnyText(tx))) return {};
  auto namer = TRY(people::LoadNamer(tx, person));
  if (namer.Phrases().empty()) return {};
  return jobs::Enqueue(tx, std::string(kPersonJob), personArgs{person},
                       jobs::Unique(std::string(kPersonJob) + ":" + person));
}

void Follow(documents::Hooks& d, people::Hooks& p) {
  d.TextReady.Add(TextReady);
  d.AttachmentsRead.Add(Suggest);
  d.Restored.Add(DocumentRestored);
  d.PersonLinked.Add([](const db::Tx& tx, const std::string& doc, const std::string& person,
                          const std::string& link) { return suggestions::AcceptPerson(tx, doc, person, link); });
  // A restored person is looked for again like a new one, since deletion withdrew the suggestions.
  for (auto* list : {&p.Created, &p.Renamed, &p.Readdressed, &p.Restored}) list->Add(PersonChanged);
  p.Deleted.Add(
      [](const db::Tx& tx, const std::string& person) { return suggestions::WithdrawPerson(tx, person, false); });
  p.Purged.Add(
      [](const db::Tx& tx, const std::string& person) { return suggestions::WithdrawPerson(tx, person, true); });
}

// Searches in a read transaction and takes the writer only when something was found, so a long
// search doesn't hold up other writes.
Status Service::LookFor(const Context& ctx, const std::string& person) const {
  std::vector<found> list;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto namer = TRY(people::LoadNamer(tx, person));
    auto ids = TRY(documents::NamingCandidates(tx, namer.Phrases(), kCandidates));
    list = TRY(look(tx, namer, ids));
    return {};
  }));
  if (list.empty()) return {};
  return DB->Write(ctx, [&](db::Tx& tx) { return applyFound(tx, person, list); });
}

// Handles one batch and queues the next from where it ended. With 120 texts, full batches take 50,
// 50 and 20, and a fourth job finds none and ends the walk.
Status Service::Backfill(const Context& ctx, std::int64_t after) const {
  documents::TextSources batch;
  std::vector<found> list;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    batch = TRY(documents::TextSourcesAfter(tx, after, kBatch));
    if (batch.IDs.empty()) return {};
    auto namer = TRY(people::LoadNamer(tx, ""));
    list = TRY(look(tx, namer, batch.IDs));
    return {};
  }));
  if (batch.IDs.empty()) return {};
  return DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // The suggestions and the next job share a transaction, so a failure keeps neither and the
    // walk can't move past a batch that wasn't stored. The next job is queued even when this batch
    // named nobody.
    TRY(applyFound(tx, "", list));
    return jobs::Enqueue(tx, std::string(kBackfillJob), backfillArgs{batch.Last},
                         jobs::Unique(std::string(kBackfillJob)));
  });
}

// The handlers keep a pointer to this service, so it must outlive the runner's use of them.
void Service::RegisterJobs(jobs::Runner& r) const {
  r.Register(std::string(kPersonJob),
             jobs::Handle<personArgs>(std::string(kPersonJob), [this](const Context& ctx, const personArgs& a) {
               return LookFor(ctx, a.person_id);
             }));
  r.Register(std::string(kBackfillJob),
             jobs::Handle<backfillArgs>(std::string(kBackfillJob), [this](const Context& ctx, const backfillArgs& a) {
               return Backfill(ctx, a.after);
             }));
}

}  // namespace velmo::docpeople
