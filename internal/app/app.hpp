// The composition root: New builds every store and service of one run of
// the server, wires them together and assembles the request handlers.
// App holds them all; it owns what it built, and the database belongs to
// the start-up, which closes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/hosts.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "http/server.hpp"
#include "jobs/jobs.hpp"
#include "secret/secret.hpp"

namespace velmo::web {
class Web;
}
namespace velmo::help {
class Help;
}
namespace velmo::uploads {
class Service;
}
namespace velmo::ratelimit {
class Limiter;
}
namespace velmo::auth {
class Service;
}
namespace velmo::tasks {
class Store;
}
namespace velmo::people {
class Store;
}
namespace velmo::companies {
class Store;
}
namespace velmo::projects {
class Store;
}
namespace velmo::tags {
class Store;
}
namespace velmo::categories {
class Store;
}
namespace velmo::covers {
struct Store;
}
namespace velmo::avatars {
struct Handlers;
}
namespace velmo::views {
class Store;
}
namespace velmo::notes {
class Store;
class PDFMaker;
}
namespace velmo::tools {
class Registry;
}
namespace velmo::ai {
class Service;
}
namespace velmo::facts {
class Store;
}
namespace velmo::briefings {
class Store;
}
namespace velmo::search {
class Handlers;
}

namespace velmo::kivo {
class Service;
}
namespace velmo::remote {
class Pairings;
class Devices;
}
namespace velmo::sendto {
class Client;
struct Service;
class Link;
}
namespace velmo::webhooks {
struct Store;
}
namespace velmo::unsplash {
class Service;
}
namespace velmo::emailstore {
class Store;
}
namespace velmo::documents {
class Store;
class ImageReader;
}
namespace velmo::pdfthumb {
class Renderer;
}
namespace velmo::suggestions {
class Store;
}
namespace velmo::docpeople {
class Service;
}
namespace velmo::ocr {
class Worker;
}
namespace velmo::calendar {
class Fetcher;
class Fixtures;
class Store;
}

namespace velmo::reports {
class Service;
}
namespace velmo::backups {
class Service;
struct Env;
}
namespace velmo::update {
class Service;
}
namespace velmo::remote {
class Service;
class Store;
class Kivo;
}

namespace velmo::app {

struct serving;
struct facade;

struct App {
  config::Config Config;
  db::DB* DB = nullptr;
  log::Logger Log;
  std::unique_ptr<jobs::Runner> Jobs;
  std::unique_ptr<secret::Sealer> Sealer;
  // Sessions, tokens, the sign-in pages and the account operations.
  std::unique_ptr<auth::Service> Auth;
  std::unique_ptr<uploads::Service> Uploads;
  // The domain stores, each following the hooks of the ones it depends on.
  std::unique_ptr<companies::Store> Companies;
  std::unique_ptr<people::Store> People;
  std::unique_ptr<avatars::Handlers> Avatars;
  std::unique_ptr<tags::Store> Tags;
  std::unique_ptr<categories::Store> Categories;
  std::unique_ptr<covers::Store> Covers;
  std::unique_ptr<projects::Store> Projects;
  // The task store (tasks, lists, Now, views of tasks) and the synced view choices.
  std::unique_ptr<tasks::Store> Tasks;
  std::unique_ptr<views::Store> Views;
  // The notes store: notes, their links, search and exports.
  std::unique_ptr<notes::Store> Notes;
  // Model providers, models, AI task settings and the AI jobs.
  std::unique_ptr<ai::Service> AI;
  // Facts about people, and person briefings.
  std::unique_ptr<facts::Store> Facts;
  std::unique_ptr<briefings::Store> Briefings;
  // Documents, with the engines that read their text and first pages.
  std::unique_ptr<pdfthumb::Renderer> PDFs;
  std::unique_ptr<ocr::Worker> OCR;
  std::unique_ptr<documents::ImageReader> ocrImages;
  std::unique_ptr<documents::Store> Documents;
  // The notes' PDF maker, over the documents' PDF worker.
  std::unique_ptr<notes::PDFMaker> NotePDF;
  // Person suggestions from the people that documents name.
  std::unique_ptr<suggestions::Store> Suggestions;
  std::unique_ptr<docpeople::Service> DocPeople;
  // Subscribed calendar feeds: the fetcher they share and the calendar store.
  std::unique_ptr<calendar::Fixtures> CalendarFixtures;  // development and end-to-end runs only
  std::unique_ptr<calendar::Fetcher> CalendarFetch;
  std::unique_ptr<calendar::Store> Calendar;
  // Error reports: captured failures, the web application's reports, sending.
  std::unique_ptr<reports::Service> Reports;
  // Snapshots, their settings and staged restores.
  std::unique_ptr<backups::Service> Backups;
  // The update choices, the daily release check and the system status.
  std::unique_ptr<update::Service> Update;
  // The global search, and the assistants' tools, served over MCP.
  std::unique_ptr<search::Handlers> Search;

