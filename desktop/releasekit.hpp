// Tests only: releases of the shell on the update tests' release host
// (nginx on 127.0.0.1, signed by the minisign command), and the install of
// the shell that they update.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "desktop/selfupdate.hpp"
#include "update/release_test.hpp"

namespace velmo::desktop::testing {

struct DesktopRelease {
  std::string version;
  // What its package carries, by name.
  std::map<std::string, std::string> programs = {{std::string(kShellProgram), "#!/bin/sh\necho new\n"},
                                                 {std::string(kServerProgram), "#!/bin/sh\necho new server\n"}};
  std::string signed_for;  // the version its signature names; empty: its own
  bool tampered = false;   // the package changed after it was signed
};

// Publishes `r` on the stable channel: its package, the package's
// signature, the channel document and the version's signed manifest.
inline void PublishDesktopRelease(update::testing::ReleaseServer& host, const DesktopRelease& r) {
  namespace ut = update::testing;
  std::filesystem::path src = host.dir / ("package-" + r.version);
  std::filesystem::remove_all(src);
  std::string names;
  for (const auto& [name, bytes] : r.programs) {
    ut::writeAll(src / name, bytes);
    ::chmod((src / name).c_str(), 0755);
    names += " " + name;
  }
  std::filesystem::path pkg = host.www() / r.version / "velmo-desktop.tar.gz";
  std::filesystem::create_directories(pkg.parent_path());
  testutil::Shell(fmt::format("tar -czf {} -C {}{}", pkg.string(), src.string(), names));
  std::string sig = host.sign(pkg, "timestamp:1\tversion:" + (r.signed_for.empty() ? r.version : r.signed_for));
  if (r.tampered) ut::writeAll(pkg, ut::readAll(pkg) + "more");
  ut::writeAll(host.www() / "stable" / "desktop.json",
               fmt::format(R"({{"version":"{0}","platforms":{{"linux-amd64":{{"url":"{1}/{0}/velmo-desktop.tar.gz","signature":"{2}"}}}}}})",
                           r.version, host.url(), Base64(sig)));
  ut::writeAll(host.www() / r.version / "desktop.json", fmt::format(R"({{"version":"{}","released":"2026-03-05"}})", r.version));
  ut::writeAll(host.www() / r.version / "desktop.json.minisig",
               host.sign(host.www() / r.version / "desktop.json", "timestamp:1\tfile:desktop.json"));
}

// A per-user install of the shell at `program`, with the server program
// beside it: both print "old".
inline void InstallShell(const std::filesystem::path& program) {
  for (const auto& [name, path] :
       {std::pair{kShellProgram, program}, std::pair{kServerProgram, program.parent_path() / kServerProgram}}) {
    update::testing::writeAll(path, fmt::format("#!/bin/sh\necho old{}\n", name == kServerProgram ? " server" : ""));
    ::chmod(path.c_str(), 0755);
  }
}

// The release configuration for `host`, its base written with trailing
// slashes.
inline ReleaseConfig ReleaseConfigOf(const update::testing::ReleaseServer& host) {
  ReleaseConfig cfg;
  cfg.base = host.url() + "//";
  cfg.key = host.key;
  cfg.has_key = true;
  return cfg;
}

}  // namespace velmo::desktop::testing
