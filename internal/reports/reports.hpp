// Error reports: the server's failures, caught crashes, the previous run's
// crash log and the web application's reports, scrubbed of personal data,
// held to the owner's choice and two rate limits, and sent by a job to the
// maker's report service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace velmo::db {
class DB;
class Tx;
}  // namespace velmo::db
namespace velmo::jobs {
class Runner;
}

namespace velmo::reports {

struct Frame {
  std::string function;
  std::string file;
  std::int64_t line = 0;
  std::int64_t column = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Report {
  std::string source;
  std::string version;
  std::string os;
  std::string arch;
  std::string kind;  // "error", "panic" or "crash"
  std::string type;
  std::string message;
  std::vector<Frame> frames;
  std::string fingerprint;
  std::string occurred_at;
  std::string browser;  // web reports only
};

// The JSON object, members in order, browser omitted when empty.
std::string ToJSON(const Report& r);
Result<Report> FromJSON(std::string_view json);

// Scrubbing (scrub.cpp).
std::string Clean(std::string_view text);  // bad UTF-8 runs to U+FFFD, NULs dropped
std::string Cut(std::string_view text, std::size_t codePoints);
std::string Scrub(std::string_view message);
std::string ScrubWebFunction(std::string_view function);
std::string ScrubFile(std::string_view file);
std::string ScrubWebFile(std::string_view file);

// Stack text and reports made from failures (frames.cpp).
//
// Stack text: "thread 1 [running]:", then per call innermost first the
// function line and a location line "\t<file>:<line> +0x<offset>"; an
// empty line ends the thread.
std::vector<Frame> Frames(std::string_view stack, std::string_view marker);
// The calling thread's stack as stack text.
std::string Stack();

// The exception the test crash throws.
struct TestCrash {
  const char* what() const { return "a test crash report, sent on purpose"; }
};
Report FromPanic(const std::exception_ptr& e, std::string_view stack);
// A panic known only by its description (the database's and the jobs' hooks).
Report FromPanicText(std::string_view what, std::string_view stack);
Report FromError(const Error& err, std::string_view stack, std::string_view marker);
// The report of a crash log; false when it holds no recognised crash.
std::pair<Report, bool> FromCrash(std::string_view log);
std::string Fingerprint(const Report& r);


struct Env {
  std::string Version;
  bool Never = false;
  bool Forced() const { return Version.find("-beta") != std::string::npos; }
};

// Stores the owner's choice.
Status Set(const db::Tx& tx, bool enabled);

class Service {
 public:
  Service(db::DB* db, log::Logger log, std::string url, reports::Env env);
  // Waits for the reports still being queued from other threads.
  ~Service();

  db::DB* DB;
  log::Logger Log;
  std::string URL;  // base address, no trailing "/"

  reports::Env Env() const;
  void SetEnv(reports::Env e);

  // (enabled, forced): a beta build always reports.
  Result<std::pair<bool, bool>> Setting(const db::Tx& tx) const;

  // Queues a report in a write transaction of its own; never fails. Inside
  // a write transaction this thread holds, the report is queued from
  // another thread once that transaction has ended.
  void Capture(const Context& ctx, Report r);
  void Panic(const Context& ctx, const std::exception_ptr& e, std::string_view stack);
  void PanicText(const Context& ctx, std::string_view what, std::string_view stack);
  // Queues inside the caller's transaction, subject to consent and limits.
  Status Enqueue(const db::Tx& tx, Report r);
  // Reports the previous run's crash log and deletes it.
  Status SendCrash(const Context& ctx, const std::string& path);
  void RegisterJobs(jobs::Runner& r);

  // The sending job's work, given its arguments.
  Status Send(const Context& ctx, std::string_view args);

 private:
  Result<bool> sending(const db::Tx& tx) const;
  void finish(Report& r, std::int64_t nowMs) const;
  Result<int> post(const Context& ctx, const Report& r) const;

  mutable std::mutex mu_;
  reports::Env env_;
  // Reports captured inside a held write, queued from threads of their own.
  std::mutex pending_mu_;
  std::condition_variable pending_done_;
  int pending_ = 0;
};

}  // namespace velmo::reports
