/*
 * Turns a command's flags and environment variables into a checked Config, and does the same on a
 * smaller scale for the MCP settings. Parse maps the command to a bit, has define register only
 * the flags that command takes, with their defaults already read from the environment, and then
 * checks and normalizes the values. A flag therefore wins over its variable, and the variable over
 * the built-in default. parseTLS has to run after the origin and the proxies are settled, because
 * it reads both. The Config methods at the end only answer questions about the finished values.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "base/url.hpp"
#include "config/flags.hpp"

// POSIX leaves it to the program to declare this; OldEnv() walks it, since getenv can only look up
// a name already known.
extern char** environ;

#ifndef VELMO_RELEASE_DATE
// The build may define both macros. The fallbacks let the file compile without them, and DevBuild
// then reports a development build.
#define VELMO_RELEASE_DATE ""
#endif
#ifndef VELMO_STAGING
#define VELMO_STAGING ""
#endif

namespace velmo::config {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:4000";
constexpr std::string_view kTailnetExample = "https://velmo.tail1234.ts.net";
constexpr std::string_view kOldPrefix = "VELMOWARE_";

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking the character as unsigned char matters: std::tolower is undefined for the negative
  // values a plain char can hold in non-ASCII text.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// "trusted-proxies" reads VELMO_TRUSTED_PROXIES.
std::string EnvName(std::string_view flag) {
  std::string name = "VELMO_";
  for (char c : flag) name.push_back(c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

// A variable set to nothing counts as unset, so it can't blank out a default.
std::string envOr(const Env& env, const std::string& name, std::string_view def) {
  std::string v = env(name);
  return v.empty() ? std::string(def) : v;
}

// Unset or empty means false, but a value ParseBool doesn't know is an error that names the
// variable, so a typo doesn't silently read as off.
Result<bool> envBool(const Env& env, const std::string& name) {
  std::string v = env(name);
  if (v.empty()) return false;
  if (auto b = ParseBool(v)) return *b;
  return Fail(fmt::format("{} must be true or false, got {:?}", name, v));
}

// An absolute path on this system.
bool FullPath(std::string_view p) { return p.starts_with('/'); }

// Joins with "/" and cleans the result: no doubled, "." or trailing parts.
std::string Join(std::string_view a, std::string_view b) {
  // lexically_normal works on the text alone, so the directory needn't exist and links aren't
  // followed. It keeps a trailing slash, which the loop then strips, leaving a lone "/" as it is.
  std::string s = std::filesystem::path(std::string(a) + "/" + std::string(b)).lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s.empty() ? "." : s;
}

// Takes localhost and names below it: app.localhost matches, mylocalhost doesn't. Callers pass the
// host in lower case.
bool IsLocalhostName(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

// The URL rule of the service addresses: https anywhere, or http to this
// machine; written back with the scheme in lower case and no trailing slash.
Result<std::string> httpsOrLoopback(std::string_view name, std::string_view value) {
  std::string_view v = value;
  while (v.ends_with('/')) v.remove_suffix(1);
  // A bare "example.com" has no authority and is refused here. So are a query, a fragment and a
  // user name, which have no place in a base address.
  auto parsed = ParseUriReference(v);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_query() ||
      parsed->has_fragment() || parsed->has_userinfo())
    return Fail(fmt::format("{} must look like https://host[/path], got {:?}", name, value));
  const auto& u = *parsed;
  std::string scheme = Lower(std::string_view(u.scheme()));
  std::string host = Lower(std::string_view(u.encoded_host_address()));
  auto ip = ParseAddr(host);
  // Only the exact name localhost or a loopback address may use http; app.localhost has to use
  // https.
  bool thisMachine = host == "localhost" || (ip && ip->IsLoopback());
  if (scheme != "https" && !(scheme == "http" && thisMachine))
    return Fail(fmt::format("{} must be https (http only to this machine), got {:?}", name, value));
  return fmt::format("{}://{}{}", scheme, std::string_view(u.encoded_authority()), std::string_view(u.encoded_path()));
}

// Flag values that need more than a copy into Config. Parse and parseTLS turn them into typed
// fields once the flags are read.
struct rawFlags {
  std::string proxies, checks, acme, redirect, tsServe, tsPort;
};

// One bit for each command, so a flag can name several at once: kRun | kUpdate is 17 and registers
// for both. kAll is the sum of the five and has to grow with any new command.
enum : unsigned { kRun = 1, kMigrate = 2, kRecovery = 4, kBackup = 8, kUpdate = 16, kAll = 31 };

// Zero means the command takes no flags here, and Parse refuses it.
unsigned CommandBit(std::string_view command) {
  if (command == "run") return kRun;
  if (command == "migrate") return kMigrate;
  if (command == "recovery-url") return kRecovery;
  if (command == "backup") return kBackup;
  if (command == "update") return kUpdate;
  return 0;
}

// The help text gives both defaults, because Service chooses between them by the kind of build.
std::string ServiceHelp(std::string_view what, std::string_view prod, std::string_view staging) {
  return fmt::format("{}: https, or http on loopback; default {}, or {} in a development build", what, prod, staging);
}

// Registers the command's flags, each default read from its variable first.
Status define(FlagSet& fs, unsigned cmd, const Env& env, Config& c, rawFlags& raw) {
  // Registers a flag that also has a variable. Since the variable's value becomes the flag's
  // default, the command line wins without further code. The variable's name is worked out first
  // because name is moved into the flag set.
  auto text = [&](unsigned on, std::string* target, std::string name, std::string_view def, std::string usage) {
    if (!(cmd & on)) return;
    std::string var = EnvName(name);
    fs.String(target, std::move(name), envOr(env, var, def), fmt::format("{} ({})", usage, var));
  };
  // For flags without a variable: they count only when given on the command line, and the help
  // names no variable.
  auto plain = [&](unsigned on, std::string* target, std::string name, std::string usage) {
    if (cmd & on) fs.String(target, std::move(name), "", std::move(usage));
  };
  auto sw = [&](unsigned on, bool* target, std::string name, std::string usage) {
    if (cmd & on) fs.Bool(target, std::move(name), false, std::move(usage));
  };

  text(kAll, &c.Data, "data", "", "data directory, default the OS's per-user data directory");
  text(kAll, &c.BackupDir, "backup-dir", "",
       "folder for backups, each install's in a folder of its own; overrides the one chosen in Settings, default "
       "beside the data directory");
  text(kAll, &c.Listen, "listen", kDefaultListen, "address to listen on");
  text(kAll, &c.Origin, "origin", "",
       "public origin (scheme://host[:port]) clients use; default http://<listen>, required off loopback");
  text(kAll, &c.Assets, "assets", "", "serve the web bundle from this directory");
  // Read apart from the text flags because a malformed boolean has to stop the command instead of
  // becoming a default.
  bool dev = TRY(envBool(env, "VELMO_DEV"));
  fs.Bool(&c.Dev, "dev", dev, "development mode: text logs, per-checkout cookie names (VELMO_DEV)");
  text(kAll, &raw.proxies, "trusted-proxies", "",
       "proxies whose X-Forwarded-For is believed: CIDRs or addresses, comma separated");
  sw(kAll, &c.E2E, "e2e", "serve the browser tests' control API (e2e builds only, loopback only)");
  plain(kAll, &c.E2ECache, "e2e-cache",
        "with --e2e, keep compiled PDFium and OCR in this directory instead of <data>/cache");
  // Checked before the command is, so a malformed value stops the other commands as well as run.
  bool webhooksPrivate = TRY(envBool(env, "VELMO_WEBHOOKS_PRIVATE_NETWORKS"));
  if (cmd & kRun)
    fs.Bool(&c.WebhooksPrivate, "webhooks-private-networks", webhooksPrivate,
            "let webhooks send to this machine and private networks (VELMO_WEBHOOKS_PRIVATE_NETWORKS)");
  sw(kRun, &c.ExitWithStdin, "exit-with-stdin", "shut down when stdin closes (a desktop app's sidecar)");
  sw(kRun, &c.DesktopSecretStdin, "desktop-secret-stdin",
     "read the desktop app's sign-in secret from stdin's first line (loopback only)");
  text(kRun, &c.ErrorReportsURL, "error-reports-url", "",
       fmt::format("where error reports go, when they're on: https, or http on loopback; default {}",
                   kErrorReportsURL));
  text(kRun, &c.AccountURL, "account-url", "",
       ServiceHelp("the Velmo Kivo account service", kAccountURL, kAccountStagingURL));
  text(kRun, &c.UnsplashURL, "unsplash-url", "",
       ServiceHelp("Velmo Kivo's Unsplash service", kUnsplashURL, kUnsplashStagingURL));
  text(kRun, &c.SendtoURL, "sendto-url", "",
       ServiceHelp("Velmo Kivo's forwarding service", kSendtoURL, kSendtoStagingURL));
  text(kRun, &c.RemoteURL, "remote-url", "", ServiceHelp("Velmo Kivo's Remote relay", kRemoteURL, kRemoteStagingURL));
  // Parse checks this value for every command, but only run registers the flag. Without the
  // preset, the others would arrive with an empty string and be refused.
  raw.checks = "on";
  text(kRun, &raw.checks, "update-checks", "on",
       "on, or off when updates come from elsewhere (the desktop app, a package manager)");
  text(kRun | kUpdate, &c.UpdateURL, "update-url", "",
       fmt::format("where releases are published: https, or http on loopback; default {} (a dry-run build's own "
                   "local server)",
                   kUpdateURL));
  plain(kUpdate, &c.UpdateChannel, "channel", "stable or beta, saved as the server's channel; default the server's "
                                              "(About Velmo)");
  sw(kUpdate, &c.UpdateCheckOnly, "check", "only say whether there's an update (exit status 3 when there is)");
  sw(kUpdate, &c.UpdateRollback, "rollback", "put back the binary the last update replaced");
  sw(kBackup, &c.BackupForce, "force",
     "restore: when the data it replaces can't be backed up, move its database aside instead");
  text(kRun, &c.TLSCert, "tls-cert", "", "serve https with this PEM certificate chain, re-read when it changes");
  text(kRun, &c.TLSKey, "tls-key", "", "the --tls-cert certificate's PEM private key");
  raw.acme = "off";
  text(kRun, &raw.acme, "acme", "off",
       "serve https with a Let's Encrypt certificate for the origin's host: off, tls (the internet reaches ports 443 "
       "or 80) or cloudflare (DNS, with VELMO_CLOUDFLARE_API_TOKEN)");
  text(kRun, &c.ACMEEmail, "acme-email", "", "contact address for the ACME account, optional");
  text(kRun, &c.ACMEDirectory, "acme-directory", kACMEDirectory,
       fmt::format("ACME directory URL, e.g. Let's Encrypt staging for trials: {}", kACMEStagingDirectory));
  text(kRun, &raw.redirect, "redirect-http", "",
       "address that redirects http to https (and answers HTTP-01); default port 80 on --listen's host when serving "
       "https on port 443, off turns it off");
  raw.tsServe = "off";
  text(kRun, &raw.tsServe, "tailscale-serve", "off",
       "on or off: on puts the loopback --listen on the tailnet with tailscale serve, and works out the origin");
  raw.tsPort = "443";
  text(kRun, &raw.tsPort, "tailscale-port", "443", "the tailnet https port for --tailscale-serve");
  return {};
}

// How https is served: certificate files, ACME or the tailnet (run only).
Status parseTLS(Config& c, const rawFlags& raw, const Env& env) {
  // Both spellings of off end as an empty c.ACME, so the code below only has to test for empty.
  if (raw.acme == "off" || raw.acme.empty()) {
    c.ACME.clear();
  } else if (raw.acme == "tls" || raw.acme == "cloudflare") {
    c.ACME = raw.acme;
  } else {
    return Fail(fmt::format("--acme must be off, tls or cloudflare, got {:?}", raw.acme));
  }

  if (raw.tsServe == "on" || raw.tsServe == "1" || raw.tsServe == "true") {
    c.TailscaleServe = true;
  } else if (raw.tsServe == "off" || raw.tsServe == "0" || raw.tsServe == "false" || raw.tsServe.empty()) {
    c.TailscaleServe = false;
  } else {
    return Fail(fmt::format("--tailscale-serve must be on or off, got {:?}", raw.tsServe));
  }

  // One half of the pair is no use alone; both or neither pass.
  if (c.TLSCert.empty() != c.TLSKey.empty())
    return Fail("--tls-cert and --tls-key go together: the certificate chain and its private key");

  // Counts the ways asked for. A certificate pair together with --acme tls makes 2 and is refused,
  // so the branches below can take it that exactly one is set.
  int ways = int(!c.TLSCert.empty()) + int(!c.ACME.empty()) + int(c.TailscaleServe);
  if (ways > 1) return Fail("serve https one way only: --tls-cert and --tls-key, --acme, or --tailscale-serve");

  // The flag has a default, so without ACME it would still hold a directory address that nothing
  // uses.
  if (c.ACME.empty()) c.ACMEDirectory.clear();
  bool redirectOff = raw.redirect == "off";
  bool redirectSet = !raw.redirect.empty() && !redirectOff;

  // Plain http: there is nothing to redirect to, so "off" or no value passes but an address is an
  // error.
  if (ways == 0) {
    c.RedirectHTTP.clear();
    if (redirectSet)
      return Fail("--redirect-http redirects to the https Velmo serves: it needs --tls-cert or --acme");
    return {};
  }

  // From here on https is served, which rules out the modes that depend on plain http to this
  // machine.
  if (c.DesktopSecretStdin)
    return Fail(
        "--desktop-secret-stdin: the desktop app's server serves plain http to this machine, without --tls-cert, "
        "--acme or --tailscale-serve");
  if (c.E2E) return Fail("--e2e serves plain http to this machine, without --tls-cert, --acme or --tailscale-serve");
  // An empty origin passes for now: --tailscale-serve may go without one, and the certificate ways
  // are checked for it further down.
  if (!c.Origin.empty() && !c.Origin.starts_with("https://"))
    return Fail(fmt::format("--origin must be https:// when Velmo serves https, got {:?}", c.Origin));

  if (c.TailscaleServe) {
    std::string_view p = raw.tsPort;
    // Five digits at most keeps atoi from overflowing and shuts out signs and spaces. 99999 passes
    // this test and falls to the range check below; anything else becomes 0 and fails there too.
    bool digits = !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    int port = digits ? std::atoi(raw.tsPort.c_str()) : 0;
    if (port < 1 || port > 65535)
      return Fail(fmt::format("--tailscale-port must be a port number, got {:?}", raw.tsPort));
    c.TailscalePort = port;
    if (!Loopback(c.Listen))
      return Fail(fmt::format(
          "--tailscale-serve forwards the tailnet to --listen, which must be on loopback (127.0.0.1:4000), not {:?}",
          c.Listen));
    if (redirectSet)
      return Fail("--redirect-http is for --tls-cert and --acme: with --tailscale-serve, the tailnet serves https only");
    for (const Prefix& lo : {Prefix(*ParseAddr("127.0.0.1"), 32), Prefix(*ParseAddr("::1"), 128)}) {
      bool covered = std::any_of(c.TrustedProxies.begin(), c.TrustedProxies.end(),
                                 [&](const Prefix& p) { return p.Contains(lo.addr()); });
      if (!covered) c.TrustedProxies.push_back(lo);
    }
    return {};
  }

  if (c.Origin.empty())
    return Fail("--tls-cert and --acme serve https: set --origin (VELMO_ORIGIN) to the https:// URL clients use");
  if (!c.ACME.empty()) {
    std::string host = c.OriginHost();
    // A certificate here needs a public domain name. Addresses and names without a dot fail, and
    // app.localhost, which does have a dot, is caught by the last test.
    if (ParseAddr(host) || host.find('.') == std::string::npos || IsLocalhostName(host))
      return Fail(fmt::format("--acme gets a certificate for the origin's domain name, and {:?} isn't one", host));
    c.ACMEDirectory = TRY(httpsOrLoopback("--acme-directory", c.ACMEDirectory));
    if (!c.ACMEEmail.empty() && c.ACMEEmail.find('@') == std::string::npos)
      return Fail(fmt::format("--acme-email must be an email address, got {:?}", c.ACMEEmail));
    if (c.ACME == "cloudflare") {
      // The token comes from the environment only and has no flag, so it doesn't show up in the
      // process's command line. It is read just for this mode.
      c.CloudflareToken = env("VELMO_CLOUDFLARE_API_TOKEN");
      if (c.CloudflareToken.empty())
        return Fail(fmt::format(
            "--acme cloudflare needs VELMO_CLOUDFLARE_API_TOKEN: a Cloudflare API token with Zone → DNS → Edit on "
            "the zone holding {}",
            host));
    }
  }

  // Three outcomes: "off" means no redirect, an address is used once it splits into host and port,
  // and no value leads to a default that depends on --listen.
  if (redirectOff) {
    c.RedirectHTTP.clear();
  } else if (!raw.redirect.empty()) {
    if (!SplitHostPort(raw.redirect))
      return Fail(fmt::format("--redirect-http must be host:port (:80) or off, got {:?}", raw.redirect));
    c.RedirectHTTP = raw.redirect;
  } else if (auto hp = SplitHostPort(c.Listen); hp && hp->port == "443") {
    c.RedirectHTTP = hp->host.empty() ? ":80" : JoinHostPort(hp->host, "80");
  } else {
    c.RedirectHTTP.clear();
  }
  return {};
}

}  // namespace

Env ProcessEnv() {
  return [](std::string_view name) -> std::string {
    // getenv returns null for an unset variable, and a std::string can't be built from null. Unset
    // and empty therefore look the same to every caller.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  };
}

std::string_view ReleaseDate() { return VELMO_RELEASE_DATE; }

// A build without a release date, or one marked as staging, uses the staging services by default;
// Service relies on this.
bool DevBuild() { return ReleaseDate().empty() || std::string_view(VELMO_STAGING) == "true"; }

// Collects the names, not the values, of variables with the old prefix. A null list gives an empty
// result, and an entry without "=" counts whole as a name.
std::vector<std::string> OldEnv(const char* const* env) {
  std::vector<std::string> names;
  for (; env && *env; ++env) {
    std::string_view entry = *env;
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with(kOldPrefix)) names.emplace_back(name);
  }
  // The environment has no set order, so sorting keeps the result the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> OldEnv() { return OldEnv(environ); }

// Reads a command's settings in a fixed order: register the flags, parse them, check single
// values, then check how they fit together. The first failure ends it, so a caller gets either a
// complete Config or an error. Help and messages from the flag set go to out.
Result<Config> Parse(std::string_view command, std::span<const std::string> args, const Env& env, std::ostream& out) {
  unsigned cmd = CommandBit(command);
  if (cmd == 0) return Fail(fmt::format("config: no flags for the command {:?}", command));
  Config c;
  // Taken from the process's own environment, not from env, so a caller that passes its own Env
  // still gets the real process's old names here.
  c.OldEnv = OldEnv();
  rawFlags raw;
  FlagSet fs{std::string(command)};
  TRY(define(fs, cmd, env, c, raw));

  fs.SetOutput(&out);
  TRY(fs.Parse(args));

  if (raw.checks == "on" || raw.checks == "1" || raw.checks == "true") {
    c.UpdateChecks = true;
  } else if (raw.checks == "off" || raw.checks == "0" || raw.checks == "false") {
    c.UpdateChecks = false;
  } else {
    return Fail(fmt::format("--update-checks must be on or off, got {:?}", raw.checks));
  }

  // Only addresses that were given are checked and normalized. An empty one stays empty, which
  // later tells Service and ReportsURL to use the built-in address.
  for (auto [name, field] : {std::pair{"--update-url", &c.UpdateURL}, {"--error-reports-url", &c.ErrorReportsURL},
                             {"--account-url", &c.AccountURL}, {"--unsplash-url", &c.UnsplashURL},
                             {"--sendto-url", &c.SendtoURL}, {"--remote-url", &c.RemoteURL}}) {
    if (!field->empty()) *field = TRY(httpsOrLoopback(name, *field));
  }

  if (!c.UpdateChannel.empty() && c.UpdateChannel != "stable" && c.UpdateChannel != "beta")
    return Fail(fmt::format("--channel must be stable or beta, got {:?}", c.UpdateChannel));
  // Rolling back looks for no release, so the options that steer the search can't go with it.
  if (c.UpdateRollback && (c.UpdateCheckOnly || !c.UpdateChannel.empty()))
    return Fail("--rollback takes no --check or --channel");

  // Only backup takes words after its flags; for the other commands a stray word is an error, not
  // something to ignore.
  if (cmd == kBackup) {
    c.Args = fs.Args();
  } else if (!fs.Args().empty()) {
    return Fail(fmt::format("unexpected arguments: {}", fmt::join(fs.Args(), " ")));
  }

  // Records that the address was chosen, by flag or variable, even if it equals the default;
  // Listen alone can't show that.
  c.ListenGiven = fs.Given("listen") || !envOr(env, "VELMO_LISTEN", "").empty();
  c.TrustedProxies = TRY(ParseProxies(raw.proxies));
  c.Slug = env("WORKTREE_SLUG");
  c.SecretKey = env("VELMO_SECRET_KEY");
  if (!c.Origin.empty()) c.Origin = TRY(NormalizeOrigin(c.Origin));

  // Other commands don't serve, so their TLS settings are left as they are.
  if (cmd == kRun) TRY(parseTLS(c, raw, env));

  if (c.Data.empty()) {
    // A blank --data is refused so that it doesn't quietly turn into the default directory.
    // Without the flag, the default for the platform is worked out.
    if (fs.Given("data")) return Fail("--data can't be blank");
    c.Data = TRY(DefaultData("linux", env));
  }
  // The cache directory needs both --e2e and an absolute path; either one missing is an error.
  if (!c.E2ECache.empty() && (!c.E2E || !FullPath(c.E2ECache)))
    return Fail(fmt::format("--e2e-cache is a full path, with --e2e: got {:?}", c.E2ECache));
  if (!c.BackupDir.empty() && !FullPath(c.BackupDir))
    return Fail(fmt::format("--backup-dir must be a full path, got {:?}", c.BackupDir));
  return c;
}

// The MCP command's settings. An address wins over a data directory: the default directory is
// looked up only when neither is given. The environment is a parameter, and ParseMCP passes the
// process's own.
Result<MCP> parseMCP(std::span<const std::string> args, std::ostream& out, const Env& env) {
  MCP m;
  FlagSet fs{"mcp"};
  fs.String(&m.URL, "url", envOr(env, "VELMO_URL", ""),
            fmt::format("the Velmo server's address, e.g. {}; default the one running on this machine (VELMO_URL)",
                        kTailnetExample));
  fs.String(&m.Data, "data", envOr(env, "VELMO_DATA", ""),
            "the data directory of the Velmo server on this machine, without --url; default the desktop app's "
            "(VELMO_DATA)");
  fs.SetOutput(&out);
  TRY(fs.Parse(args));
  if (!fs.Args().empty()) return Fail(fmt::format("unexpected arguments: {}", fmt::join(fs.Args(), " ")));

  if (!m.URL.empty()) {
    std::string checked = TRY(httpsOrLoopback("VELMO_URL", m.URL));
    auto u = ParseUriReference(checked);
    if (!u || !u->encoded_path().empty())
      return Fail(fmt::format("VELMO_URL must be the server's address without a path, got {:?}", m.URL));
    m.URL = std::move(checked);
  } else if (m.Data.empty()) {
    m.Data = TRY(DefaultData("linux", env));
  }

  std::string token = env("VELMO_TOKEN");
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = token.find_first_not_of(ws);
  // Trims the white space around the token, such as the newline left when it is read from a file.
  // A token of nothing but spaces counts as missing.
  m.Token = b == std::string::npos ? "" : token.substr(b, token.find_last_not_of(ws) - b + 1);
  if (m.Token.empty()) return Fail("set VELMO_TOKEN to an API token: make one in Velmo's Settings → API tokens");
  return m;
}

Result<MCP> ParseMCP(std::span<const std::string> args, std::ostream& out) {
  return parseMCP(args, out, ProcessEnv());
}

// Works for the system named in os, not the one it runs on, so each branch can be reached
// anywhere. Other names than windows and darwin follow the XDG rule.
Result<std::string> DefaultData(std::string_view os, const Env& env) {
  std::string home = env("HOME");
  // Checked only where HOME is really used, so a service with XDG_DATA_HOME set but no HOME still
  // gets a directory.
  auto needHome = [&]() -> Status {
    if (home.empty()) return Fail("no default data directory: HOME isn't set; pass --data (VELMO_DATA)");
    return {};
  };
  if (os == "windows") {
    std::string local = env("LOCALAPPDATA");
    while (local.ends_with('\\')) local.pop_back();
    if (local.empty()) return Fail("no default data directory: LOCALAPPDATA isn't set; pass --data (VELMO_DATA)");
    return local + "\\Velmo";
  }
  if (os == "darwin") {
    TRY(needHome());
    return Join(home, "Library/Application Support/Velmo");
  }
  // A relative XDG_DATA_HOME is ignored. With HOME=/home/u the fallback is
  // /home/u/.local/share/velmo.
  if (std::string xdg = env("XDG_DATA_HOME"); xdg.starts_with('/')) return Join(xdg, "velmo");
  TRY(needHome());
  return Join(home, ".local/share/velmo");
}

// True only when the host is localhost or a loopback address. A listen address that can't be split
// counts as reaching further, which is the stricter answer for callers.
bool Loopback(std::string_view listen) {
  auto hp = SplitHostPort(listen);
  if (!hp) return false;
  if (Lower(hp->host) == "localhost") return true;
  auto ip = ParseAddr(hp->host);
  return ip && ip->IsLoopback();
}

Result<std::string> NormalizeOrigin(std::string_view origin) {
  std::string_view v = origin;
  if (v.ends_with('/')) v.remove_suffix(1);
  auto u = ParseUriReference(v);
  if (u) {
    std::string scheme = Lower(std::string_view(u->scheme()));
    if ((scheme == "http" || scheme == "https") && !u->encoded_host().empty() && u->encoded_path().empty() &&
        !u->has_query())
      return fmt::format("{}://{}", scheme, std::string_view(u->encoded_host_and_port()));
  }
  return Fail(fmt::format("--origin must look like https://host[:port], got {:?}", origin));
}

Result<std::string> NormalizeUpdateURL(std::string_view url) { return httpsOrLoopback("--update-url", url); }

Result<std::vector<Prefix>> ParseProxies(std::string_view list) {
  std::vector<Prefix> out;
  constexpr std::string_view ws = " \t\n\r\v\f";
  while (true) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    auto b = item.find_first_not_of(ws);
    item = b == std::string_view::npos ? std::string_view() : item.substr(b, item.find_last_not_of(ws) - b + 1);
    if (!item.empty()) {
      std::optional<Prefix> p = ParsePrefix(item);
      if (!p) {
        if (auto a = ParseAddr(item)) p = Prefix(*a, a->BitLen());
      }
      if (!p) return Fail(fmt::format("--trusted-proxies: {:?} isn't a CIDR or an IP address", item));
      if (p->addr().Is4In6() && p->Bits() >= 96) p = Prefix(p->addr().Unmap(), p->Bits() - 96);
      if (p->Bits() == 0)
        return Fail(fmt::format("--trusted-proxies: {:?} trusts every address; list only your proxies", item));
      out.push_back(p->Masked());
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Answers true when the server listens beyond this machine and its origin isn't https. Beyond
// loopback with no origin is an error, because clients' URL can't be guessed from the listen
// address.
Result<bool> Config::CheckExposure() const {
  if (Loopback(Listen)) return false;
  if (!Origin.empty()) return !Origin.starts_with("https://");
  return Fail(fmt::format(
      "--listen {:?} reaches beyond this machine: set --origin (VELMO_ORIGIN) to the URL clients use, or listen on "
      "127.0.0.1",
      Listen));
}

// Differs from CheckExposure in that a loopback listen can still be exposed: an origin naming
// another host means something forwards to it. An origin that can't be parsed counts as exposed,
// and so does any domain name outside localhost.
bool Config::Exposed() const {
  if (!Loopback(Listen)) return true;
  if (Origin.empty()) return false;
  auto u = ParseUriReference(Origin);
  if (!u) return true;
  std::string host = Lower(std::string_view(u->encoded_host_address()));
  if (IsLocalhostName(host)) return false;
  auto ip = ParseAddr(host);
  if (!ip) return true;
  return !ip->IsLoopback();
}

bool Config::Local() const { return Loopback(Listen) && !TerminatesTLS(); }

// parseTLS lets at most one way through, so the order of these tests doesn't matter for a Config
// made by Parse.
std::string Config::TLSMode() const {
  if (!TLSCert.empty()) return "files";
  if (ACME == "tls") return "acme-tls";
  if (ACME == "cloudflare") return "acme-cloudflare";
  if (TailscaleServe) return "tailscale";
  return "off";
}

std::string Config::OriginHost() const {
  auto u = ParseUriReference(Origin);
  if (!u) return "";
  return Lower(std::string_view(u->encoded_host_address()));
}

std::string Config::TailscaleOrigin(std::string_view host) const {
  if (TailscalePort == 443) return fmt::format("https://{}", host);
  return fmt::format("https://{}", JoinHostPort(host, std::to_string(TailscalePort)));
}

// Unlike the services below, this has no staging address, so a development build gets the same
// default.
std::string Config::ReportsURL() const {
  return ErrorReportsURL.empty() ? std::string(kErrorReportsURL) : ErrorReportsURL;
}

namespace {
// An address given by flag or variable wins in every build; only without one does the kind of
// build decide.
std::string Service(const std::string& flag, std::string_view prod, std::string_view staging) {
  if (!flag.empty()) return flag;
  return std::string(DevBuild() ? staging : prod);
}
}  // namespace

std::string Config::AccountService() const { return Service(AccountURL, kAccountURL, kAccountStagingURL); }
std::string Config::UnsplashService() const { return Service(UnsplashURL, kUnsplashURL, kUnsplashStagingURL); }
std::string Config::SendtoService() const { return Service(SendtoURL, kSendtoURL, kSendtoStagingURL); }
std::string Config::RemoteService() const { return Service(RemoteURL, kRemoteURL, kRemoteStagingURL); }

}  // namespace velmo::config
