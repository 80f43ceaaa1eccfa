/*
 * Writes a report when the process is about to die, to standard error and to a second descriptor
 * if one is attached. Both ways in end in Report: the terminate handler brings a symbolised stack,
 * the signal handler only the signal's context. The second descriptor sits in one atomic, which
 * attaching and detaching swap. After reporting, both handlers restore the default action and
 * raise the signal, so the process still dies by it.
 */
#include "app/crashout.hpp"

#include <execinfo.h>
#include <signal.h>

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <string>

#include "base/crash.hpp"
#include "base/stacktext.hpp"
#include "base/log.hpp"

namespace velmo::app {

namespace {

std::atomic<int> g_crash_fd{-1};

void WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return;
    data += w;
    n -= std::size_t(w);
  }
}

// Async-signal-safe: only write(2), backtrace_symbols_fd and the log queue's
// crash flush.
// `stack`, when given, is the symbolised stack (outside signal handlers);
// else `signalContext` is the context of the signal being handled.
void Report(const char* head, const char* what, const std::string* stack, const void* signalContext = nullptr) {
  // What was logged before the crash goes out first.
  log::FlushBeforeCrash();
  int fds[2] = {2, g_crash_fd.load()};
  for (int fd : fds) {
    if (fd < 0) continue;
    WriteAll(fd, head, std::strlen(head));
    WriteAll(fd, what, std::strlen(what));
    WriteAll(fd, "\n\n", 2);
    if (stack)
      WriteAll(fd, stack->data(), stack->size());
    else
      WriteRawStack(fd, signalContext);
  }
}

void OnTerminate() {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    std::exception_ptr e = std::current_exception();
    std::string what = e ? DescribeException(e) : "terminate called without an active exception";
    std::string stack = CaptureStack();
    Report("panic: ", what.c_str(), &stack);
  }
  // With OnFatalSignal still installed for SIGABRT, abort would write a second report.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void OnFatalSignal(int sig, siginfo_t*, void* context) {
  const char* name = sig == SIGSEGV   ? "unexpected signal: segmentation violation"
                     : sig == SIGBUS  ? "unexpected signal: bus error"
                     : sig == SIGFPE  ? "unexpected signal: floating-point exception"
                     : sig == SIGILL  ? "unexpected signal: illegal instruction"
                                      : "unexpected signal: abort";
  Report("fatal error: ", name, nullptr, context);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void InstallCrashHandlers() {
  PrepareRawStacks();
  std::set_terminate(OnTerminate);
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  // SA_RESETHAND restores the default action on entry, so the same fault inside the handler ends
  // the process and does not loop. SA_SIGINFO supplies the context argument.
  sa.sa_flags = SA_RESETHAND | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

bool AttachCrashOutput(int fd) {
  int dup = ::dup(fd);
  if (dup < 0) return false;
  // Published before the old one is closed, so a report starting in between finds an open
  // descriptor.
  int old = g_crash_fd.exchange(dup);
  if (old >= 0) ::close(old);
  return true;
}

void DetachCrashOutput() {
  int old = g_crash_fd.exchange(-1);
  if (old >= 0) ::close(old);
}

}  // namespace velmo::app
