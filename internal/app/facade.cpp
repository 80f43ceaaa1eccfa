/*
 * Connects the API router to the services of one App. A request reaches a handler group through a
 * pointer in api::Server; the small groups defined here forward it or shape the answer, while the
 * other groups are handler types from their own modules, plugged in directly. apiRoutes creates
 * one facade with the server and its groups, gives the groups raw pointers to the App's services
 * and passes the server to the router. The groups own none of those services, so they must be
 * built before apiRoutes runs and stay alive while requests are served.
 */
#include "app/facade.hpp"

#include <optional>
#include <string>
#include <vector>

#include "ai/handlers.hpp"
#include "api/api.hpp"
#include "api/handlers/auth.gen.hpp"
#include "api/handlers/avatars.gen.hpp"
#include "api/handlers/gettingstarted.gen.hpp"
#include "api/handlers/licences.gen.hpp"
#include "api/handlers/sync.gen.hpp"
#include "api/handlers/unsplash.gen.hpp"
#include "api/handlers/uploads.gen.hpp"
#include "api/handlers/vocab.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/sync.gen.hpp"
#include "api/models/unsplash.gen.hpp"
#include "api/models/uploads.gen.hpp"
#include "api/router.hpp"
#include "api/routes.gen.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "avatars/avatars.hpp"
#include "backups/handlers.hpp"
#include "reports/handlers.hpp"
#include "update/service.hpp"
#include "calendar/handlers.hpp"
#include "calendar/reads.hpp"
#include "today/today.hpp"
#include "categories/handlers.hpp"
#include "briefings/handlers.hpp"
#include "companies/handlers.hpp"
#include "facts/handlers.hpp"
#include "gettingstarted/gettingstarted.hpp"
#include "licences/licences.hpp"
#include "notes/handlers.hpp"
#include "notes/notes.hpp"
#include "people/handlers.hpp"
#include "projects/handlers.hpp"
#include "search/handlers.hpp"
#include "documents/handlers.hpp"
#include "emails/store/store.hpp"
#include "suggestions/handlers.hpp"
#include "sync/sync.hpp"
#include "tags/handlers.hpp"
#include "tasks/handlers.hpp"
#include "uploads/uploads.hpp"
#include "views/handlers.hpp"
#include "vocab/vocab.hpp"
#include "kivo/handlers.hpp"
#include "remote/handlers.hpp"
#include "remote/relay.hpp"
#include "sendto/handlers.hpp"
#include "unsplash/unsplash.hpp"
#include "webhooks/handlers.hpp"

namespace velmo::app {

namespace {


// The account operations, served by the account service.
struct authGroup final : api::AuthHandlers {
  // apiRoutes sets h.S before the router is made. The methods below pass their arguments on
  // unchanged, so checks and answers belong to auth::Handlers.
  auth::Handlers h;

  using W = http::ResponseWriter;
  using R = http::Request;
  void GetMe(W& w, R& r) override { h.GetMe(w, r); }
  void GetAppearance(W& w, R& r) override { h.GetAppearance(w, r); }
  void UpdateAppearance(W& w, R& r) override { h.UpdateAppearance(w, r); }
  void GetSounds(W& w, R& r) override { h.GetSounds(w, r); }
  void UpdateSounds(W& w, R& r) override { h.UpdateSounds(w, r); }
  void UpdatePassword(W& w, R& r) override { h.UpdatePassword(w, r); }
  void UpdateUsername(W& w, R& r) override { h.UpdateUsername(w, r); }
  void FinishWelcome(W& w, R& r) override { h.FinishWelcome(w, r); }
  void ListApiTokens(W& w, R& r) override { h.ListApiTokens(w, r); }
  void CreateApiToken(W& w, R& r) override { h.CreateApiToken(w, r); }
  void RevokeApiToken(W& w, R& r, std::int64_t id) override { h.RevokeApiToken(w, r, id); }
  void ListAuthenticators(W& w, R& r) override { h.ListAuthenticators(w, r); }
  void CreateAuthenticator(W& w, R& r) override { h.CreateAuthenticator(w, r); }
  void CreateAuthenticatorSecret(W& w, R& r) override { h.CreateAuthenticatorSecret(w, r); }
  void DeleteAuthenticator(W& w, R& r, std::int64_t id) override { h.DeleteAuthenticator(w, r, id); }
};

// GET /vocabulary, /category_choices and /relationship_types.
struct vocabGroup final : api::VocabHandlers {
  vocab::Handlers h;

