// The shell's own error reports: the one builder every report passes
// (truncation, scrubbing, fingerprint), the free-text scrubber, the crash
// hook with its crash file, the test crash, and the sender.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/time.hpp"
#include "desktop/http.hpp"
#include "desktop/records.hpp"

namespace velmo::desktop {

enum class SendOutcome { Sent, Dropped, Retry };
std::string_view Name(SendOutcome o);

using ReportClock = std::chrono::sys_time<std::chrono::nanoseconds>;

Report FillReportEnvironment(std::string_view kind, std::string_view type, std::string_view message,
                             std::vector<Frame> frames, std::string_view version, ReportClock when);
std::string ScrubText(std::string_view text);
std::string ScrubHomePaths(std::string_view text, bool spacesAllowed);
// A frame's file text: addresses reduced to their paths, homes scrubbed.
std::string CleanFrameFile(std::string_view file);
// "2026-12-15T03:21:07.5Z"; empty outside the years 0 to 9999.
std::string FormatOccurredAt(ReportClock when);
// Whether a backtrace frame of this function enters a report.
bool KeepFrame(std::string_view function);

// POSTs the report to `endpoint` + "/v1/reports" (15 s, no retries).
SendOutcome PostReport(const Context& ctx, const HttpClient& http, std::string_view endpoint, const Report& r);

// The crash hook: a C++ exception that nothing caught leaves a report in
// `crashFile` unless one already waits there; a
// TestCrash fills the pending test report instead. A second call changes
// only the version and the file.
void InstallHook(std::string version, std::filesystem::path crashFile);
// The exception the test crash throws.
struct TestCrash {};
// Raises the test crash on a thread of its own and waits for it; the
// report the hook built, if it caught it.
std::optional<Report> RaiseTestCrash();
// Builds the report of an uncaught exception with the current thread's
// frames, named with their files and lines; the first, the location frame,
// is where it was thrown.
Report PanicReport(std::string_view type, std::string_view message, std::string_view version);

// The crash file of the previous run: sent when reports are on, then
// deleted, except when the service asked to retry a report less than a
// day old.
void SendPendingCrashReport(const Context& ctx, const HttpClient& http, std::string_view endpoint,
                            const std::filesystem::path& crashFile, bool reportsOn, ReportClock now);

}  // namespace velmo::desktop
