// The server's configuration and the address texts it shares with request
// handling (client addresses, Host headers, trusted proxies): command lines,
// environment variables, IP addresses, prefixes, host:port texts and
// origins. Beyond not crashing: an address, a prefix and a host:port read
// back from their written forms; a normalised origin or update address
// normalises to itself.
//
// Input: lines. The first names the command ("run" unless it is another);
// "NAME=value" lines whose name is upper case are the environment; the
// others are the arguments. Every line is also read as an address text.
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/flags.hpp"
#include "config/netip.hpp"
#include "fuzz.hpp"

namespace velmo::fuzz {
namespace {

bool EnvLine(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : line.substr(0, eq))
    if (!((c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9'))) return false;
  return true;
}

void CheckAddressText(std::string_view s) {
  if (auto a = config::ParseAddr(s)) {
    auto back = config::ParseAddr(a->String());
    Check(back && *back == *a, "an address reads back from its written form", a->String());
    Check(a->Unmap().Unmap() == a->Unmap(), "unmapping twice is unmapping once");
    (void)a->IsLoopback();
  }
  if (auto p = config::ParsePrefix(s)) {
    auto back = config::ParsePrefix(p->String());
    Check(back && *back == *p, "a prefix reads back from its written form", p->String());
    Check(p->Contains(p->Masked().addr()), "a prefix holds its own network address", p->String());
  }
  if (auto hp = config::SplitHostPort(s)) {
    std::string joined = config::JoinHostPort(hp->host, hp->port);
    auto back = config::SplitHostPort(joined);
    Check(back && back->host == hp->host && back->port == hp->port, "host and port read back when joined", joined);
  }
  (void)config::Loopback(s);
  (void)config::ParseProxies(s);
  if (auto o = config::NormalizeOrigin(s)) {
    auto again = config::NormalizeOrigin(*o);
    Check(again && *again == *o, "a normalised origin normalises to itself", *o);
  }
  if (auto u = config::NormalizeUpdateURL(s)) {
    auto again = config::NormalizeUpdateURL(*u);
    Check(again && *again == *u, "a normalised update address normalises to itself", *u);
  }
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  auto lines = Split(Input(data, size), '\n', 64);
  std::string command = "run";
  for (std::string_view c : {"run", "migrate", "recovery-url", "backup", "update"})
    if (lines[0] == c) command = std::string(c);

  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    CheckAddressText(lines[i]);
    if (i == 0 && lines[0] == command) continue;
    if (EnvLine(lines[i])) {
      auto eq = lines[i].find('=');
      env[std::string(lines[i].substr(0, eq))] = std::string(lines[i].substr(eq + 1));
    } else {
      args.emplace_back(lines[i]);
    }
  }
  // A home folder unless the input sets one, as a real environment has.
  env.try_emplace("HOME", "/home/owner");
  config::Env getenv = [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::ostringstream out;
  if (auto c = config::Parse(command, args, getenv, out)) {
    (void)c->CheckExposure();
    (void)c->Exposed();
    (void)c->Local();
    (void)c->TLSMode();
    (void)c->OriginHost();
    (void)c->TailscaleOrigin("box.tail1234.ts.net");
    (void)c->ReportsURL();
  }
  (void)config::parseMCP(args, out, getenv);
  (void)config::DefaultData("linux", getenv);
  (void)config::DefaultData("darwin", getenv);
  (void)config::DefaultData("windows", getenv);
  return 0;
}