  // The data is ready-made JSON, so RawJSON places it in the response as it stands; a plain string
  // would be encoded again as one quoted JSON string. The view is copied into an owned string
  // first.
  static void answer(http::ResponseWriter& w, std::string_view data) {
    api::JSON(w, 200, api::Single<api::RawJSON>{api::RawJSON(std::string(data))});
  }
  void GetVocabulary(http::ResponseWriter& w, http::Request&) override { answer(w, h.GetVocabulary()); }
  void ListCategoryChoices(http::ResponseWriter& w, http::Request&) override { answer(w, h.ListCategoryChoices()); }
  void ListRelationshipTypes(http::ResponseWriter& w, http::Request&) override {
    answer(w, h.ListRelationshipTypes());
  }
};

// The getting-started state and its two tips.
struct gettingStartedGroup final : api::GettingStartedHandlers {
  gettingstarted::Handlers h;

  // The common end of all three operations: each passes its Result here, so reading, showing and
  // hiding answer with the same body and treat errors alike.
  static void answer(http::ResponseWriter& w, http::Request& r, const Result<gettingstarted::GettingStarted>& g) {
    if (!g) {
      // A tip name the service does not know is answered as not found; other errors go to Fail as
      // they are.
      if (g.error().Is(gettingstarted::ErrUnknownTip())) return api::Fail(w, r, api::NotFound());
      return api::Fail(w, r, g.error());
    }
    api::GettingStartedResponse out;
    for (const auto& tip : g->Hidden) out.data.hidden.emplace_back(tip);
    // Filled by position, so this order must match the order of the fields in the response model.
    // Two swapped entries of the same type would still compile and report the wrong area as
    // started.
    out.data.started = {g->Started.Calendar, g->Started.Documents, g->Started.Notes,
                        g->Started.People,   g->Started.Projects,  g->Started.Tasks};
    api::JSON(w, 200, out);
  }
  void GetGettingStarted(http::ResponseWriter& w, http::Request& r) override {
    answer(w, r, h.GetGettingStarted(r.ctx));
  }
  void ShowGettingStartedTip(http::ResponseWriter& w, http::Request& r, api::GettingStartedTip tip) override {
    answer(w, r, h.ShowGettingStartedTip(r.ctx, tip.str()));
  }
  void HideGettingStartedTip(http::ResponseWriter& w, http::Request& r, api::GettingStartedTip tip) override {
    answer(w, r, h.HideGettingStartedTip(r.ctx, tip.str()));
  }
};

// The open-source notices.
struct licencesGroup final : api::LicencesHandlers {
  licences::Handlers h;
  void GetLicences(http::ResponseWriter& w, http::Request& r) override { h.GetLicences(w, r); }
};

// GET /deletions: the deletion feed, one page at a time.
struct syncGroup final : api::SyncHandlers {
  db::DB* DB = nullptr;

