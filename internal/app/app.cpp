#include "app/app.hpp"

#include "ai/ai.hpp"
#include "api/errors.hpp"
#include "api/models/shared.gen.hpp"
#include "api/router.hpp"
#include "app/facade.hpp"
#include "emails/store/store.hpp"
#include "facts/facts.hpp"
#include "kivo/kivo.hpp"
#include "remote/devices.hpp"
#include "remote/pairing.hpp"
#include "remote/relay.hpp"
#include "sendto/sendto.hpp"
#include "unsplash/unsplash.hpp"
#include "webhooks/webhooks.hpp"
#include "app/limits.hpp"
#include "app/middleware.hpp"
#include "app/preload.hpp"
#include "app/search.hpp"
#include "auth/auth.hpp"
#include "avatars/avatars.hpp"
#include "backups/service.hpp"
#include "config/sources.hpp"
#include "reports/reports.hpp"
#include "update/service.hpp"
#include "calendar/calendar.hpp"
#include "calendar/entries.hpp"
#include "calendar/types.hpp"
#include "calendar/fetch.hpp"
#include "calendar/fixtures.hpp"
#include "calendar/handlers.hpp"
#include "calendar/reads.hpp"
#include "today/today.hpp"
#include "briefings/briefings.hpp"
#include "categories/categories.hpp"
#include "companies/companies.hpp"
#include "covers/covers.hpp"
#include "docpeople/docpeople.hpp"
#include "documents/documents.hpp"
#include "emails/store/store.hpp"
#include "ocr/ocr.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "wasmmem/wasmmem.hpp"
#include "zones/zones.hpp"
#include "help/help.hpp"
#include "jobs/args.hpp"
#include "notepdf/notepdf.hpp"
#include "mcp/mcp.hpp"
#include "search/handlers.hpp"
#include "base/encoding.hpp"
#include "base/version.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"
#include "privfs/privfs.hpp"
#include "projects/projects.hpp"
#include "suggestions/suggestions.hpp"
#include "ratelimit/ratelimit.hpp"
#include "tags/tags.hpp"
#include "tasks/tasks.hpp"
#include "tools/tools.hpp"
#include "views/views.hpp"
#include "uploads/uploads.hpp"
#include "web/web.hpp"
#include "zones/today.hpp"

