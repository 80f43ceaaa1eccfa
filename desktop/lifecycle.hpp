// The end of the shell's life, and whether it may send its own error
// reports.
#pragma once

#include <functional>

#include "desktop/shell.hpp"

typedef struct _GMainContext GMainContext;

namespace velmo::desktop {

// Takes the server out of its slot, waiting for whoever holds the slot,
// and waits for it to end (killed after 20 seconds of a closed input).
void WaitForServerAtExit(Shell& s);

// The window thread's part of the exit: the window placement is saved
// unless one of the shell's own quit paths ran, the stop signal is set,
// and the wait for the server runs on a thread of its own while the window
// thread goes on serving `loop`, so that a start, a set-up, a dialog or a
// page script that holds the server slot and needs the window thread can
// finish.
void ExitSequence(Shell& s, const std::function<void()>& savePlacement, GMainContext* loop);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for
// it: the shell's fixed settings are made there before any window exists.
// False when `build` threw. A thread that cannot be made ends the process
// with 101 after "velmo-desktop: unable to create thread with 8MiB stack: "
// and the system's error on standard error. Only tests ask for another
// `stack` (one the system refuses).
inline constexpr std::size_t kContextStack = 8u << 20;
bool RunOnContextThread(const std::function<void()>& build, std::size_t stack = kContextStack);

// The shell's own reports go out with consent (in local mode the server's
// choice, unknown counting as no; otherwise the saved choice), and always
// from a beta build; never from the development version "0.0.0".
bool SendsErrorReports(Shell& s);

}  // namespace velmo::desktop
