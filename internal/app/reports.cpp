// The error-report service of one run: what it hears of, the owner's
// choice for the desktop endpoints, and its sending job.
#include "api/context.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "base/crash.hpp"
#include "base/version.hpp"
#include "reports/reports.hpp"

namespace velmo::app {

namespace {

// The report service's base address: the setting, less the endpoint's own path.
std::string reportsBase(const config::Config& cfg) {
  std::string url = cfg.ReportsURL();
  while (!url.empty() && url.back() == '/') url.pop_back();
  constexpr std::string_view kPath = "/v1/reports";
  if (url.ends_with(kPath)) url.resize(url.size() - kPath.size());
  return url;
}

}  // namespace

void wireReports(App& a, db::DB& database, const log::Logger& logger) {
  std::string version(BuildVersion());
  bool never = version == "dev" || a.Config.E2E;
  a.Reports = std::make_unique<reports::Service>(&database, logger, reportsBase(a.Config),
                                                 reports::Env{version, never});
  reports::Service& s = *a.Reports;
  s.RegisterJobs(*a.Jobs);
  auto panicked = [&s](const Context& ctx, const std::string& crash, const std::string& stack) {
    s.PanicText(ctx, crash, stack);
  };
  database.OnPanic = panicked;
  a.Jobs->OnPanic = panicked;
  auto hooks = std::make_shared<auth::ErrorReports>();
  hooks->Forced = [&s] { return s.Env().Forced(); };
  hooks->Set = [](db::Tx& tx, bool on) { return reports::Set(tx, on); };
  hooks->Get = [&s](db::Tx& tx) { return s.Setting(tx); };
  a.Auth->ErrorReports = hooks;
}

void reportFailure(App& a, const Context& ctx, const Error& err) {
  if (a.Reports) a.Reports->Capture(ctx, reports::FromError(err, CaptureStack(), "velmo::api::Fail"));
}

void reportPanic(App& a, const Context& ctx, const std::exception_ptr& e) {
  if (a.Reports) a.Reports->Panic(ctx, e, CaptureStack());
}

}  // namespace velmo::app
