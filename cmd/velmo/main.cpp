#include <malloc.h>
#include <signal.h>

#include <iostream>

#include "app/crashout.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  velmo::app::InstallCrashHandlers();
  // The allocator's own trimming gives the top of a thread's heap back as
  // soon as a little is free, and takes it again at the next allocation: a
  // loop answering many short-lived connections spent most of its time in
  // page faults. Up to 4 MiB stays; bursts hand theirs back through
  // malloc_trim.
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // Setting the trim threshold fixes the mmap threshold at its 128 KiB
  // start (the allocator no longer raises it as large blocks come and go),
  // so every buffer of a large body (the request, its JSON string, the
  // sanitised and stored forms, the answer) was a fresh mapping, faulted
  // in page by page and unmapped again. Blocks up to the same 4 MiB come
  // from the heap and are used again.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::signal(SIGPIPE, SIG_IGN);
  // Interrupt and termination cancel the root context.
  velmo::Context ctx = velmo::CancelOnStopSignals();

  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  velmo::Status s = velmo::cmd::Run(ctx, args, {std::cin, std::cout, std::cerr});
  std::cout.flush();
  return velmo::cmd::ExitStatus(s, std::cerr);
}