namespace velmo::app {

using namespace std::chrono_literals;

App::App() = default;
App::~App() = default;

std::string App::loadAddressKey() const {
  auto key = addressKey.load();
  return key ? *key : std::string();
}

std::optional<jobs::Done> App::StartJobs(const Context& ctx) {
  auto done = Jobs->Start(ctx);
  if (!done) {
    Log.Error("jobs: not started", {{"err", done.error()}});
    return std::nullopt;
  }
  return std::move(*done);
}

namespace {

// The composition root's own periodic kinds. Each takes no arguments.
void registerOwnJobs(App& a) {
  auto own = [&a](std::string kind, std::chrono::milliseconds period, std::function<Status(const Context&)> work) {
    a.Jobs->Register(kind, jobs::Handle<jobs::NoArgs>(kind, [work](const Context& ctx, const jobs::NoArgs&) {
      return work(ctx);
    }));
    a.Jobs->Every(kind, period);
  };
  // Stores whose records have an undo window purge here as they arrive.
  own("purge_deleted_records", 10min, [&a](const Context& ctx) -> Status {
    TRY(a.People->PurgeDue(ctx));
    TRY(a.Projects->PurgeDue(ctx));
    TRY(a.Tasks->PurgeDue(ctx));
    TRY(a.Notes->PurgeDue(ctx));
    TRY(a.Documents->PurgeDue(ctx));
    TRY(calendar::PurgeDue(*a.Calendar, ctx));
    TRY(a.Suggestions->PurgeDue(ctx));
    return {};
  });
  own("archive_expired_tasks", 1h, [&a](const Context& ctx) { return a.Tasks->Sweep(ctx); });
  own("purge_unattached_uploads", std::chrono::hours(24), [&a](const Context& ctx) -> Status {
    TRY(a.Uploads->PurgeUnused(ctx));
    return {};
  });
  own("maintain_database", std::chrono::hours(24 * 7), [&a](const Context& ctx) { return a.DB->Maintain(ctx); });
  own("merge_search_indexes", 10min, [&a](const Context& ctx) -> Status {
    TRY(a.DB->MergeSearch(ctx));
    return {};
  });
}

// The owner's day in their time zone, read on the caller's transaction. It
// never fails: an owner that can't be read, none yet, or an unknown zone
// give the day in UTC.
zones::Today ownerToday(const db::Tx& tx) {
  auto owner = auth::LoadOwner(tx);
  const date::time_zone* zone = owner ? auth::Location(*owner ? &**owner : nullptr) : nullptr;
  return zones::TodayIn(zone, tx.Now());
}

// The notes store and what it follows or feeds: people, categories, tags,
// projects and the project activity feed (tasks come after the
// documents, below). Its tag callbacks come before the tasks store's, so
// it runs before tasks follow tags.
void wireNotes(App& a, db::DB& database, const log::Logger& logger) {
  a.Notes = std::make_unique<notes::Store>();
  notes::Store& n = *a.Notes;
  n.DB = &database;
  n.Log = logger;
  n.Uploads = a.Uploads.get();
  n.Tags = a.Tags.get();
  n.Zone = [](const db::Tx& tx) -> Result<const date::time_zone*> {
    auto owner = TRY(auth::LoadOwner(tx));
    return auth::Location(owner ? &*owner : nullptr);
  };
  n.FollowPeople(a.People->Hooks);
  n.FollowCategories(a.Categories->Hooks);
  n.FollowTags(a.Tags->Hooks);
  n.FollowProjects(a.Projects->Hooks);
  a.Projects->Activity.push_back(
      [&n](const db::Tx& tx, const std::string& p, const std::optional<projects::Mark>& c, int limit) {
        return n.ProjectActivity(tx, p, c, limit);
      });
  a.Projects->ActivityLatest.push_back([&n](const db::Tx& tx) { return n.ProjectActivityLatest(tx); });
}

// The domain stores and the hooks by which they follow one another. Each
// hook list runs its subscribers in the order they are added here and
// below in New.
void buildStores(App& a, db::DB& database, const log::Logger& logger) {
  a.Companies = std::make_unique<companies::Store>();
  a.Companies->DB = &database;
  a.People = std::make_unique<people::Store>();
  a.People->DB = &database;
  a.People->Log = logger;
  a.People->Today = ownerToday;
  a.People->Companies = a.Companies.get();
  a.People->FollowCompanies(a.Companies->Hooks);
  // The facts run first of the people's subscribers.
  a.Facts = std::make_unique<facts::Store>();
  a.Facts->DB = &database;
  a.Facts->FollowPeople(a.People->Hooks);
  a.Avatars = std::make_unique<avatars::Handlers>();
  a.Avatars->Uploads = a.Uploads.get();
  a.Avatars->People = {
      .DB = &database,
      .LiveIDs = [](const db::Tx& tx, std::span<const std::string> ids) {
        return people::LiveIDs(tx, {ids.begin(), ids.end()});
      },
      .JSON = [&p = *a.People](const db::Tx& tx, const std::string& id) -> Result<api::Person> {
        auto found = TRY(p.JSON(tx, {id}));
        if (found.empty()) return Fail(api::NotFound());
        return std::move(found.front());
      }};
  a.People->Hooks.Avatars = [&av = *a.Avatars](const db::Tx& tx, const std::vector<std::string>& ids) {
    return av.Render(tx, ids);
  };
  a.People->Hooks.SetAvatar = [&av = *a.Avatars](const db::Tx& tx, const std::string& id,
                                                 const std::optional<std::string>& signedID) {
    return av.Set(tx, id, signedID);
  };
  a.People->Hooks.Purged.Add(
      [&av = *a.Avatars](const db::Tx& tx, const std::string& id) { return av.Purged(tx, id); });

  a.Tags = std::make_unique<tags::Store>();
  a.Tags->DB = &database;
  a.Categories = std::make_unique<categories::Store>();
  a.Categories->DB = &database;
  a.Covers = std::make_unique<covers::Store>();
  a.Covers->Uploads = a.Uploads.get();

  a.Tasks = std::make_unique<tasks::Store>();
  a.Tasks->DB = &database;
  a.Tasks->Log = logger;
  a.Tasks->Today = ownerToday;
  a.Tasks->Tags = a.Tags.get();

  a.Projects = std::make_unique<projects::Store>();
  a.Projects->DB = &database;
  a.Projects->Log = logger;
  a.Projects->Today = ownerToday;
  a.Projects->Covers = a.Covers.get();
  a.Projects->CreatePerson = [&p = *a.People](const db::Tx& tx, std::string_view name) -> Result<projects::NewPerson> {
    auto made = TRY(p.CreateNamed(tx, name));
    return projects::NewPerson{std::move(made.ID), std::move(made.Problems)};
  };
  // The activity feed's sources: the tasks' two first, then documents and notes.
  const tasks::Store& ts = *a.Tasks;
  a.Projects->Activity = {
      [&ts](const db::Tx& tx, const std::string& p, const std::optional<projects::Mark>& c, int n) {
        return ts.ProjectActivity(tx, p, c, n);
      },
      [&ts](const db::Tx& tx, const std::string& p, const std::optional<projects::Mark>& c, int n) {
        return ts.ProjectTaskChanges(tx, p, c, n);
      }};
  a.Projects->ActivityLatest = {[&ts](const db::Tx& tx) { return ts.ProjectActivityLatest(tx); },
                                [&ts](const db::Tx& tx) { return ts.ProjectTaskChangesLatest(tx); }};

  wireNotes(a, database, logger);

  // Who follows whom. Projects follow people before tasks do; tasks follow
  // people, projects and tags.
  people::Hooks& ph = a.People->Hooks;
  a.Projects->FollowPeople({&ph.Deleted, &ph.Restored, &ph.Purged});
  a.Tasks->FollowPeople({&ph.Renamed, &ph.Deleted, &ph.Restored, &ph.Purged});
  projects::Hooks& jh = a.Projects->Hooks;
  a.Tasks->FollowProjects({&jh.Renamed, &jh.Deleted, &jh.Restored, &jh.Purged});
  tags::Hooks& th = a.Tags->Hooks;
  a.Tasks->FollowTags({&th.InUse, &th.Renamed, &th.Deleting, &th.Merging});
}

// The owner's time zone (UTC when unset or unknown), for the documents' dates.
Result<const date::time_zone*> ownerZone(const db::Tx& tx) {
  auto owner = auth::LoadOwner(tx);
  const date::time_zone* zone = owner ? auth::Location(*owner ? &**owner : nullptr) : nullptr;
  return zone ? zone : zones::UTC();
}

// The OCR worker as the documents' image reader: its time-outs wrap the
// deadline error and its refusals the documents' unreadable error.
class ocrImages final : public documents::ImageReader {
 public:
  explicit ocrImages(ocr::Worker& w) : w_(w) {}
  Result<std::string> Text(const Context& ctx, const images::RGBA& img) override {
    auto got = w_.Text(ctx, img);
    if (got) return got;
    if (got.error().Is(ocr::ErrReadTimeout())) return Fail(Errorf("{}: {}", got.error(), ErrDeadlineExceeded()));
    if (got.error().Is(ocr::ErrUnreadable()))
      return Fail(Errorf("{}: {}", got.error(), documents::ErrUnreadableImage()));
    return got;
  }

