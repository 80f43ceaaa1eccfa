// Fatal-crash output. A crash that ends the process (an uncaught exception,
// a fatal signal) is written to standard error as "panic: <what>" or
// "fatal error: <signal>" followed by the stack, and, while a crash file is
// attached, into that file too, so the next start and the desktop shell can
// read it.
#pragma once

namespace velmo::app {

// Installs the terminate handler and the fatal-signal handlers. Called once
// at process start.
void InstallCrashHandlers();

// Copies later fatal-crash reports into `fd` (the handlers keep their own
// duplicate). Returns false when the descriptor cannot be duplicated.
bool AttachCrashOutput(int fd);
// Stops copying reports into the attached file and closes the duplicate.
void DetachCrashOutput();

}  // namespace velmo::app
