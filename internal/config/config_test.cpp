/*
 * Checks how command-line arguments and environment variables become a Config, mostly through
 * tables that compare the whole error sentence or the resulting field. Parse tests go through
 * ParseArgs, which builds a fake environment with EnvOf, throws away the parser's output and uses
 * the run command by default. ErrorOf then reduces the result to its error text, empty for
 * success. The helpers for origins, proxies, loopback addresses and data directories are called
 * directly, and the exposure tests fill in a Config by hand. One test sets variables in the real
 * process environment and removes them again, because old variable names are read from there and
 * not from the fake environment.
 */
#include "config/config.hpp"

#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "config/flags.hpp"

namespace velmo::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;
using Args = std::vector<std::string>;

// Fakes the environment from a map. A name that isn't in the map reads as an empty string, which
// is how Env reports an unset variable.
Env EnvOf(Vars vars) {
  // try_emplace leaves an existing entry alone, so a test that passes HOME as "" keeps it empty
  // and can reach the "HOME isn't set" error. The other tests get a home without asking for one.
  vars.try_emplace("HOME", "/home/owner");
  // The map is captured by value because the returned function outlives this parameter. The
  // std::less<> comparator lets find take the string_view directly.
  return [vars](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The output stream is discarded here, so tests that look at messages or usage text call Parse
// themselves.
Result<Config> ParseArgs(Args args, Vars vars = {}, std::string_view command = "run") {
  std::ostringstream out;
  return Parse(command, args, EnvOf(std::move(vars)), out);
}

// An empty string stands for success, so a table row whose expected text is "" asserts that the
// arguments are accepted.
std::string ErrorOf(const Result<Config>& r) { return r ? "" : r.error().Text(); }

std::vector<std::string> Strings(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// The data directory comes from the HOME that EnvOf supplies, since XDG_DATA_HOME is absent.
TEST(Parse, RunDefaults) {
  auto c = ParseArgs({});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Listen, "127.0.0.1:4000");
  EXPECT_EQ(c->Origin, "");
  EXPECT_TRUE(c->UpdateChecks);
  EXPECT_EQ(c->TLSMode(), "off");
  EXPECT_TRUE(c->Local());
  EXPECT_FALSE(c->Exposed());
  EXPECT_EQ(c->Data, "/home/owner/.local/share/velmo");
  EXPECT_EQ(c->ACMEDirectory, "") << "cleared with ACME off";
  EXPECT_EQ(c->RedirectHTTP, "");
  EXPECT_TRUE(c->TrustedProxies.empty());
  EXPECT_EQ(c->CheckExposure(), false);
}

// Each setting is tried with the variable alone, with the flag and with an empty variable, so the
// order flag, variable, default shows in the values. A single dash works like two, as in "-data".
TEST(Parse, FlagBeatsVariableAndEmptyVariableIsUnset) {
  EXPECT_EQ(ParseArgs({}, {{"VELMO_LISTEN", ""}})->Listen, "127.0.0.1:4000");
  EXPECT_EQ(ParseArgs({}, {{"VELMO_LISTEN", "127.0.0.1:5000"}})->Listen, "127.0.0.1:5000");
  EXPECT_EQ(ParseArgs({"--listen", "127.0.0.1:6000"}, {{"VELMO_LISTEN", "127.0.0.1:5000"}})->Listen, "127.0.0.1:6000");
  EXPECT_EQ(ParseArgs({}, {{"VELMO_DATA", ""}})->Data, "/home/owner/.local/share/velmo");
  EXPECT_EQ(ParseArgs({}, {{"VELMO_DATA", "/srv/velmo"}})->Data, "/srv/velmo");
  EXPECT_EQ(ParseArgs({"-data", "/x"}, {{"VELMO_DATA", "/srv/velmo"}})->Data, "/x");
  EXPECT_EQ(ParseArgs({}, {{"VELMO_DEV", "1"}})->Dev, true);
  // A boolean flag takes its value after "=", which is how a command line can switch off what a
  // variable switched on.
  EXPECT_EQ(ParseArgs({"--dev=false"}, {{"VELMO_DEV", "true"}})->Dev, false);
  EXPECT_EQ(ParseArgs({}, {{"VELMO_UPDATE_CHECKS", "off"}})->UpdateChecks, false);

  // The slug's variable has no VELMO_ prefix.
  auto c = ParseArgs({}, {{"WORKTREE_SLUG", "feature-x"}, {"VELMO_SECRET_KEY", "k"}});
  EXPECT_EQ(c->Slug, "feature-x");
  EXPECT_EQ(c->SecretKey, "k");
}

// Both the variable and the argument are wrong, so the error shows which check runs first. The
// empty output shows that the flag parser hadn't yet complained about the unknown flag.
TEST(Parse, VelmoDevIsCheckedBeforeTheArguments) {
  std::ostringstream out;
  Args args{"--no-such-flag"};
  auto r = Parse("migrate", args, EnvOf({{"VELMO_DEV", "yes"}}), out);
  EXPECT_EQ(ErrorOf(r), "VELMO_DEV must be true or false, got \"yes\"");
  EXPECT_EQ(out.str(), "");
}

// Each check's one sentence, naming the flag or variable.
TEST(Parse, Checks) {
  // Rows name their command because the set of flags depends on it: --tls-cert is unknown to
  // migrate and --force to update. An explicit blank --data is an error even with VELMO_DATA set,
  // while a blank variable is merely unset. A bad variable value is reported under the flag's
  // name, as with VELMO_UPDATE_CHECKS. --e2e-cache gives the same sentence for a relative path and
  // for a missing --e2e.
  struct Case {
    Args args;
    Vars vars;
    std::string command, want;
  } cases[] = {
      {{"--data="}, {}, "run", "--data can't be blank"},
      {{"--data", ""}, {{"VELMO_DATA", "/srv"}}, "migrate", "--data can't be blank"},
      {{"--update-checks", "yes"}, {}, "run", "--update-checks must be on or off, got \"yes\""},
      {{}, {{"VELMO_UPDATE_CHECKS", "never"}}, "run", "--update-checks must be on or off, got \"never\""},
      {{"--account-url", "http://kivo.example.com/"}, {}, "run",
       "--account-url must be https (http only to this machine), got \"http://kivo.example.com/\""},
      {{"--remote-url", "https://relay.example.com/?x=1"}, {}, "run",
       "--remote-url must look like https://host[/path], got \"https://relay.example.com/?x=1\""},
      {{"--update-url", "https://u:p@example.com"}, {}, "update",
       "--update-url must look like https://host[/path], got \"https://u:p@example.com\""},
      {{"--update-url", "ftp://x"}, {}, "update", "--update-url must be https (http only to this machine), got \"ftp://x\""},
      {{"--error-reports-url", "https://x/#f"}, {}, "run",
       "--error-reports-url must look like https://host[/path], got \"https://x/#f\""},
      {{"--unsplash-url", "https:///path"}, {}, "run",
       "--unsplash-url must look like https://host[/path], got \"https:///path\""},
      {{"--sendto-url", "not a url"}, {}, "run", "--sendto-url must look like https://host[/path], got \"not a url\""},
      {{"--channel", "nightly"}, {}, "update", "--channel must be stable or beta, got \"nightly\""},
      {{"--rollback", "--channel", "beta"}, {}, "update", "--rollback takes no --check or --channel"},
      {{"--rollback", "--check"}, {}, "update", "--rollback takes no --check or --channel"},
      {{"now", "please"}, {}, "migrate", "unexpected arguments: now please"},
      {{"x"}, {}, "run", "unexpected arguments: x"},
      {{"--trusted-proxies", "10.0.0.1,nope"}, {}, "run", "--trusted-proxies: \"nope\" isn't a CIDR or an IP address"},
      {{"--origin", "https://x/app"}, {}, "run", "--origin must look like https://host[:port], got \"https://x/app\""},
      {{"--e2e-cache", "/cache"}, {}, "run", "--e2e-cache is a full path, with --e2e: got \"/cache\""},
      {{"--e2e", "--e2e-cache", "cache"}, {}, "run", "--e2e-cache is a full path, with --e2e: got \"cache\""},
      {{"--backup-dir", "backups"}, {}, "backup", "--backup-dir must be a full path, got \"backups\""},
      {{}, {{"HOME", ""}}, "run", "no default data directory: HOME isn't set; pass --data (VELMO_DATA)"},
      {{"--tls-cert", "/c"}, {}, "migrate", "flag provided but not defined: -tls-cert"},
      {{"--force"}, {}, "update", "flag provided but not defined: -force"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the expected sentence labels the
  // row that failed.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ParseArgs(c.args, c.vars, c.command)), c.want) << c.want;
}

TEST(Parse, PassingValues) {
  // The update checks also accept "0" for off. Plain http passes for the account and update
  // addresses because both hosts are loopback, one IPv4 and one IPv6.
  auto c = ParseArgs({"--e2e", "--e2e-cache", "/cache", "--backup-dir", "/backups", "--update-checks", "0",
                "--account-url", "http://127.0.0.1:9000/", "--remote-url", "HTTPS://Relay.Example.com/v1//",
                "--update-url", "http://[::1]:8099"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->E2ECache, "/cache");
  EXPECT_EQ(c->BackupDir, "/backups");
  EXPECT_FALSE(c->UpdateChecks);
  EXPECT_EQ(c->AccountURL, "http://127.0.0.1:9000");
  // The scheme is lower-cased, the host keeps its case and all trailing slashes go, so the path
  // "/v1//" becomes "/v1".
  EXPECT_EQ(c->RemoteURL, "https://Relay.Example.com/v1");
  EXPECT_EQ(c->UpdateURL, "http://[::1]:8099");
  // An address that was given replaces the service's default. The next check covers one that
  // wasn't given, and asks DevBuild which default applies so that it holds in staging and release
  // builds alike. The error reports address is the same in both.
  EXPECT_EQ(c->AccountService(), "http://127.0.0.1:9000");
  EXPECT_EQ(c->SendtoService(), DevBuild() ? kSendtoStagingURL : kSendtoURL);
  EXPECT_EQ(c->ReportsURL(), kErrorReportsURL);

  // A boolean flag doesn't consume the word after it, so "restore" stays a positional argument and
  // both words reach Args in order. The run and migrate commands refuse such words.
  auto backup = ParseArgs({"--force", "restore", "2026-11-04"}, {}, "backup");
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->BackupForce);
  EXPECT_EQ(backup->Args, (Args{"restore", "2026-11-04"}));
  EXPECT_TRUE(backup->UpdateChecks) << "commands without the flag keep the default on";

  auto update = ParseArgs({"--channel", "beta", "--check"}, {}, "update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->UpdateChannel, "beta");
  EXPECT_TRUE(update->UpdateCheckOnly);
  // Rollback is accepted alone; the Checks table covers its clash with --check and --channel.
  EXPECT_TRUE(ParseArgs({"--rollback"}, {}, "update")->UpdateRollback);

  // Flags of run that other commands lack never read their variables.
  auto migrate = ParseArgs({}, {{"VELMO_ACME", "bogus"}, {"VELMO_TLS_CERT", "/c"}}, "migrate");
  // Had migrate read VELMO_ACME, "bogus" would have failed the check on its values and there would
  // be no Config here.
  ASSERT_TRUE(migrate) << migrate.error().Text();
  EXPECT_EQ(migrate->TLSCert, "");
}

// User info, a fragment and one trailing slash are dropped, while a path, a query or a second
// slash is refused. The scheme is lower-cased but the host's case is kept; OriginHost lower-cases
// it later. "localhost:4000" fails because it has no http or https scheme.
TEST(NormalizeOrigin, Table) {
  struct Case {
    std::string_view in, want;  // want empty: refused
  } cases[] = {
      {"https://velmo.example.com/", "https://velmo.example.com"},
      {"HTTP://Box.local:4000", "http://Box.local:4000"},
      {"https://u:p@example.com#top", "https://example.com"},
      {"http://[::1]:4000", "http://[::1]:4000"},
      {"https://10.0.0.1.nip.io:8443/", "https://10.0.0.1.nip.io:8443"},
      {"https://example.com//", ""},
      {"https://example.com/app", ""},
      {"https://example.com?x", ""},
      {"ftp://example.com", ""},
      {"localhost:4000", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = NormalizeOrigin(c.in);
    if (c.want.empty()) {
      // ASSERT stops the test here, because the next line reads an error that a successful result
      // wouldn't hold.
      ASSERT_FALSE(r) << c.in;
      // The {:?} format quotes and escapes the input, matching the quoted values in the messages.
      EXPECT_EQ(r.error().Text(), fmt::format("--origin must look like https://host[:port], got {:?}", c.in));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Plain http is accepted for localhost in any case and for addresses throughout the 127 block, not
// just the usual one. The whole host has to match: a longer name that merely starts with
// "localhost" or with a loopback address is refused, and so is a private network address. Unlike
// an origin, an update address may have a path and loses any number of trailing slashes.
TEST(NormalizeUpdateURL, LoopbackAndHttps) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://127.0.0.1:8099/", "http://127.0.0.1:8099"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://localhost:8099///", "http://localhost:8099"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"https://releases.example.com/velmo/", "https://releases.example.com/velmo"},
      {"http://10.0.0.1", ""},
      {"http://localhost.example.com", ""},
      {"http://127.0.0.1.nip.io", ""},
  };
  for (const auto& c : cases) {
    auto r = NormalizeUpdateURL(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), fmt::format("--update-url must be https (http only to this machine), got {:?}", c.in));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseProxies, Table) {
  using Want = std::vector<std::string>;
  // Blank entries are skipped and spaces trimmed. A bare IPv4 address becomes a /32.
  EXPECT_EQ(Strings(*ParseProxies("10.0.0.1, ,192.168.0.0/16")), (Want{"10.0.0.1/32", "192.168.0.0/16"}));
  // An IPv4 range written in its IPv6-mapped form is turned back into IPv4 by taking off the 96
  // mapping bits: 104 - 96 = 8, hence a /8.
  EXPECT_EQ(Strings(*ParseProxies("::ffff:10.0.0.0/104")), (Want{"10.0.0.0/8"}));
  // At 95 bits the prefix is wider than the mapped range, so it can't become IPv4 and stays IPv6.
  // Masking clears bit 96, the lowest bit of the ffff group, which gives fffe.
  EXPECT_EQ(Strings(*ParseProxies("::ffff:0:0/95")), (Want{"::fffe:0:0/95"}));
  // Bits beyond the prefix length are cleared, so equal ranges compare equal however they were
  // written.
  EXPECT_EQ(Strings(*ParseProxies("10.1.2.3/8")), (Want{"10.0.0.0/8"}));
  // The zone after "%" is dropped, and a bare IPv6 address becomes a /128.
  EXPECT_EQ(Strings(*ParseProxies("fe80::1%eth0,2001:db8::5/32")), (Want{"fe80::1/128", "2001:db8::/32"}));
  EXPECT_TRUE(ParseProxies("")->empty());
  EXPECT_TRUE(ParseProxies(" , ")->empty());
  // A prefix that covers a whole address family is refused. The mapped /96 is such a case, since
  // 96 - 96 leaves an IPv4 /0. A good entry comes first to show that later entries are checked
  // too, and the message quotes the entry as it was written.
  for (std::string_view all : {"0.0.0.0/0", "::/0", "::ffff:0.0.0.0/96"}) {
    auto r = ParseProxies(fmt::format("10.0.0.1,{}", all));
    ASSERT_FALSE(r) << all;
    EXPECT_EQ(r.error().Text(), fmt::format("--trusted-proxies: {:?} trusts every address; list only your proxies", all));
  }
}

// The ways of serving https and the rules between them.
TEST(Parse, TLSRules) {
  // The rows that end with this text differ in the host they quote: an IP address, a name with a
  // single label or a name under .localhost can't get a certificate.
  const std::string noDomain = "--acme gets a certificate for the origin's domain name, and ";
  // Several rows break more than one rule, so the order of the checks matters. A certificate
  // without its key next to --acme reports the missing half of the pair; once the key is added,
  // the same arguments report two ways of serving https. Ports 0 and 65536 sit just outside the
  // valid range of 1 to 65535. The two rows that expect "" show that turning the redirect off is
  // accepted with no https and with Tailscale.
  struct Case {
    Args args;
    Vars vars;
    std::string want;
  } cases[] = {
      {{"--tls-cert", "/c", "--acme", "tls", "--origin", "https://x.example.com"}, {},
       "--tls-cert and --tls-key go together: the certificate chain and its private key"},
      {{"--tls-cert", "/c", "--tls-key", "/k", "--acme", "tls", "--origin", "https://x.example.com"}, {},
       "serve https one way only: --tls-cert and --tls-key, --acme, or --tailscale-serve"},
      {{"--acme", "tls", "--tailscale-serve", "on"}, {},
       "serve https one way only: --tls-cert and --tls-key, --acme, or --tailscale-serve"},
      {{"--tls-key", "/k"}, {}, "--tls-cert and --tls-key go together: the certificate chain and its private key"},
      {{"--acme", "http"}, {}, "--acme must be off, tls or cloudflare, got \"http\""},
      {{"--tailscale-serve", "yes"}, {}, "--tailscale-serve must be on or off, got \"yes\""},
      {{"--acme", "tls", "--origin", "https://203.0.113.7"}, {}, noDomain + "\"203.0.113.7\" isn't one"},
      {{"--acme", "tls", "--origin", "https://[2001:db8::1]"}, {}, noDomain + "\"2001:db8::1\" isn't one"},
      {{"--acme", "tls", "--origin", "https://intranet"}, {}, noDomain + "\"intranet\" isn't one"},
      {{"--acme", "tls", "--origin", "https://velmo.localhost"}, {}, noDomain + "\"velmo.localhost\" isn't one"},
      {{"--acme", "tls"}, {},
       "--tls-cert and --acme serve https: set --origin (VELMO_ORIGIN) to the https:// URL clients use"},
      {{"--acme", "tls", "--origin", "http://x.example.com"}, {},
       "--origin must be https:// when Velmo serves https, got \"http://x.example.com\""},
      {{"--acme", "tls", "--origin", "https://x.example.com", "--acme-email", "owner"}, {},
       "--acme-email must be an email address, got \"owner\""},
      {{"--acme", "tls", "--origin", "https://x.example.com", "--acme-directory", "http://acme.example.com"}, {},
       "--acme-directory must be https (http only to this machine), got \"http://acme.example.com\""},
      {{"--acme", "cloudflare", "--origin", "https://Velmo.Example.com"}, {},
       "--acme cloudflare needs VELMO_CLOUDFLARE_API_TOKEN: a Cloudflare API token with Zone → DNS → Edit on the zone "
       "holding velmo.example.com"},
      {{"--tls-cert", "/c", "--tls-key", "/k", "--origin", "https://x.example.com", "--desktop-secret-stdin"}, {},
       "--desktop-secret-stdin: the desktop app's server serves plain http to this machine, without --tls-cert, "
       "--acme or --tailscale-serve"},
      {{"--tailscale-serve", "on", "--desktop-secret-stdin"}, {},
       "--desktop-secret-stdin: the desktop app's server serves plain http to this machine, without --tls-cert, "
       "--acme or --tailscale-serve"},
      {{"--tailscale-serve", "on", "--e2e"}, {},
       "--e2e serves plain http to this machine, without --tls-cert, --acme or --tailscale-serve"},
      {{"--redirect-http", ":80"}, {},
       "--redirect-http redirects to the https Velmo serves: it needs --tls-cert or --acme"},
      {{"--tls-cert", "/c", "--tls-key", "/k", "--origin", "https://x.example.com", "--redirect-http", "80"}, {},
       "--redirect-http must be host:port (:80) or off, got \"80\""},
      {{"--tailscale-serve", "on", "--listen", "0.0.0.0:4000"}, {},
       "--tailscale-serve forwards the tailnet to --listen, which must be on loopback (127.0.0.1:4000), not "
       "\"0.0.0.0:4000\""},
      {{"--tailscale-serve", "on", "--tailscale-port", "0"}, {}, "--tailscale-port must be a port number, got \"0\""},
      {{"--tailscale-serve", "on", "--tailscale-port", "65536"}, {},
       "--tailscale-port must be a port number, got \"65536\""},
      {{"--tailscale-serve", "on"}, {{"VELMO_TAILSCALE_PORT", "https"}},
       "--tailscale-port must be a port number, got \"https\""},
      {{"--tailscale-serve", "on", "--redirect-http", ":80"}, {},
       "--redirect-http is for --tls-cert and --acme: with --tailscale-serve, the tailnet serves https only"},
      {{"--redirect-http", "off"}, {}, ""},
      {{"--tailscale-serve", "on", "--redirect-http", "off"}, {}, ""},
  };
  // The label is the argument list because several rows share the same sentence.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ParseArgs(c.args, c.vars)), c.want) << fmt::format("{}", fmt::join(c.args, " "));
}

// Without --redirect-http, a listener on port 443 gets a redirect on port 80 of the same host, so
// ":443" gives ":80" and an IPv6 host keeps its brackets. Port 8443 gets none. An explicit address
// wins over the derived one, and "off" removes it.
TEST(Parse, RedirectListener) {
  struct Case {
    std::string listen, redirect, want;
  } cases[] = {
      {"0.0.0.0:443", "", "0.0.0.0:80"},
      {"[::]:443", "", "[::]:80"},
      {":443", "", ":80"},
      {"0.0.0.0:8443", "", ""},
      {"0.0.0.0:443", "off", ""},
      {"0.0.0.0:443", "127.0.0.1:8080", "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    // The certificate, key and https origin are needed in each row, or an earlier check would stop
    // Parse before the redirect is worked out.
    Args args{"--tls-cert", "/c", "--tls-key", "/k", "--origin", "https://velmo.example.com", "--listen", c.listen};
    // An empty redirect means that the flag is left out, which is what lets the default apply.
    if (!c.redirect.empty()) args.insert(args.end(), {"--redirect-http", c.redirect});
    auto r = ParseArgs(args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->RedirectHTTP, c.want) << c.listen << " " << c.redirect;
    EXPECT_EQ(r->TLSMode(), "files");
    EXPECT_TRUE(r->TerminatesTLS());
    EXPECT_FALSE(r->Local());
  }
}

TEST(Parse, ACMEAndTailnet) {
  // The slash added to the directory address has to be trimmed for the comparison with the
  // constant below to hold. The token and the email come from variables, the rest from flags.
  auto acme = ParseArgs({"--acme", "cloudflare", "--origin", "https://velmo.example.com/", "--acme-directory",
                   std::string(kACMEStagingDirectory) + "/", "--listen", "0.0.0.0:443"},
                  {{"VELMO_CLOUDFLARE_API_TOKEN", "cf-token"}, {"VELMO_ACME_EMAIL", "me@example.com"}});
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_EQ(acme->TLSMode(), "acme-cloudflare");
  EXPECT_EQ(acme->CloudflareToken, "cf-token");
  EXPECT_EQ(acme->ACMEDirectory, kACMEStagingDirectory);
  EXPECT_EQ(acme->ACMEEmail, "me@example.com");
  EXPECT_EQ(acme->Origin, "https://velmo.example.com");
  EXPECT_EQ(acme->RedirectHTTP, "0.0.0.0:80");
  // With ACME on and no directory given, the production directory is the default, whichever kind
  // of build this is.
  EXPECT_EQ(ParseArgs({"--acme", "tls", "--origin", "https://velmo.example.com"})->ACMEDirectory, kACMEDirectory);
  EXPECT_EQ(ParseArgs({"--acme", "tls", "--origin", "https://velmo.example.com"})->CloudflareToken, "")
      << "the token is read only for cloudflare";

  // "true" is accepted as well as "on". No --origin is needed here, unlike with a certificate or
  // ACME.
  auto ts = ParseArgs({"--tailscale-serve", "true"});
  ASSERT_TRUE(ts) << ts.error().Text();
  EXPECT_TRUE(ts->TailscaleServe);
  EXPECT_EQ(ts->TLSMode(), "tailscale");
  EXPECT_EQ(ts->TailscalePort, 443);
  EXPECT_EQ(ts->Origin, "");
  // Tailscale forwards to the loopback listener, so its requests come from this machine and both
  // loopback addresses are added as trusted proxies.
  EXPECT_EQ(Strings(ts->TrustedProxies), (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
  // Port 443 is the default for https and is left out of the origin; 8443 below is written out.
  EXPECT_EQ(ts->TailscaleOrigin("box.tail1234.ts.net"), "https://box.tail1234.ts.net");

  // The given /8 already covers the IPv4 loopback address, so only the IPv6 one is added, after
  // the entries from the flag.
  auto covered = ParseArgs({"--tailscale-serve", "on", "--tailscale-port", "8443", "--trusted-proxies", "127.0.0.0/8,10.0.0.1"});
  ASSERT_TRUE(covered) << covered.error().Text();
  EXPECT_EQ(Strings(covered->TrustedProxies), (std::vector<std::string>{"127.0.0.0/8", "10.0.0.1/32", "::1/128"}));
  EXPECT_EQ(covered->TailscaleOrigin("box.tail1234.ts.net"), "https://box.tail1234.ts.net:8443");
  // An IPv6 address gets brackets, without which its colons would run into the port.
  EXPECT_EQ(covered->TailscaleOrigin("fd7a::1"), "https://[fd7a::1]:8443");
}

TEST(Config, ExposureAndOrigins) {
  // Exposed is true when either the listener or the origin's host lies beyond this machine, so a
  // loopback listener with an outside origin, as behind a proxy, counts. CheckExposure is about
  // the listener: on loopback it gives false whatever the origin, and beyond it true for an http
  // origin, false for https and an error for none. Names under .localhost belong to this machine;
  // a public name that starts with a loopback address doesn't.
  struct Case {
    std::string listen, origin;
    bool exposed;
    std::string check;  // "true", "false" or the error
  } cases[] = {
      {"127.0.0.1:4000", "", false, "false"},
      {"localhost:4000", "http://192.168.1.5:4000", true, "false"},
      {"127.0.0.1:4000", "http://localhost:4000", false, "false"},
      {"127.0.0.1:4000", "http://velmo.localhost:4000", false, "false"},
      {"127.0.0.1:4000", "http://127.0.0.1:4000", false, "false"},
      {"127.0.0.1:4000", "http://[::1]:4000", false, "false"},
      {"127.0.0.1:4000", "https://velmo.example.com", true, "false"},
      {"127.0.0.1:4000", "https://127.0.0.1.nip.io", true, "false"},
      {"0.0.0.0:4000", "http://velmo.example.com", true, "true"},
      {"0.0.0.0:4000", "https://velmo.example.com", true, "false"},
      {"0.0.0.0:4000", "", true,
       "--listen \"0.0.0.0:4000\" reaches beyond this machine: set --origin (VELMO_ORIGIN) to the URL clients use, or "
       "listen on 127.0.0.1"},
      {":4000", "", true,
       "--listen \":4000\" reaches beyond this machine: set --origin (VELMO_ORIGIN) to the URL clients use, or listen "
       "on 127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Filling in the record directly leaves TLS and the other settings at their defaults, so just
    // these two fields decide the outcome.
    Config cfg;
    cfg.Listen = c.listen;
    cfg.Origin = c.origin;
    EXPECT_EQ(cfg.Exposed(), c.exposed) << c.listen << " " << c.origin;
    auto r = cfg.CheckExposure();
    // The two values and the error text are folded into one string so that a single column can
    // hold any of the three outcomes.
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().Text(), c.check) << c.listen << " " << c.origin;
  }
  Config cfg;
  cfg.Origin = "https://[2001:DB8::1]:8443";
  EXPECT_EQ(cfg.OriginHost(), "2001:db8::1");
  cfg.Origin = "https://Velmo.Example.com:8443";
  EXPECT_EQ(cfg.OriginHost(), "velmo.example.com");
  cfg.Origin = "https://10.0.0.1.Nip.io";
  EXPECT_EQ(cfg.OriginHost(), "10.0.0.1.nip.io");
  // An origin that can't be parsed gives an empty host rather than an error, so callers have to
  // allow for one.
  cfg.Origin = "::";
  EXPECT_EQ(cfg.OriginHost(), "");
}

// The whole 127 block counts, as do localhost and the IPv4 loopback address in its IPv6-mapped
// form.
TEST(Loopback, Table) {
  for (auto yes : {"127.0.0.1:4000", "127.1.1.1:1", "[::1]:4000", "localhost:4000", "[::ffff:127.0.0.1]:1"})
    EXPECT_TRUE(Loopback(yes)) << yes;
  // An empty or unspecified host listens on all interfaces, so it isn't loopback. A loopback
  // address without a port is refused too, because the input has to be host and port.
  for (auto no : {"0.0.0.0:4000", ":4000", "[::]:4000", "192.168.1.1:80", "127.0.0.1", "velmo.example.com:80"})
    EXPECT_FALSE(Loopback(no)) << no;
}

// The system is passed as a string, so the rules for each one can be tested on any machine.
// Windows reads LOCALAPPDATA and ignores HOME. On Linux an absolute XDG_DATA_HOME wins and is
// enough without HOME, while a relative one is ignored. Trailing and doubled separators are
// cleaned up, so "/data//share/" leads to "/data/share/velmo".
TEST(DefaultData, Systems) {
  struct Case {
    std::string os;
    Vars vars;
    std::string want, err;
  } cases[] = {
      {"windows", {{"LOCALAPPDATA", "C:\\Users\\o\\AppData\\Local\\\\"}}, "C:\\Users\\o\\AppData\\Local\\Velmo", ""},
      {"windows", {{"HOME", "/home/o"}}, "", "no default data directory: LOCALAPPDATA isn't set; pass --data (VELMO_DATA)"},
      {"darwin", {{"HOME", "/Users/o/"}}, "/Users/o/Library/Application Support/Velmo", ""},
      {"darwin", {}, "", "no default data directory: HOME isn't set; pass --data (VELMO_DATA)"},
      {"linux", {{"HOME", "/home/o//"}}, "/home/o/.local/share/velmo", ""},
      {"linux", {{"HOME", "/home/o"}, {"XDG_DATA_HOME", "/data//share/"}}, "/data/share/velmo", ""},
      {"linux", {{"HOME", "/home/o"}, {"XDG_DATA_HOME", "relative"}}, "/home/o/.local/share/velmo", ""},
      {"linux", {{"XDG_DATA_HOME", "/xdg"}}, "/xdg/velmo", ""},
      {"freebsd", {}, "", "no default data directory: HOME isn't set; pass --data (VELMO_DATA)"},
  };
  for (const auto& c : cases) {
    Vars vars = c.vars;
    // EnvOf can't be used here, since it would fill in HOME and the rows that expect a missing
    // HOME would succeed.
    auto env = [vars](std::string_view n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
    auto r = DefaultData(c.os, env);
    EXPECT_EQ(r ? *r : "", c.want) << c.os;
    EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.os;
  }
}

TEST(OldEnv, NamesSorted) {
  // The name ends at the first "=", so a value may contain another one. The bare prefix counts as
  // a name, VELMO_DATA doesn't match the longer prefix, and the null pointer ends the list.
  const char* entries[] = {"VELMOWARE_LISTEN=:1", "PATH=/bin", "VELMOWARE_DATA=/x=y", "VELMO_DATA=/d", "VELMOWARE_=",
                           nullptr};
  EXPECT_EQ(OldEnv(entries), (std::vector<std::string>{"VELMOWARE_", "VELMOWARE_DATA", "VELMOWARE_LISTEN"}));

  ::setenv("VELMOWARE_ORIGIN", "x", 1);
  ::setenv("VELMOWARE_DATA", "y", 1);
  // Parse takes the old names from the process environment, which is why they are set there and
  // not passed in. They are unset before the assertions, because a failing ASSERT returns at once
  // and would leave them set for later tests. The exact comparison below also needs a process that
  // has no other VELMOWARE_ variables.
  auto c = ParseArgs({});
  ::unsetenv("VELMOWARE_ORIGIN");
  ::unsetenv("VELMOWARE_DATA");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->OldEnv, (std::vector<std::string>{"VELMOWARE_DATA", "VELMOWARE_ORIGIN"}));
}

// The usage text: sorted flags, each setting's help text ending with its
// variable, the environment's values shown as defaults.
TEST(Parse, UsageText) {
  std::ostringstream out;
  Args help{"-h"};
  // Asking for help makes Parse return ErrHelp instead of a Config, and the usage text goes to the
  // stream, so a caller has to tell this error from a real failure.
  auto r = Parse("run", help, EnvOf({{"VELMO_LISTEN", "127.0.0.1:4100"}}), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHelp()));
  std::string text = out.str();
  ASSERT_TRUE(text.starts_with("Usage of run:\n  -account-url string\n")) << text;
  EXPECT_NE(text.find("address to listen on (VELMO_LISTEN) (default \"127.0.0.1:4100\")\n"), std::string::npos) << text;

  // Flags that have no environment variable. A new flag of this kind has to be added here, or the
  // loop will expect its help text to end with one.
  const std::set<std::string> none = {"e2e", "e2e-cache", "exit-with-stdin", "desktop-secret-stdin"};
  std::istringstream lines(text);
  std::string line, flag, previous;
  int flags = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("  -")) {
      // The name starts at index 3 and runs to the next space: in "  -account-url string" the
      // space is at 14, so 14 - 3 = 11 characters are taken. A boolean flag has no type word and
      // so no space, and the rest of the line is taken.
      flag = line.substr(3, line.find(' ', 3) == std::string::npos ? std::string::npos : line.find(' ', 3) - 3);
      // Strictly less means sorted and without duplicates. The first flag passes because previous
      // starts out empty.
      EXPECT_LT(previous, flag);
      previous = flag;
      ++flags;
      continue;
    }
    if (!line.starts_with("    \t")) continue;
    // The default is cut off so that the variable comes last. Without one, rfind returns npos and
    // the whole line is kept.
    auto help = line.substr(0, line.rfind(" (default "));
    std::string var = "VELMO_";
    // Builds the expected variable from the flag, for example VELMO_TLS_CERT from "tls-cert".
    for (char c : flag) var.push_back(c == '-' ? '_' : char(std::toupper(c)));
    if (none.contains(flag)) {
      EXPECT_EQ(help.find("(VELMO_"), std::string::npos) << flag;
    } else {
      EXPECT_TRUE(help.ends_with(" (" + var + ")")) << flag << ": " << help;
    }
  }
  // The count shows that the loop really found the flags, as its checks would pass on text it
  // didn't recognise. Adding a flag to run or removing one means changing this number.
  EXPECT_EQ(flags, 27);
}

TEST(ParseMCP, Table) {
  // The default data directory is filled in when no address is given; with --url alone, Data stays
  // empty and a missing HOME doesn't matter. White space around the token is trimmed, so a token
  // of blanks counts as missing. The address may end in a slash but can't have a path, and its
  // errors name VELMO_URL even when the value came from the flag.
  struct Case {
    Args args;
    Vars vars;
    std::string url, data, token, err;
  } cases[] = {
      {{}, {{"VELMO_TOKEN", " vlm_abc \n"}}, "", "/home/owner/.local/share/velmo", "vlm_abc", ""},
      {{"--data", "/srv/velmo"}, {{"VELMO_TOKEN", "t"}}, "", "/srv/velmo", "t", ""},
      {{}, {{"VELMO_TOKEN", "t"}, {"VELMO_URL", "https://box.tail1234.ts.net/"}, {"VELMO_DATA", "/d"}},
       "https://box.tail1234.ts.net", "/d", "t", ""},
      {{"--url", "http://127.0.0.1:4000"}, {{"VELMO_TOKEN", "t"}}, "http://127.0.0.1:4000", "", "t", ""},
      {{}, {}, "", "", "", "set VELMO_TOKEN to an API token: make one in Velmo's Settings → API tokens"},
      {{}, {{"VELMO_TOKEN", "  \t"}}, "", "", "", "set VELMO_TOKEN to an API token: make one in Velmo's Settings → API tokens"},
      {{"--url", "https://box.example.com/api/"}, {{"VELMO_TOKEN", "t"}}, "", "", "",
       "VELMO_URL must be the server's address without a path, got \"https://box.example.com/api/\""},
      {{"--url", "http://box.example.com"}, {{"VELMO_TOKEN", "t"}}, "", "", "",
       "VELMO_URL must be https (http only to this machine), got \"http://box.example.com\""},
      {{"extra"}, {{"VELMO_TOKEN", "t"}}, "", "", "", "unexpected arguments: extra"},
      {{}, {{"VELMO_TOKEN", "t"}, {"HOME", ""}}, "", "", "",
       "no default data directory: HOME isn't set; pass --data (VELMO_DATA)"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto r = parseMCP(c.args, out, EnvOf(c.vars));
    EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.err;
    // Rows that expect an error leave the other columns blank, and there is no MCP value to
    // compare them with.
    if (!r) continue;
    EXPECT_EQ(r->URL, c.url);
    EXPECT_EQ(r->Data, c.data);
    EXPECT_EQ(r->Token, c.token);
  }
}

}  // namespace
}  // namespace velmo::config