 private:
  ocr::Worker& w_;
};

// The documents store, its engines, the other stores it follows and its jobs.
void wireDocuments(App& a, db::DB& database, const log::Logger& logger) {
  a.PDFs = std::make_unique<pdfthumb::Renderer>();
  a.OCR = std::make_unique<ocr::Worker>();
  std::string cache = (std::filesystem::path(a.Config.Data) / "cache" / "ocr").string();
  a.OCR->Command = [cache](const Context& ctx) {
    auto args = ocr::WorkerArgs(ctx, cache);
    args.insert(args.begin(), wasmmem::EnginesExe().string());
    return args;
  };
  a.ocrImages = std::make_unique<ocrImages>(*a.OCR);
  a.Documents = std::make_unique<documents::Store>();
  documents::Store& d = *a.Documents;
  d.DB = &database;
  d.Uploads = a.Uploads.get();
  d.Log = logger;
  d.Pages = a.PDFs.get();
  d.OCR = a.ocrImages.get();
  d.Zone = ownerZone;
  people::Hooks& ph = a.People->Hooks;
  d.FollowPeople(ph.Deleted, ph.Restored, ph.Rezoned);
  d.FollowProjects(a.Projects->Hooks.Deleted, a.Projects->Hooks.Restored);
  d.FollowNotes(a.Notes->Hooks.Deleted, a.Notes->Hooks.Restored);
  d.FollowTasks(*a.Tasks);
  d.RegisterJobs(*a.Jobs);
  // The feed's documents come after the tasks' two sources, before the notes'.
  auto& feed = a.Projects->Activity;
  feed.insert(feed.begin() + std::min<std::ptrdiff_t>(2, std::ssize(feed)),
              [&d](const db::Tx& tx, const std::string& p, const std::optional<projects::Mark>& c, int n) {
                return d.ProjectActivity(tx, p, c, n);
              });
  auto& latest = a.Projects->ActivityLatest;
  latest.insert(latest.begin() + std::min<std::ptrdiff_t>(2, std::ssize(latest)),
                [&d](const db::Tx& tx) { return d.ProjectActivityLatest(tx); });
  a.Auth->Digests["/api/v1/documents"] = [&d](http::Request& r) -> Result<auth::Digested> {
    auto got = TRY(documents::Digest(d, r));
    return auth::Digested{nullptr, std::move(got.digest), std::move(got.release)};
  };
}

// The notes' PDF export: the layout of internal/notepdf, drawn by the
// documents' PDF worker under its time-out and memory cap.
class notePDFs final : public notes::PDFMaker {
 public:
  explicit notePDFs(pdfthumb::Renderer& r) : r_(r) {}
  Result<notes::PDFImage> Image(const images::RGBA& picture) const override {
    auto img = TRY(notepdf::NewImage(picture));
    return notes::PDFImage{std::move(img.JPEG), img.Width, img.Height};
  }
  Result<std::string> Make(const Context& ctx, const notes::Printable& p) const override {
    notepdf::Note n{p.Title, p.Meta, p.Tree.Root(), {}};
    for (const auto& [id, img] : p.Images) n.Images.emplace(id, notepdf::Image{img.JPEG, img.Width, img.Height});
    auto pdf = notepdf::Make(ctx, r_, n);
    if (!pdf && pdf.error().Is(pdfthumb::ErrRenderTimeout()))
      return Fail(Error::Wrapping(pdf.error().Text(), {notes::ErrPDFTimeout(), pdf.error()}));
    return pdf;
  }

