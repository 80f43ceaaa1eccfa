#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "app/crashout.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  velmo::app::InstallCrashHandlers();
  ::signal(SIGPIPE, SIG_IGN);

  // Interrupt and termination cancel the root context; every thread the
  // commands start inherits the blocked mask, so only the watcher sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto [ctx, cancel] = velmo::WithCancel(velmo::Context::Background());
  std::thread([stop_signals, cancel = cancel] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    cancel();
  }).detach();

  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  velmo::Status s = velmo::cmd::Run(ctx, args, {std::cin, std::cout, std::cerr});
  std::cout.flush();
  return velmo::cmd::ExitStatus(s, std::cerr);
}
