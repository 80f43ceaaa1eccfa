// The command line of velmo: one command per process, chosen by the first
// argument; its failure becomes one "velmo: ..." line and exit status 1.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::cmd {

// An error that ends the process with `status` and no message.
struct ExitCode {
  int status;
};
inline Error ExitWith(int status) { return Error::WithDetail("exit status " + std::to_string(status), ExitCode{status}); }

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The usage text, written to standard error before "no command" and
// "unknown command" failures.
std::string UsageText();

// Runs the command named by args[0].
Status Run(const Context& ctx, std::span<const std::string> args, Streams io);

// velmo backup (backup.cpp).
Status RunBackup(const Context& ctx, std::span<const std::string> args, Streams io);
// velmo update (update.cpp).
Status RunUpdate(const Context& ctx, std::span<const std::string> args, Streams io);

// The process's exit status for Run's result, writing the failure line to `err`.
int ExitStatus(const Status& s, std::ostream& err);

// The build's identity as `version --json` writes it.
std::string VersionJSON();

}  // namespace velmo::cmd
