// The update service of one run: what the server is, where releases are
// published, and the daily check.
#include "app/app.hpp"
#include "base/version.hpp"
#include "config/sources.hpp"
#include "update/service.hpp"

namespace velmo::app {

// A key that can't be read or parsed is logged, not returned: wiring goes on with env.Key unset.
// a.Jobs must exist before the call, and a.Limits and a.Reports should already hold their final
// objects, because the service takes their raw pointers.
void wireUpdate(App& a, db::DB& database, const log::Logger& logger) {
  const config::Config& cfg = a.Config;
  update::Env env;
  env.Installed = std::string(BuildVersion());
  std::string url = cfg.UpdateURL;
  auto keyFile = config::ReadUpdateKey(config::ProcessEnv(), url);
  if (!keyFile)
    logger.Error("the release signing key can't be used: update checks are off", {{"err", keyFile.error()}});
  else if (auto key = update::ReleaseKey(*keyFile); key)
    env.Key = *key;
  else
    logger.Error("the release signing key doesn't parse: update checks are off", {{"err", key.error()}});
  env.Managed = !cfg.UpdateChecks;
  if (cfg.DesktopSecretStdin || !cfg.DesktopSecret.empty()) env.ManagedBy = "desktop";
  // An exposure check that fails counts as false here.
  env.PlainHTTP = cfg.CheckExposure().value_or(false);

  a.Update = std::make_unique<update::Service>();
  update::Service& s = *a.Update;
  s.DB = &database;
  s.Log = logger;
  s.Limits = a.Limits.get();
  // An empty setting falls back to the built-in address. The loop below then strips every trailing
  // slash, so a path ending in "releases//" ends in "releases".
  s.BaseURL = !url.empty() ? url : std::string(config::kUpdateURL);
  while (!s.BaseURL.empty() && s.BaseURL.back() == '/') s.BaseURL.pop_back();
  s.Reports = a.Reports.get();
  s.SetEnv(std::move(env));
  s.RegisterJobs(*a.Jobs);
}

}  // namespace velmo::app
