#include "remote/tailnet.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "base/syserr.hpp"

extern char** environ;

namespace velmo::remote::tailscale {

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The result is a view into the argument, so the text it was given must stay alive while it is
// used.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Closes its descriptor on every way out of run, including the early error returns; -1 means
// nothing is left to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of programs started at the same time by other threads; a
  // stray copy of a write end would hold back the end of file. The copies made below as
  // descriptors 1 and 2 don't carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Fd outR{out[0]}, outW{out[1]};
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Fd errR{err[0]}, errW{err[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With an empty standard input the program can't sit waiting for an answer from a terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a run past its limit ends with
  // everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is what lets the kill below
  // address -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  static char name[] = "tailscale";
  argv.push_back(name);
  // The argument array needs writable strings, so the arguments are copied; the copy must not
  // change once its pointers are taken.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, name, &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and leaves errno out of it.
  if (rc == ENOENT) return Fail("tailscale isn't installed");
  if (rc != 0) return Fail(Errorf("tailscale {}: {}", joined(args), std::strerror(rc)));
  ::close(std::exchange(outW.fd, -1));
  ::close(std::exchange(errW.fd, -1));

  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string stdoutText, stderrText;
  bool timedOut = false;
  pollfd fds[2] = {{outR.fd, POLLIN, 0}, {errR.fd, POLLIN, 0}};
  // Both pipes are drained together, since a program blocked on a full error pipe would never
  // finish its output. A pipe ends once no process holds its write end, which is why the parent
  // closed its own copies first.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // The remaining time was rounded down, so one millisecond is added: 299.6 ms becomes 299 and
    // polls for 300, not waking just short of the deadline. The cap keeps the value within an int.
    int n = ::poll(fds, 2, int(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? stdoutText : stderrText).append(buf, std::size_t(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so this retires the pipe from the loop; the Fd above
        // still closes it.
        fds[i].fd = -1;
      }
    }
  }
  // The negative pid reaches the whole group, including children that still hold the output open.
  if (timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    // Printed in seconds without trailing zeros: 300 ms reads "0.3s" and 30000 ms reads "30s".
    double secs = double(limit.count()) / 1000.0;
    return Fail(Errorf("tailscale {} didn't finish within {:g}s", joined(args), secs));
  }
  bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  if (failed) {
    // The program's own words on standard error say most, so they come before the exit status.
    // Standard output is dropped on failure.
    auto text = trimmed(stderrText);
    if (!text.empty()) return Fail(Errorf("tailscale {}: {}", joined(args), text));
    if (WIFEXITED(status)) return Fail(Errorf("tailscale {}: exit status {}", joined(args), WEXITSTATUS(status)));
    return Fail(Errorf("tailscale {}: signal: {}", joined(args), WTERMSIG(status)));
  }
  return stdoutText;
}

// The member as text; empty when it is absent or null, an error for
// another type.
Result<std::string> textOf(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Errorf("{} is not a string", key));
  return std::string(v->get_string());
}

// Absent and null both give a null pointer, which callers test before use. Otherwise the pointer
// leads into the parsed document, which must outlive it.
Result<const boost::json::object*> objectOf(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return Fail(Errorf("{} is not an object", key));
  return &v->get_object();
}

Result<boost::json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Fail(ec.message());
  if (!v.is_object()) return Fail("the document is not an object");
  return std::move(v.get_object());
}

}  // namespace

CLI Real(std::chrono::milliseconds limit) {
  // The limit is captured by value, so the runner can be kept after this call returns.
  return [limit](const std::vector<std::string>& args) { return run(args, limit); };
}

