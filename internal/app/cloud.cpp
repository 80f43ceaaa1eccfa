// The cloud account link, the send-to collector over the stores, the
// stock-photo search through the link's tokens, and the webhooks that
// follow the stores' changes.
#include "api/json.hpp"
#include "api/models/shared.gen.hpp"
#include "app/app.hpp"
#include "base/version.hpp"
#include "calendar/entries.hpp"
#include "config/config.hpp"
#include "config/sources.hpp"
#include "covers/covers.hpp"
#include "documents/documents.hpp"
#include "emails/emails.hpp"
#include "emails/store/store.hpp"
#include "jobs/jobs.hpp"
#include "kivo/kivo.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"
#include "sendto/sendto.hpp"
#include "tasks/tasks.hpp"
#include "unsplash/unsplash.hpp"
#include "webhooks/webhooks.hpp"

namespace velmo::app {

namespace {

// Writes v with the API's own JSON writer, so the webhook texts rendered below have the same form
// as values the API writes. The writer is built over `out` and appends to it, which is why `out`
// is declared first.
template <class T>
std::string toJSON(const T& v) {
  std::string out;
  api::json::Writer w(out);
  api::json::Write(w, v);
  return out;
}

// The account link as the stock-photo search's token source.
class photoTokens final : public unsplash::Tokens {
 public:
  explicit photoTokens(kivo::Service& k) : k_(k) {}
  Result<std::string> Token(const Context& ctx) override { return k_.Token(ctx); }
  void Refused(const std::string& token) override { k_.Refused(token); }
  // A missing account link counts as unreachable too: for the photo search, an account that is not
  // connected and an account service that does not answer lead to the same result. Other errors
  // return false.
  bool Unreachable(const Error& err) const override {
    return err.Is(kivo::ErrUnreachable()) || err.Is(kivo::ErrNotConnected());
  }

