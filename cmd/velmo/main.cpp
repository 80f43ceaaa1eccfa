#include <signal.h>

#include <iostream>

#include "app/crashout.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  velmo::app::InstallCrashHandlers();
  ::signal(SIGPIPE, SIG_IGN);
  // Interrupt and termination cancel the root context.
  velmo::Context ctx = velmo::CancelOnStopSignals();

  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  velmo::Status s = velmo::cmd::Run(ctx, args, {std::cin, std::cout, std::cerr});
  std::cout.flush();
  return velmo::cmd::ExitStatus(s, std::cerr);
}