  // The cloud account link, send-to and webhooks (app/cloud.cpp).
  std::unique_ptr<kivo::Service> Kivo;
  std::unique_ptr<sendto::Client> SendtoClient;
  std::unique_ptr<sendto::Link> SendtoLink;
  std::unique_ptr<emailstore::Store> Deposits;
  std::unique_ptr<sendto::Service> Sendto;
  std::unique_ptr<webhooks::Store> Webhooks;
  std::unique_ptr<unsplash::Service> Unsplash;
  std::shared_ptr<void> photoTokens;  // the link as the stock-photo search's token source
  // Remote access (app/remote.cpp): the stored state, pairings and paired
  // devices, and the relay connection they reach.
  std::shared_ptr<remote::Store> RemoteState;
  std::shared_ptr<remote::Kivo> remoteTokens;
  std::unique_ptr<remote::Pairings> RemotePairings;
  std::unique_ptr<remote::Devices> RemoteDevices;
  std::unique_ptr<remote::Service> Remote;
  std::unique_ptr<tools::Registry> Tools;
  // Fixed-window limits shared by the change limits and the account service
  // (the account service's own limiter).
  std::shared_ptr<ratelimit::Limiter> Limits;
  std::unique_ptr<web::Web> web;
  std::unique_ptr<help::Help> helpSite;

  // The address key, set once by the start-up when it writes the address file.
  std::atomic<std::shared_ptr<const std::string>> addressKey;

  http::Handler handler;  // the root chain around the root routes
  http::Handler api;      // the API chain around the /api/v1 router
  // Whether the root chain answers a request without blocking (its route is
  // marked non-blocking), so the server may run it on its event loop.
  std::function<bool(const http::Request&)> nonblocking;
  // Body read deadlines: ordinary bodies, and uploads.
  std::array<std::chrono::nanoseconds, 2> readTimeouts{std::chrono::seconds(30), std::chrono::minutes(10)};
  HostSet hosts;
  std::string originHost;
  std::shared_ptr<serving> serve;
  std::function<void(http::ServerOptions&)> tuneServer;  // Deps::MainServer
  std::shared_ptr<facade> apiFacade;  // the handler groups behind the API router

  App();
  ~App();

  // Starts the job workers; none when they could not start (logged).
  std::optional<jobs::Done> StartJobs(const Context& ctx);
  // The current address key, or empty.
  std::string loadAddressKey() const;
  // Serves on `ln` until ctx ends or a server fails, then shuts down.
  Status Run(const Context& ctx, http::Listener ln);
};

// Makes the AI service, which follows the notes and documents, and
// registers its job kinds (app/ai.cpp); the calendar's lookup of a note's
// event once the calendar is made; the briefings, which follow people.
Status wireAI(App& a, const Context& ctx, const config::Config& cfg);
void wireNoteEvents(App& a);
void wireBriefings(App& a);

// The webhooks, which follow tasks, documents, people and notes; the
// account link and send-to collection (app/cloud.cpp).
void wireWebhooks(App& a, db::DB& database, const config::Config& cfg);
void wireCloud(App& a, db::DB& database, const log::Logger& logger, const config::Config& cfg);

// The reduced chain for relayed requests: the API and signed file links,
// without cookies, under a placeholder origin (app/remote.cpp).
http::Handler remoteHandler(App& app, http::Handler files);
// The stored remote state, pairings, paired devices and the relay client
// (app/remote.cpp); the relayed chain is set once the handler is built.
void wireRemote(App& a, db::DB& database, const log::Logger& logger, const config::Config& cfg);

// The backup environment of a run, and the backup service (app/backups.cpp).
backups::Env backupEnv(const config::Config& cfg);
void wireBackups(App& a, db::DB& database, const log::Logger& logger);

// The error-report service and the failure hooks (app/reports.cpp).
void wireReports(App& a, db::DB& database, const log::Logger& logger);
// The update service (app/update.cpp); after wireReports.
void wireUpdate(App& a, db::DB& database, const log::Logger& logger);
void reportFailure(App& a, const Context& ctx, const Error& err);
void reportPanic(App& a, const Context& ctx, const std::exception_ptr& e);

// Builds the App of one run from an open, migrated database.
Result<std::unique_ptr<App>> New(const Context& ctx, db::DB& db, log::Logger logger, const config::Config& cfg);

}  // namespace velmo::app
