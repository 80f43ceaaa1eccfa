// velmo update: the newest signed release of the channel in place of this
// program, --rollback to the one it replaced, --check only to say; and the
// helpers the update and backup commands share.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "minisign/minisign.hpp"
#include "update/install.hpp"

struct sqlite3;

namespace velmo::cmd {

// What `velmo version --json` says of a program.
struct VersionInfo {
  std::string version;
  int schema = 0;
};

struct Updater {
  config::Config cfg;
  std::ostream& out;
  std::string exe;        // this program file, links resolved
  std::string installed;  // this build's version text
  std::optional<minisign::PublicKey> key;
  std::string platform;
  std::optional<update::SystemdUnit> service;
  bool root = false;
  std::function<Result<bool>(const Context&, const std::string& unit)> restart;
  std::function<Result<std::string>(const Context&, const std::string& user, const std::vector<std::string>& args)>
      asUser;
  std::function<Result<VersionInfo>(const Context&, const std::string& program)> about;

  Status Update(const Context& ctx);
  Status Rollback(const Context& ctx);
  std::string Channel(const Context& ctx);

  void say(std::string_view line);
  std::optional<std::string> serviceUser() const;
  Result<std::string> readChannel(const Context& ctx);
  Status saveChannel(const Context& ctx, const std::string& channel);
  std::vector<update::Backup> migrationBackups(const Context& ctx);
};

// The environment reader of commands run beside a systemd service: the
// process's value, else the service's for the data directory, release
// address and backup folder.
config::Env ServiceEnv(config::Env env, const std::optional<update::SystemdUnit>& service);
// One warning line per environment file of the service that couldn't be read.
void WarnUnread(std::ostream& err, const std::optional<update::SystemdUnit>& service, const std::string& data);
// The service that runs this program, when there is one.
std::optional<update::SystemdUnit> ThisService();

// The database of a data directory, read-only and without any lock, beside
// a running server, changing nothing in it. ReadDB opens velmo.db for `fn`;
// QueryText gives the first column of the first row of `sql` as its bytes
// (NULL as empty), nullopt when there is no row.
Status ReadDB(const std::string& data, const std::function<Status(sqlite3*)>& fn);
Result<std::optional<std::string>> QueryText(sqlite3* db, const char* sql);
Result<std::string> ReadChannel(const std::string& data);
Result<int> ReadSchema(const std::string& data);
Status SaveChannel(const Context& ctx, const std::string& data, const std::string& channel);
Result<VersionInfo> AboutBinary(const Context& ctx, const std::string& program);
std::string ShellQuote(std::string_view s);

// velmo _channel --data DIR [--set stable|beta].
Status RunChannel(const Context& ctx, std::span<const std::string> args, std::ostream& out);

}  // namespace velmo::cmd
