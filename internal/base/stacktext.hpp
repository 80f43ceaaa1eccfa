// Stack text, the form in which stacks are written and read back: a
// "thread 1 [running]:" line, then per call, innermost first, the function
// with its arguments and a tab-led location line:
//
//   velmo::jobs::Runner::run(velmo::Context const&)
//   \t/src/internal/jobs/jobs.cpp:212 +0x55d3a1
//
// CaptureStack (base/crash.hpp) writes it with names, files and lines. A
// fatal signal's handler can't look names up: PrepareRawStacks once at
// start, then WriteRawStack (async-signal-safe) writes frames "?? ()" with
// "\t<program> +0x<offset>" (an instruction inside this program, from its
// load address: a call, or the one a signal struck) or "\t?? +0x<address>";
// ResolveRawStack, run by a later process of the same program, names the
// frames inside it.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

void PrepareRawStacks();
// Given the context a SA_SIGINFO handler received, the stack begins where
// the signal struck: the handler's own frames and the signal trampoline are
// left out. Without one it begins in this routine.
void WriteRawStack(int fd, const void* signalContext = nullptr);
std::string ResolveRawStack(std::string_view log);

}  // namespace velmo
