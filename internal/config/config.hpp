// The configuration of the server's commands: flags, with defaults from
// VELMO_* environment variables, turned into one checked Config record.
//
// A flag's variable is VELMO_ and its name in upper snake case
// (--trusted-proxies reads VELMO_TRUSTED_PROXIES); a value on the command
// line wins, and a variable that is empty counts as unset. Each check stops
// at the first failure with one sentence naming the flag or variable. Nothing
// here opens a socket or a file.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/netip.hpp"

namespace velmo::config {

// Reads an environment variable; empty when unset.
using Env = std::function<std::string(std::string_view name)>;
// The process environment.
Env ProcessEnv();

// The maker's service addresses and their staging variants.
inline constexpr std::string_view kErrorReportsURL = "https://reports.velmo.app/v1/reports";
inline constexpr std::string_view kAccountURL = "https://account.velmo.app";
inline constexpr std::string_view kAccountStagingURL = "https://account.staging.velmo.app";
inline constexpr std::string_view kUnsplashURL = "https://unsplash.velmo.app";
inline constexpr std::string_view kUnsplashStagingURL = "https://unsplash.staging.velmo.app";
inline constexpr std::string_view kSendtoURL = "https://sendto.velmo.app";
inline constexpr std::string_view kSendtoStagingURL = "https://sendto.staging.velmo.app";
inline constexpr std::string_view kRemoteURL = "https://relay.velmo.app";
inline constexpr std::string_view kRemoteStagingURL = "https://relay.staging.velmo.app";
// Where releases are published, and a dry-run build's own local server.
inline constexpr std::string_view kUpdateURL = "https://releases.velmo.app";
inline constexpr std::string_view kDryRunUpdateURL = "http://127.0.0.1:8099";
inline constexpr std::string_view kACMEDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kACMEStagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";

// The warning the run start-up logs, with the attribute "names", when
// variables of the former prefix are set.
inline constexpr std::string_view kOldEnvWarning =
    "ignoring VELMOWARE_* environment variables: Velmo reads VELMO_* now (docs/running.md)";

// The build's release date (YYYY-MM-DD), empty in a build made without one.
std::string_view ReleaseDate();
// A build without a release date, or one marked staging: it uses the
// services' staging addresses by default.
bool DevBuild();

// The parsed flags and environment of a server command.
struct Config {
  std::string Data;       // the data directory
  std::string BackupDir;  // a full path; empty: chosen in Settings, or beside the data directory
  std::string Listen;     // host and port
  bool ListenGiven = false;  // Listen came from --listen or VELMO_LISTEN, not the default
  std::string Origin;     // scheme://host[:port]; empty until the start-up derives it
  std::string Assets;     // serve the web bundle from here instead of the built-in one
  bool Dev = false;       // development mode
  std::string Slug;       // WORKTREE_SLUG: the developer's checkout, in cookie names
  bool E2E = false;       // serve the browser tests' control API
  std::string E2ECache;   // with E2E: where compiled engine modules are kept
  std::string SecretKey;  // VELMO_SECRET_KEY
  std::vector<Prefix> TrustedProxies;
  bool ExitWithStdin = false;
  bool DesktopSecretStdin = false;
  std::string DesktopSecret;  // set by the start-up, never here
  bool UpdateChecks = false;
  std::string UpdateURL;  // empty: the default
  std::string ErrorReportsURL;
  std::string AccountURL;
  std::string UnsplashURL;
  std::string SendtoURL;
  bool WebhooksPrivate = false;  // webhooks may be sent to this machine and private networks
  std::string RemoteURL;
  std::string UpdateChannel;  // "stable", "beta" or empty
  bool UpdateCheckOnly = false;
  bool UpdateRollback = false;
  bool BackupForce = false;
  std::vector<std::string> Args;  // backup's positional arguments
  std::string TLSCert;
  std::string TLSKey;
  std::string ACME;           // "", "tls" or "cloudflare"
  std::string ACMEEmail;
  std::string ACMEDirectory;  // cleared when ACME is off
  std::string CloudflareToken;
  std::string RedirectHTTP;  // host:port of the http-to-https redirect; empty: none
  bool TailscaleServe = false;
  int TailscalePort = 0;
  std::vector<std::string> OldEnv;  // VELMOWARE_* names, sorted

  // Whether the server serves plain http beyond this machine (true), or the
  // error when the listener reaches beyond it without an origin.
  Result<bool> CheckExposure() const;
  // Whether clients on other machines reach this server.
  bool Exposed() const;
  // Plain http to this machine only.
  bool Local() const;
  bool TerminatesTLS() const { return !TLSCert.empty() || !ACME.empty(); }
  // "files", "acme-tls", "acme-cloudflare", "tailscale" or "off".
  std::string TLSMode() const;
  // The origin's host in lower case, without port and brackets; empty when
  // the origin does not parse.
  std::string OriginHost() const;
  std::string TailscaleOrigin(std::string_view host) const;
  std::string ReportsURL() const;
  std::string AccountService() const;
  std::string UnsplashService() const;
  std::string SendtoService() const;
  std::string RemoteService() const;
};

// Parses the arguments after a command ("run", "migrate", "recovery-url",
// "backup" or "update"). The parser's messages and usage text go to `out`.
Result<Config> Parse(std::string_view command, std::span<const std::string> args, const Env& env, std::ostream& out);

// The settings of the mcp bridge.
struct MCP {
  std::string URL;    // the server's address, checked
  std::string Data;   // a data directory whose address file finds the server
  std::string Token;  // the API token
};
Result<MCP> ParseMCP(std::span<const std::string> args, std::ostream& out);
// ParseMCP with a given environment.
Result<MCP> parseMCP(std::span<const std::string> args, std::ostream& out, const Env& env);

// The default data directory on a system ("linux", "darwin", "windows", ...).
Result<std::string> DefaultData(std::string_view os, const Env& env);
// Whether a listen address (host and port) is on this machine.
bool Loopback(std::string_view listen);
// An origin reduced to scheme, host and port.
Result<std::string> NormalizeOrigin(std::string_view origin);
// An update address checked and normalised under "--update-url".
Result<std::string> NormalizeUpdateURL(std::string_view url);
// The prefixes of a comma-separated list of CIDRs and addresses.
Result<std::vector<Prefix>> ParseProxies(std::string_view list);
// The names of the VELMOWARE_* variables among environment entries
// ("NAME=value", null-terminated list), sorted.
std::vector<std::string> OldEnv(const char* const* environ);
std::vector<std::string> OldEnv();  // of the process

}  // namespace velmo::config
