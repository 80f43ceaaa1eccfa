/*
 * Runs the shell's exit, runs a job on a thread with a chosen stack size, and decides whether
 * error reports go out. ExitSequence sets the stop signal, then leaves WaitForServerAtExit to a
 * second thread and serves the GLib loop until that is through. The server's slot is touched only
 * under slot_mu.
 */
#include "desktop/lifecycle.hpp"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <thread>

#include "base/syserr.hpp"

namespace velmo::desktop {

void WaitForServerAtExit(Shell& s) {
  std::unique_lock slot(s.slot_mu);
  if (!s.slot) return;
  ServerChild child = std::move(*s.slot);
  s.slot.reset();
  // The slot stays held until the server has ended, so no start puts a
  // new one in meanwhile.
  WaitForServer(std::move(child));
}

void ExitSequence(Shell& s, const std::function<void()>& savePlacement, GMainContext* loop) {
  if (!s.quitting.load() && savePlacement) savePlacement();
  s.stop();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    WaitForServerAtExit(s);
    done = true;
    // Set `done` first, then wake: the other way round, the loop could wake, still read false and
    // block again with nothing left to wake it.
    g_main_context_wakeup(loop);
  });
  while (!done) g_main_context_iteration(loop, TRUE);
  waiter.join();
}

bool RunOnContextThread(const std::function<void()>& build, std::size_t stack) {
  struct Job {
    const std::function<void()>* build;
    bool ok = false;
  } job{&build};
  auto run = +[](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // An exception leaving a thread's function would end the process; caught here, it leaves `ok`
    // false for the caller.
    try {
      (*j->build)();
      j->ok = true;
    } catch (...) {
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t t;
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_create(&t, &attr, run, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Nothing has started yet that the end would have to wait for.
    std::fprintf(stderr, "velmo-desktop: %s\n", SysError("unable to create thread with 8MiB stack", rc).Text().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  pthread_join(t, nullptr);
  return job.ok;
}

bool SendsErrorReports(Shell& s) {
  Prefs p = s.ReadPrefs();
  bool consent;
  if (p.mode == ServerMode::Local) {
    // Unknown returns before the beta check below, so even a beta build sends nothing then.
    auto reports = s.LastServerReports();
    if (!reports) return false;
    consent = reports->error_reports;
  } else {
    consent = p.error_reports;
  }
  if (s.version == "0.0.0") return false;
  return consent || s.version.find("-beta") != std::string::npos;
}

}  // namespace velmo::desktop
