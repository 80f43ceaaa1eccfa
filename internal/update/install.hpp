// Replacing the server program on disk with a new release, keeping the
// replaced one beside it, putting it back, the database's pre-migration
// copies, and the systemd unit that runs the program. Written for the
// update command's own process: no locks, no threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::update {

// The running program's path with every symbolic link resolved.
Result<std::string> Executable();
// Refuses a program that must not or cannot be replaced.
Status CheckSwappable(const std::string& program);

using CheckFn = std::function<Status(const std::string& newProgram)>;
// Writes the new program beside `program`, runs `check` on it, keeps the
// current one as program + ".previous" and renames the new one over it.
// Returns the ".previous" path.
Result<std::string> Install(const std::string& program, std::string_view bytes, const CheckFn& check);
// One program of a set that is replaced as a whole.
struct NewProgram {
  std::string path;  // the program it replaces, or where it goes
  std::string_view bytes;
};
// The detail of an InstallAll that could not put a program back: its
// previous copy stayed at `previous`.
struct NotPutBack {
  std::string previous;
};
// Replaces all the programs of `set` or none: each new file is written
// beside its program, each current program is kept with ".previous" added,
// then each new file is renamed over its program; when one of those renames
// fails, the programs already replaced are put back (one that did not exist
// before is removed). A failure to put one back carries NotPutBack.
Status InstallAll(const std::vector<NewProgram>& set);
// Puts program + ".previous" back.
Status Rollback(const std::string& program);

// A pre-migration copy of the database, "velmo.db.v<schema>-<seconds>.bak".
struct Backup {
  std::string Path;
  std::int64_t Schema = 0;
  std::int64_t Time = 0;  // Unix seconds
};
// The copies in a folder, newest first.
Result<std::vector<Backup>> Backups(const std::string& folder);

// The systemd service that runs the server.
struct SystemdUnit {
  std::string Unit;  // "velmo.service"
  std::string Exe;
  std::string User;
  std::map<std::string, std::string, std::less<>> Env;
  std::vector<std::string> Unread;  // environment files that couldn't be read
  // The name shown to the owner: Unit without ".service".
  std::string Shown() const;
};
// The folders systemd reads unit files from, most important first.
std::vector<std::string> UnitFolders();
// The service whose ExecStart runs `program` (links resolved), from the
// unit files in `folders`.
std::optional<SystemdUnit> FindUnit(const std::string& program, const std::vector<std::string>& folders);

// The output of a finished program, or its failure: "exit status N" and
// the like. `user`: run as that user (names or numbers); `mergeErr`: its
// standard error goes with standard output.
struct RunOptions {
  std::optional<std::string> User;
  bool MergeErr = false;
  std::chrono::milliseconds Timeout{0};  // zero: none
  std::string* Output = nullptr;          // receives the output, also on failure
};
Result<std::string> RunProgram(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& opt = {});

// try-restart of a unit that is active; false when it isn't.
Result<bool> RestartService(const Context& ctx, const std::string& unit);

}  // namespace velmo::update