  // Reads one page in steps that can each end the request: parse the paging, decode the cursor,
  // read the feed. Nothing is written to the response until all three have succeeded, apart from
  // the error answer itself.
  void ListDeletions(http::ResponseWriter& w, http::Request& r, api::ListDeletionsParams p) override {
    std::optional<Time> since;
    if (p.since) since = p.since->Millis();
    // The paging scope is built from `since`, so the filter has to be converted before the page is
    // parsed.
    auto page = api::ParsePage(r, sync::FeedScope(since));
    if (!page) return api::Fail(w, r, page.error());
    sync::FeedQuery q;
    q.since = since;
    q.limit = page->Limit;
    q.count = page->Count;
    std::int64_t at = 0, id = 0;
    // Two different checks follow: the Result says whether the cursor could be read, and the bool
    // inside it whether there was one. On a first page the bool is false, `at` and `id` go unused
    // and q.after stays empty.
    auto after = page->After(at, id);
    if (!after) return api::Fail(w, r, after.error());
    if (*after) q.after = sync::FeedKey{at, id};
    auto feed = sync::ReadFeed(*DB, r.ctx, q);
    if (!feed) return api::Fail(w, r, feed.error());

    api::List<api::Deletion> out;
    out.data.reserve(feed->rows.size());
    // The rows are not needed again, so their strings are moved out. The key of the next page is a
    // separate field of the feed and is not touched by this.
    for (auto& row : feed->rows)
      out.data.push_back({api::Time(FromUnixMillis(row.deletedAt)), std::move(row.recordID), std::move(row.typ)});
    std::optional<std::string> next;
    // The two parts must stay in the order in which After reads them back, time first and then id.
    // For a last key of time 1000 and id 7, the next request gets at = 1000 and id = 7. Without a
    // further page `next` stays empty.
    if (feed->next) next = page->Encode({feed->next->deletedAt, feed->next->id});
    out.meta = api::Meta(w, r, *page, next);
    // Set after Meta, whose result replaces the whole of out.meta and would overwrite an earlier
    // total.
    out.meta.TotalCount = feed->total;
    api::JSON(w, 200, out);
  }
};

// POST /uploads: files for later use by notes, people and projects.
struct uploadsGroup final : api::UploadsHandlers {
  uploads::Service* S = nullptr;
  void CreateUpload(http::ResponseWriter& w, http::Request& r, api::CreateUploadParams params) override {
    S->CreateUpload(w, r, params);
  }
};

// Person photos, served by the avatar handlers.
struct avatarsGroup final : api::AvatarsHandlers {
  // A borrowed pointer where other groups hold their handlers by value, because the App already
  // owns a finished avatars::Handlers object.
  avatars::Handlers* h = nullptr;

