#include "app/app.hpp"

#include "api/errors.hpp"
#include "api/router.hpp"
#include "app/facade.hpp"
#include "app/limits.hpp"
#include "app/middleware.hpp"
#include "app/preload.hpp"
#include "auth/auth.hpp"
#include "help/help.hpp"
#include "jobs/args.hpp"
#include "privfs/privfs.hpp"
#include "ratelimit/ratelimit.hpp"
#include "tasks/tasks.hpp"
#include "tools/tools.hpp"
#include "views/views.hpp"
#include "uploads/uploads.hpp"
#include "web/web.hpp"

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
    TRY(a.Tasks->PurgeDue(ctx));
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

// The owner's time zone; UTC before set-up and for an unknown zone.
Result<const date::time_zone*> ownerZone(const db::Tx& tx) {
  db::Tx t = tx;
  auto owner = TRY(auth::LoadOwner(t));
  return auth::Location(owner ? &*owner : nullptr);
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

  // Secrets at rest.
  a->Sealer = std::make_unique<secret::Sealer>(TRY(secret::Load(cfg.SecretKey, cfg.Data)));
  a->Auth->Sealer = a->Sealer.get();
  if (cfg.SecretKey.empty()) {
    auto file = std::filesystem::path(cfg.Data) / "secret.key";
    if (auto exposed = privfs::FileExposed(file); exposed && *exposed)
      logger.Warn("the secret key file is readable by other users: chmod 600 it", {{"path", file.string()}});
  }

  // The task store, the view choices that follow its lists, and their jobs.
  a->Tasks = std::make_unique<tasks::Store>();
  a->Tasks->DB = &database;
  a->Tasks->Log = logger;
  a->Tasks->Zone = ownerZone;
  a->Views = std::make_unique<views::Store>();
  a->Views->DB = &database;
  a->Views->FollowTasks(a->Tasks->Hooks);
  a->Views->RegisterJobs(*a->Jobs);

  registerOwnJobs(*a);

  // The assistants' tools, the stores' lists in their fixed order (search,
  // today, people, notes, projects, tasks, calendar, documents); expired
  // tasks and a due Now stop are brought up to date before any tool reads.
  a->Tools = std::make_unique<tools::Registry>(tools::NewRegistry(database, a->Tasks->Tools()));
  a->Tools->Before = {[&tasks = *a->Tasks](const Context& ctx) { return tasks.Sweep(ctx); }};

  // The API chain, outermost first, around the /api/v1 router.
  App& app = *a;
  auth::Service& accounts = *a->Auth;
  a->api = versionHeader(accounts.API(apiChain(
      app, accounts.Idempotent(limitChanges(app, apiRoutes(app, a->apiFacade))))));

  // The root routes.
  auto mux = std::make_shared<http::Mux>();
  mux->Handle("GET /.well-known/velmo", discover(app));
  mux->Handle("/api/v1/", [&app](http::ResponseWriter& rw, http::Request& r) { app.api(rw, r); });
  accounts.Pages(*mux);
  accounts.DesktopPages(*mux);
  a->helpSite = std::make_unique<help::Help>(help::Help::New(cfg.Assets));
  a->helpSite->Register(*mux);
  mux->Handle("GET /files/{token}/{variant}",
              [&app](http::ResponseWriter& rw, http::Request& r) { app.Uploads->ServeFile(rw, r); });
  mux->Handle("GET /up", [](http::ResponseWriter& rw, http::Request&) { rw.WriteHeader(200); });
  mux->Handle("/", [&app](http::ResponseWriter& rw, http::Request& r) { serveWeb(app, rw, r); });

  a->handler = observe(app, allowHosts(app, limitReads(app, limitUploads(compress(mux->AsHandler())))));
  return a;
}

}  // namespace velmo::app