Result<std::string> Host(const CLI& cli) {
  auto out = cli({"status", "--json"});
  if (!out) return Fail(Errorf("`tailscale status` failed ({}). Is Tailscale up?", out.error()));
  std::string state, name;
  bool certs = false;
  // Reading happens in a lambda so that any parse or type error leaves through one place and gets
  // the same prefix naming the command.
  auto read = [&]() -> Status {
    auto doc = TRY(parseObject(*out));
    state = TRY(textOf(doc, "BackendState"));
    if (auto* self = TRY(objectOf(doc, "Self"))) {
      name = TRY(textOf(*self, "DNSName"));
      if (auto* d = self->if_contains("CertDomains"); d && !d->is_null()) {
        if (!d->is_array()) return Fail("CertDomains is not an array");
        for (const auto& e : d->get_array())
          if (!e.is_string()) return Fail("CertDomains holds a value that is not a string");
        certs = !d->get_array().empty();
      }
    }
    return {};
  };
  if (auto st = read(); !st) return Fail(Errorf("`tailscale status --json`: {}", st.error()));
  // A missing BackendState is let through; the checks on name and certificates below still apply.
  // The state is tested before them because a stopped node may lack both, and the state is the
  // more useful thing to report.
  if (!state.empty() && state != "Running") return Fail(Errorf("tailscale isn't up (it's {}): run tailscale up", state));
  // "box.tail1.ts.net." becomes "box.tail1.ts.net", while a lone "." becomes empty and is reported
  // as a missing name.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty())
    return Fail("this node has no tailnet DNS name. Turn on MagicDNS and HTTPS certificates for the tailnet");
  if (!certs)
    return Fail("the tailnet's HTTPS certificates are off: turn them on in Tailscale's admin console (DNS)");
  return name;
}

Status Serve(const CLI& cli, int port, const std::string& target) {
  // Port 8443 gives "--https=8443". The output is ignored, and a failure is passed on as the
  // runner worded it.
  TRY(cli({"serve", "--bg", fmt::format("--https={}", port), target}));
  return {};
}

Result<std::map<std::string, std::string>> Serving(const CLI& cli, int port) {
  auto out = cli({"serve", "status", "--json"});
  if (!out) return Fail(Errorf("`tailscale serve status` failed ({}). Is Tailscale up?", out.error()));
  std::map<std::string, std::string> served;
  // Blank output counts as nothing served; it would fail as JSON.
  if (trimmed(*out).empty()) return served;
  // The colon belongs to the suffix, so port 443 matches "box.ts.net:443" but not
  // "box.ts.net:1443".
  std::string portText = std::to_string(port), suffix = ":" + portText;
  auto read = [&]() -> Status {
    auto doc = TRY(parseObject(*out));
    if (auto* tcp = TRY(objectOf(doc, "TCP"))) {
      for (const auto& [key, v] : *tcp) {
        if (!v.is_object() && !v.is_null()) return Fail("a TCP entry is not an object");
        if (key != portText || v.is_null()) continue;
        auto forward = TRY(textOf(v.get_object(), "TCPForward"));
        // An entry without a forward, such as {"HTTPS":true}, adds nothing here; its handlers are
        // found under Web.
        if (!forward.empty()) served["tcp"] = forward;
      }
    }
    if (auto* web = TRY(objectOf(doc, "Web"))) {
      std::vector<std::string_view> keys;
      for (const auto& [key, v] : *web) {
        if (!v.is_object() && !v.is_null()) return Fail("a Web entry is not an object");
        keys.push_back(key);
      }
      // Two host names may share a mount path on this port. Sorting makes the outcome independent
      // of the document's order: the later name overwrites, so "b.ts.net:443" wins "/" over
      // "a.ts.net:443".
      std::sort(keys.begin(), keys.end());
      for (auto key : keys) {
        const auto& v = web->at(key);
        if (!key.ends_with(suffix) || v.is_null()) continue;
        auto* handlers = TRY(objectOf(v.get_object(), "Handlers"));
        if (!handlers) continue;
        for (const auto& [mount, h] : *handlers) {
          if (!h.is_object()) return Fail("a handler is not an object");
          auto proxy = TRY(textOf(h.get_object(), "Proxy"));
          auto path = TRY(textOf(h.get_object(), "Path"));
          // A proxy target wins over a path, and a handler with neither is reported as "text".
          served[std::string(mount)] = !proxy.empty() ? proxy : !path.empty() ? "files at " + path : "text";
        }
      }
    }
    return {};
  };
  if (auto st = read(); !st) return Fail(Errorf("`tailscale serve status --json`: {}", st.error()));
  return served;
}

}  // namespace velmo::remote::tailscale