  void PutPersonAvatar(http::ResponseWriter& w, http::Request& r, std::string id) override {
    h->PutPersonAvatar(w, r, id);
  }
  void DeletePersonAvatar(http::ResponseWriter& w, http::Request& r, std::string id) override {
    h->DeletePersonAvatar(w, r, id);
  }
};

// Stock photos through the account link's tokens.
struct unsplashGroup final : api::UnsplashHandlers {
  // Its service is set in apiRoutes to the App's photo service, which gets its tokens through the
  // adapter made in wireCloud.
  unsplash::Handlers h;
  void SearchUnsplash(http::ResponseWriter& w, http::Request& r, api::SearchUnsplashParams params) override {
    h.SearchUnsplash(w, r, params);
  }
};

}  // namespace

// Once wired, `server` holds the addresses of the groups next to it. A copy or a move would leave
// the new server pointing into the old object, so the facade is made once on the heap and shared
// by pointer. A new group needs a member here, its service pointers and its entry in `server`.
struct facade {
  api::Server server;
  authGroup auth;
  vocabGroup vocab;
  gettingStartedGroup gettingStarted;
  licencesGroup licences;
  syncGroup sync;
  uploadsGroup uploads;
  people::Handlers people;
  companies::Handlers companies;
  facts::Handlers facts;
  briefings::Handlers briefings;
  avatarsGroup avatars;
  tags::Handlers tags;
  categories::Handlers categories;
  projects::Handlers projects;
  tasks::Handlers tasks;
  views::Handlers views;
  notes::Handlers notes;
  ai::Handlers ai;
  emailstore::Handlers documents;  // the documents' operations and the e-mail ones
  suggestions::Handlers suggestions;
  calendar::Handlers calendar;
  today::Handlers today;
  backups::Handlers backups;
  reports::Handlers reports;
  kivo::Handlers kivo;
  remote::Handlers remote;
  sendto::Handlers sendto;
  webhooks::Handlers webhooks;
  unsplashGroup unsplash;
  update::Handlers update;
};

// Service pointers are copied out of the App at this moment, so a service made or replaced later
// would not be seen by its group. All wiring must therefore be finished before the call.
http::Handler apiRoutes(App& app, std::shared_ptr<facade>& holder) {
  // The caller keeps the facade alive through `holder` and must do so for as long as the returned
  // handler is used, since the groups live inside it.
  holder = std::make_shared<facade>();
  facade& f = *holder;
  f.auth.h.S = app.Auth.get();
  f.gettingStarted.h.DB = app.DB;
  // One function for each area reported in the answer. They are free functions, so no store
  // pointer is needed beside DB.
  f.gettingStarted.h.Areas = {.People = people::Started, .Notes = notes::Started, .Tasks = tasks::Started,
                             .Projects = projects::Started, .Documents = documents::Started,
                             .Calendar = calendar::Started};
  f.sync.DB = app.DB;
  f.server.auth = &f.auth;
  f.server.vocab = &f.vocab;
  f.server.gettingstarted = &f.gettingStarted;
  f.server.licences = &f.licences;
  f.server.sync = &f.sync;
  f.uploads.S = app.Uploads.get();
  f.server.uploads = &f.uploads;
  f.people.S = app.People.get();
  f.companies.S = app.Companies.get();
  f.avatars.h = app.Avatars.get();
  f.tags.S = app.Tags.get();
  f.tags.DB = app.DB;
  f.categories.S = app.Categories.get();
  f.categories.DB = app.DB;
  f.projects.S = app.Projects.get();
  f.server.people = &f.people;
  f.server.companies = &f.companies;
  f.server.avatars = &f.avatars;
  f.server.tags = &f.tags;
  f.server.categories = &f.categories;
  f.server.projects = &f.projects;
  f.tasks.S = app.Tasks.get();
  f.views.S = app.Views.get();
  f.server.tasks = &f.tasks;
  f.server.views = &f.views;
  // The notes, with their PDF export.
  f.notes.S = app.Notes.get();
  f.notes.PDF = true;
  f.server.notes = &f.notes;
  f.ai.S = app.AI.get();
  f.server.ai = &f.ai;
  f.facts.S = app.Facts.get();
  f.server.facts = &f.facts;
  f.briefings.S = app.Briefings.get();
  f.briefings.Writable = ai::BriefingsWritable;
  f.server.briefings = &f.briefings;
  // Evaluated at each call and not fixed here, so a later change of the setting is seen. Without
  // an AI service it gives false, as the null check comes first. It keeps a reference to `app`,
  // which must outlive the facade.
  f.vocab.h.MockAllowed = [&app] { return app.AI && app.AI->Out->MockAllowed; };
  f.documents.S = app.Documents.get();
  f.server.documents = &f.documents;
  f.suggestions.S = app.Suggestions.get();
  f.server.suggestions = &f.suggestions;
  f.calendar.S = app.Calendar.get();
  f.server.calendar = &f.calendar;
  // The today group has no service of its own: it works from the database and the same task and
  // project stores that serve their own groups.
  f.today.DB = app.DB;
  f.today.Tasks = app.Tasks.get();
  f.today.Projects = app.Projects.get();
  f.server.today = &f.today;
  f.backups.S = app.Backups.get();
  f.server.backups = &f.backups;
  f.reports.S = app.Reports.get();
  // The App's shared limiter, not one of its own, so the reports count in the same place as its
  // other users.
  f.reports.Limits = app.Limits.get();
  f.server.reports = &f.reports;
  f.update.S = app.Update.get();
  f.server.update = &f.update;
  // The only group that is not a member of the facade: the App owns the search handlers, and the
  // server points straight at them.
  f.server.search = app.Search.get();
  f.kivo.S = app.Kivo.get();
  f.server.kivo = &f.kivo;
  f.remote.DB = app.DB;
  f.remote.Sealer = app.Sealer.get();
  // The remote group joins several parts: the relay service as its link, the pairings and the
  // paired devices, each made separately and all needed before this point.
  f.remote.Link = app.Remote.get();
  f.remote.Pairing = app.RemotePairings.get();
  f.remote.Devices = app.RemoteDevices.get();
  f.server.remote = &f.remote;
  f.sendto.S = app.Sendto.get();
  f.server.sendto = &f.sendto;
  f.webhooks.S = app.Webhooks.get();
  f.server.webhooks = &f.webhooks;
  f.unsplash.h.S = app.Unsplash.get();
  f.server.unsplash = &f.unsplash;
  // Comes last, when the groups have their services and the server's entries are filled in.
  return api::Routes(f.server);
}

}  // namespace velmo::app