 private:
  // Borrowed, not owned: the account service must outlive this adapter, so wireCloud makes it
  // first.
  kivo::Service& k_;
};

// Runs after a.Kivo is set and needs the documents, tasks, notes, calendar and job runner to exist
// already, because their pointers are read or dereferenced here. Each adder copies a send-to item
// field by field into the deposit type of its target store.
void wireSendto(App& a, db::DB& database, const log::Logger& logger, const config::Config& cfg) {
  a.SendtoClient = std::make_unique<sendto::Client>(cfg.SendtoService(), "Velmo/" + std::string(BuildVersion()));
  a.SendtoLink = std::make_unique<sendto::Link>(a.Kivo.get());
  a.Deposits = std::make_unique<emailstore::Store>();
  a.Deposits->Docs = a.Documents.get();
  a.Sendto = std::make_unique<sendto::Service>();
  sendto::Service& s = *a.Sendto;
  s.DB = &database;
  s.Log = logger;
  s.Client = a.SendtoClient.get();
  s.Kivo = a.SendtoLink.get();
  emailstore::Store& docs = *a.Deposits;
  // Capturing the reference `docs` by reference binds to the store that the App owns, not to the
  // local name, so the hook still works after this function returns. The import's value is dropped
  // and only success or the error goes back.
  s.ImportForwarded = [&docs](const Context& ctx, std::string_view raw, Time at, const std::string& id) -> Status {
    TRY(docs.ImportForwarded(ctx, raw, at, id));
    return {};
  };
  s.NotAnEmail = [](const Error& err) { return err.Is(emails::ErrNotAnEmail()); };
  tasks::Store& tasks = *a.Tasks;
  // The task, note and calendar adders write inside the transaction they are given, so the new
  // record is committed or rolled back with the caller's other changes. The document and e-mail
  // adders below take a context and no transaction.
  s.Adders.Tasks = [&tasks](const db::Tx& tx, const sendto::TaskItem& t) {
    return tasks.AddDeposited(tx, tasks::Deposited{.ID = t.ID, .Title = t.Title, .DescriptionHTML = t.DescriptionHTML,
                                                   .StartOn = t.StartOn, .DeadlineOn = t.DeadlineOn,
                                                   .ExpiresOn = t.ExpiresOn, .List = t.List, .Project = t.Project,
                                                   .Assignee = t.Assignee, .Source = t.Source, .At = t.At});
  };
  notes::Store& notes = *a.Notes;
  s.Adders.Notes = [&notes](const db::Tx& tx, const sendto::NoteItem& n) {
    return notes.AddDeposited(tx, notes::Deposited{.ID = n.ID, .Title = n.Title, .BodyHTML = n.BodyHTML,
                                                   .Category = n.Category, .Tags = n.Tags, .People = n.People,
                                                   .Projects = n.Projects, .Source = n.Source, .At = n.At});
  };
  calendar::Store& calendar = *a.Calendar;
  s.Adders.Calendar = [&calendar](const db::Tx& tx, const sendto::EventItem& e) {
    return calendar::AddDeposited(calendar, tx,
                                  calendar::Deposited{.ID = e.ID, .Title = e.Title, .Date = e.Date, .AllDay = e.AllDay,
                                                      .StartTime = e.StartTime, .EndTime = e.EndTime,
                                                      .TimeZone = e.TimeZone, .Location = e.Location,
                                                      .Notes = e.Notes, .Source = e.Source, .At = e.At});
  };
  // Captures nothing and is copied into both adders below, since this local is gone by the time
  // they run.
  auto file = [](const sendto::FileItem& f) {
    return emailstore::Deposited{.ID = f.ID, .Filename = f.Filename, .File = f.File, .Name = f.Name,
                                 .Folder = f.Folder, .DatedOn = f.DatedOn, .People = f.People,
                                 .Projects = f.Projects, .Source = f.Source, .At = f.At};
  };
  s.Adders.Document = [&docs, file](const Context& ctx, const sendto::FileItem& f) { return docs.AddDeposited(ctx, file(f)); };
  s.Adders.Email = [&docs, file](const Context& ctx, const sendto::FileItem& f) {
    return docs.AddDepositedEmail(ctx, file(f));
  };
  s.RegisterJobs(*a.Jobs);
}

}  // namespace

// The task, document, people and note stores must exist first: they are dereferenced here and
// their hooks are followed at the end. The Render functions turn an id into JSON text, reading
// through the transaction they are given.
void wireWebhooks(App& a, db::DB& database, const config::Config& cfg) {
  a.Webhooks = std::make_unique<webhooks::Store>();
  webhooks::Store& w = *a.Webhooks;
  w.DB = &database;
  w.Sealer = a.Sealer.get();
  w.Origin = cfg.Origin;
  auto sender = webhooks::Sender::New(cfg.E2E, cfg.WebhooksPrivate);
  // Only end-to-end runs send through the relaxed sender; other runs use the one just made.
  w.Send = cfg.E2E ? sender->Relaxed(std::chrono::hours(1)) : sender;
  tasks::Store& tasks = *a.Tasks;
  w.Render.Task = [&tasks](const db::Tx& tx, const std::string& id) -> Result<std::string> {
    api::Task t;
    TRY(tasks.TaskJSON(tx, id, t));
    return toJSON(t);
  };
  documents::Store& docs = *a.Documents;
  // Copied, because the renderer outlives this call while cfg is only a reference to the caller's
  // object.
  std::string origin = cfg.Origin;
  w.Render.Document = [&docs, origin](const db::Tx& tx, const std::string& id) -> Result<std::string> {
    return toJSON(TRY(docs.DocumentJSON(tx, origin, id)));
  };
  people::Store& people = *a.People;
  w.Render.Person = [&people](const db::Tx& tx, const std::string& id) -> Result<std::string> {
    // The lookup takes a list of ids and is asked for one. An id that is not found gives an empty
    // list, which becomes the JSON text null and not an error; front() on an empty list would be
    // undefined.
    auto found = TRY(people.JSON(tx, {id}));
    if (found.empty()) return std::string("null");
    return toJSON(found.front());
  };
  notes::Store& notes = *a.Notes;
  w.Render.Note = [&notes](const db::Tx& tx, const std::string& id) -> Result<std::string> {
    return toJSON(TRY(notes.One(tx, id)));
  };
  w.Render.LiveNotes = [](const db::Tx& tx, const std::vector<std::string>& ids) { return notes::LiveIDs(tx, ids); };
  w.FollowTasks(a.Tasks->Hooks);
  w.FollowDocuments(a.Documents->Hooks);
  w.FollowPeople(a.People->Hooks);
  w.FollowNotes(a.Notes->Hooks);
  w.RegisterJobs(*a.Jobs);
}


// The order matters: the photo tokens and the send-to link both take the account service, so it is
// made first. The covers store must already exist as well.
void wireCloud(App& a, db::DB& database, const log::Logger& logger, const config::Config& cfg) {
  a.Kivo = std::make_unique<kivo::Service>(&database, a.Sealer.get(), logger, cfg.AccountService());
  static_assert(std::is_final_v<photoTokens>);
  auto tokens = std::make_shared<photoTokens>(*a.Kivo);
  a.Unsplash = std::make_unique<unsplash::Service>(tokens.get(), logger, cfg.UnsplashService());
  if (auto photos = config::ReadPhotoHost(config::ProcessEnv()); photos) {  // refused at start when it fails
    // An empty host leaves the service's own image host in place, while the CA file is assigned
    // either way.
    if (!photos->Host.empty()) a.Unsplash->ImageHost = photos->Host;
    a.Unsplash->ImageCA = photos->CAFile;
  }
  // The photo service was given only a raw pointer, so this shared owner keeps the adapter alive
  // after the function returns. A shared_ptr<void> remembers how to delete the real type, so the
  // header needs no definition of it.
  a.photoTokens = tokens;
  a.Covers->Unsplash = a.Unsplash.get();  // stock-photo covers go through the same search
  wireSendto(a, database, logger, cfg);
}

}  // namespace velmo::app