 private:
  pdfthumb::Renderer& r_;
};

void wireNotePDF(App& a) {
  a.NotePDF = std::make_unique<notePDFs>(*a.PDFs);
  a.Notes->Pages = a.NotePDF.get();
}

// E-mails kept as documents: the e-mail parts of the documents' JSON, and
// the import's form read once for its idempotency fingerprint.
void wireEmails(App& a) {
  documents::Store& d = *a.Documents;
  d.Emails = emailstore::EmailsJSON;
  d.EmailOrigin = emailstore::EmailOriginText;
  a.Auth->Digests["/api/v1/email_imports"] = [&d](http::Request& r) -> Result<auth::Digested> {
    auto got = TRY(documents::Digest(d, r, true));
    return auth::Digested{nullptr, std::move(got.digest), std::move(got.release)};
  };
}

// The person suggestions over the documents, and the look-ups of the
// people documents name, which fill them.
void wireSuggestions(App& a, db::DB& database) {
  a.Suggestions = std::make_unique<suggestions::Store>();
  suggestions::Store& s = *a.Suggestions;
  s.DB = &database;
  s.Existing = [](const db::Tx& tx, const std::vector<std::string>& ids)
      -> Result<std::map<std::string, suggestions::Exists>> {
    std::map<std::string, suggestions::Exists> out;
    for (auto& [id, e] : TRY(documents::Existing(tx, ids))) out[id] = {std::move(e.Name), e.Deleted};
    return out;
  };
  s.Present = documents::Present;
  s.Linkable = [](const db::Tx& tx, const std::string& doc, const std::string& person) -> Result<bool> {
    // The people a document can name: live, and not the owner's own person.
    if (TRY(people::LiveIDs(tx, {person})).empty()) return false;
    if (auto me = TRY(people::LoadMe(tx)); me && me->ID == person) return false;
    return !TRY(documents::LinkedPeople(tx, doc)).contains(person);
  };
  documents::Hooks& dh = a.Documents->Hooks;
  dh.Deleted.Add([](const db::Tx& tx, const std::string& id) { return suggestions::DocumentDeleted(tx, id, true); });
  dh.Restored.Add(
      [](const db::Tx& tx, const std::string& id) { return suggestions::DocumentDeleted(tx, id, false); });
  docpeople::Follow(dh, a.People->Hooks);
  a.DocPeople = std::make_unique<docpeople::Service>();
  a.DocPeople->DB = &database;
  a.DocPeople->RegisterJobs(*a.Jobs);
}

// The calendar: one fetcher (10 s to connect, 30 s for a whole request;
// offline in end-to-end runs, with an hour for both; the sample feeds in
// development and end-to-end runs), the store over it and its sync jobs.
void wireCalendar(App& a, db::DB& database, const log::Logger& logger) {
  a.CalendarFetch = std::make_unique<calendar::Fetcher>(std::chrono::seconds(10), std::chrono::seconds(30));
  if (a.Config.Dev || a.Config.E2E) {
    a.CalendarFixtures = std::make_unique<calendar::Fixtures>([&database] { return database.Now(); });
    a.CalendarFetch->Fixtures = a.CalendarFixtures.get();
  }
  if (a.Config.E2E) {
    a.CalendarFetch->Offline = true;
    a.CalendarFetch = a.CalendarFetch->Relaxed(std::chrono::hours(1));
  }
  a.Calendar = std::make_unique<calendar::Store>();
  a.Calendar->DB = &database;
  a.Calendar->Log = logger;
  a.Calendar->Sealer = a.Sealer.get();
  a.Calendar->Fetch = a.CalendarFetch.get();
  a.Calendar->Zone = ownerZone;
  a.Calendar->Tasks = a.Tasks.get();
  a.Calendar->People = a.People.get();
  a.Calendar->Projects = a.Projects.get();
  a.Calendar->RegisterJobs(*a.Jobs);

  // Notes link to calendar events through the calendar's references.
  const calendar::Store& c = *a.Calendar;
  auto ref = [](const notes::EventLink& l) {
    return calendar::EventRef{l.LinkKey, l.EntryID, l.FeedID, l.UID, l.Instance, l.Title, l.AllDay, l.StartsAt, l.StartOn};
  };
  a.Notes->Events.Link = [&c](const db::Tx& tx, const notes::EventInput& in) -> Result<notes::EventLink> {
    auto r = TRY(calendar::LinkRef(c, tx, in.entry_id, in.feed_id, in.key, in.date));
    return notes::EventLink{r.LinkKey, r.EntryID, r.FeedID, r.UID, r.Instance, r.Title, r.AllDay, r.StartsAt, r.StartOn};
  };
  a.Notes->Events.Find = [&c, ref](const db::Tx& tx, const notes::EventLink& l) -> Result<std::optional<api::RawJSON>> {
    auto found = TRY(calendar::Linked(c, tx, ref(l)));
    if (!found) return std::optional<api::RawJSON>();
    return std::optional<api::RawJSON>(api::RawJSON(TRY(api::json::Marshal(*found))));
  };
  a.Notes->Events.Others = [&c, ref](const db::Tx& tx, const notes::EventLink& l) {
    return calendar::LinkedOthers(c, tx, ref(l));
  };
}

// The documents' and the calendar's searches; a kind left unset answers
// empty groups until its store offers its search.
SearchSources searchSources(App& a) {
  SearchSources s;
  addDocumentSearches(s, *a.Documents);
  s.Events = [&c = *a.Calendar](const db::Tx& tx, std::string_view folded, std::optional<std::chrono::sys_days> day,
                                int limit) -> Result<std::vector<FoundEvent>> {
    auto hits = TRY(calendar::SearchEvents(c, tx, folded, day, limit));
    std::vector<FoundEvent> out;
    out.reserve(hits.size());
    for (auto& h : hits) out.push_back({std::move(h.Event), std::move(h.Calendar), std::move(h.Color)});
    return out;
  };
  return s;
}

// The MCP endpoint over the tool registry, bearer tokens only, and the
// address-key proof.
void wireMCP(App& app, http::Mux& mux) {
  mcp::Options o;
  o.Registry = app.Tools.get();
  o.Bearer = [&accounts = *app.Auth](http::Request& r) -> Status {
    if (auto t = accounts.Bearer(r); !t) return Fail(t.error());
    return {};
  };
  o.Origin = app.Config.Origin;
  o.Version = std::string(BuildVersion());
  o.Log = app.Log;
  mux.Handle("/mcp", mcp::Handler(std::move(o)));
  mux.Handle("/mcp/proof", mcp::ProofHandler(
                               [&app] { return DecodeBase64URL(app.loadAddressKey()).value_or(std::string()); },
                               app.Limits));
}

}  // namespace

Result<std::unique_ptr<App>> New(const Context& ctx, db::DB& database, log::Logger logger,
                                 const config::Config& cfg) {
  auto w = TRY(web::Web::New(cfg.Assets));
  if (w.Missing())
    logger.Warn(
        "the web bundle isn't embedded: build the web application into internal/web/release/builds and rebuild, "
        "or serve it from a folder with --assets");

  auto a = std::make_unique<App>();
  a->Config = cfg;
  a->DB = &database;
  a->Log = logger;
  a->web = std::make_unique<web::Web>(std::move(w));
  a->Auth = TRY(auth::Service::New(database, cfg.Origin, cfg.Dev ? cfg.Slug : "", logger));
  if (!cfg.DesktopSecret.empty()) a->Auth->EnableDesktop(cfg.DesktopSecret);
  a->Limits = a->Auth->Limits;

  a->Uploads = TRY(uploads::Service::New(ctx, &database, cfg.Data));

  a->Jobs = std::make_unique<jobs::Runner>();
  a->Jobs->DB = &database;
  a->Jobs->Workers = 2;
  a->Jobs->Log = logger;
  a->hosts = allowedHosts(cfg.Origin, cfg.Listen);
  a->originHost = originHost(cfg.Origin);
  // Crashes in transactions and jobs are reported from here on.
  wireReports(*a, database, logger);

  // Secrets at rest.
  a->Sealer = std::make_unique<secret::Sealer>(TRY(secret::Load(cfg.SecretKey, cfg.Data)));
  a->Auth->Sealer = a->Sealer.get();
  if (cfg.SecretKey.empty()) {
    auto file = std::filesystem::path(cfg.Data) / "secret.key";
    if (auto exposed = privfs::FileExposed(file); exposed && *exposed)
      logger.Warn("the secret key file is readable by other users: chmod 600 it", {{"path", file.string()}});
  }

  // The domain stores, in the order their hooks run: a store that
  // follows another is added to its lists where it is wired here.
  buildStores(*a, database, logger);
  a->People->RegisterJobs(*a->Jobs);
  a->Notes->RegisterJobs(*a->Jobs);
  wireDocuments(*a, database, logger);
  wireNotePDF(*a);
  wireEmails(*a);
  // The view choices follow the task lists, people, projects and folders.
  a->Views = std::make_unique<views::Store>();
  a->Views->DB = &database;
  a->Views->FollowTasks(a->Tasks->Hooks);
  a->Views->FollowPeople(a->People->Hooks.Purged);
  a->Views->FollowProjects(a->Projects->Hooks.Purged);
  a->Views->RegisterJobs(*a->Jobs);
  // A note's deletion marks its tasks changed after the documents' links.
  a->Notes->FollowTasks(*a->Tasks);

  // The AI service, before the people named in documents and the
  // webhooks on the notes' and documents' lists.
  TRY(wireAI(*a, ctx, cfg));
  wireCalendar(*a, database, logger);
  // Events stored before their types existed get them before serving.
  TRY(calendar::AssignMissingTypes(*a->Calendar, ctx));
  wireSuggestions(*a, database);
  wireNoteEvents(*a);
  wireBriefings(*a);
  wireWebhooks(*a, database, cfg);
  wireUpdate(*a, database, logger);
  wireBackups(*a, database, logger);
  TRY(config::ReadPhotoHost(config::ProcessEnv()));
  wireCloud(*a, database, logger, cfg);
  wireRemote(*a, database, logger, cfg);

  registerOwnJobs(*a);

  // The assistants' tools, the stores' lists in their fixed order (search,
  // today, people, notes, projects, tasks, calendar, documents); expired
  // tasks and a due Now stop are brought up to date before any tool reads.
  wireSearch(*a, database, searchSources(*a));
  std::vector<tools::Tool> all{
      search::Tool(a->Search->Types),
      today::Tool({.Tasks = a->Tasks.get(),
                   .People = a->People.get(),
                   .Projects = a->Projects.get(),
                   .Events = [&c = *a->Calendar](const db::Tx& tx, std::chrono::sys_days d) {
                     return calendar::TodaysEvents(c, tx, d);
                   }})};
  for (auto list : {a->People->Tools(), a->Notes->Tools(), a->Projects->Tools(), a->Tasks->Tools(),
                    calendar::Tools(*a->Calendar),
                    a->Documents->Tools([&n = *a->Notes](const db::Tx& tx, const std::vector<std::string>& ids) {
                      return n.Names(tx, ids);
                    })})
    all.insert(all.end(), list.begin(), list.end());
  a->Tools = std::make_unique<tools::Registry>(tools::NewRegistry(database, std::move(all)));
  a->Tools->Before = {[&tasks = *a->Tasks](const Context& ctx) { return tasks.Sweep(ctx); }};

  // The API chain, outermost first, around the /api/v1 router.
  App& app = *a;
  auth::Service& accounts = *a->Auth;
  a->api = versionHeader(accounts.API(apiChain(
      app, update::IgnoringIdempotency(ai::IgnoringIdempotency(calendar::IgnoringIdempotency(webhooks::IgnoringIdempotency(
               accounts.Idempotent(limitChanges(app, apiRoutes(app, a->apiFacade))))))))));

  // The root routes.
  auto mux = std::make_shared<http::Mux>();
  mux->Handle("GET /.well-known/velmo", discover(app), {.nonblocking = true});
  // The API chain refuses what it refuses from the header before the body is read.
  mux->Handle("/api/v1/", [&app](http::ResponseWriter& rw, http::Request& r) { app.api(rw, r); }, {.admits = true});
  accounts.Pages(*mux);
  accounts.DesktopPages(*mux);
  a->helpSite = std::make_unique<help::Help>(help::Help::New(cfg.Assets));
  a->helpSite->Register(*mux);
  mux->Handle("GET /files/{token}/{variant}",
              [&app](http::ResponseWriter& rw, http::Request& r) { app.Uploads->ServeFile(rw, r); });
  wireMCP(app, *mux);
  mux->Handle("GET /up", [](http::ResponseWriter& rw, http::Request&) { rw.WriteHeader(200); }, {.nonblocking = true});
  mux->Handle("/", [&app](http::ResponseWriter& rw, http::Request& r) { serveWeb(app, rw, r); });

  a->handler = observe(app, allowHosts(app, limitReads(app, limitUploads(compress(mux->AsHandler())))));
  // Bearer reads of /me whose token and owner this thread holds need no
  // database either, nor do the build's files, which are opened and sent
  // from where they are (JSON and HTML would be compressed).
  a->nonblocking = [mux, &accounts](const http::Request& r) {
    if ((r.method == "GET" || r.method == "HEAD") && r.path.starts_with("/assets/"))
      return !r.path.ends_with(".json") && !r.path.ends_with(".html");
    return mux->NonBlocking(r) || (r.method == "GET" && r.path == "/api/v1/me" && accounts.MeHeld(r));
  };
  app.Remote->Handler =
      remoteHandler(app, [&app](http::ResponseWriter& rw, http::Request& r) { app.Uploads->ServeFile(rw, r); });
  return a;
}

}  // namespace velmo::app
