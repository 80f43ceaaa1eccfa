// Structured logging: one record per line, JSON by default, text in
// development mode. A Logger is a cheap handle; With() adds attributes that
// every later record carries (the request logger carries "req").
//
//   logger.Info("listening", {{"addr", addr}, {"tls", "off"}});
//   auto reqlog = logger.With({{"req", id}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velmo::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// An attribute value. Durations are written in their text form ("1m30s").
class Value {
 public:
  using Var = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, Duration, Time>;
  Value() = default;
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t(i)) {}
  Value(long i) : v_(std::int64_t(i)) {}
  Value(long long i) : v_(std::int64_t(i)) {}
  Value(unsigned i) : v_(std::uint64_t(i)) {}
  Value(unsigned long i) : v_(std::uint64_t(i)) {}
  Value(unsigned long long i) : v_(std::uint64_t(i)) {}
  Value(double d) : v_(d) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Time t) : v_(t) {}
  Value(const velmo::Error& e) : v_(e.Text()) {}
  const Var& var() const { return v_; }

 private:
  Var v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Where finished lines go; Write gets one whole line with its newline.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor (standard output by default), one write per line.
std::shared_ptr<Output> FdOutput(int fd = 1);

namespace detail {
struct QueuedState;
}

// Writes to a file descriptor from a writer thread of its own: Write only
// appends the finished line to a buffer, and the thread writes whatever has
// gathered in one write(2), so callers never wait for the descriptor (unless
// 4 MiB are waiting: then they wait for room). Lines keep their order. The
// output is written out when the last reference goes, at exit, and by
// FlushBeforeCrash.
class QueuedOutput : public Output {
 public:
  explicit QueuedOutput(int fd);
  ~QueuedOutput() override;
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  void Write(std::string_view line) override;
  // Returns once every line written before the call is on the descriptor.
  void Flush();

 private:
  std::unique_ptr<detail::QueuedState> s_;
};

// For the fatal-crash path, possibly inside a signal handler: writes every
// queued line of every QueuedOutput straight to its descriptor (after a batch
// that is being written, waited for at most a moment). Uses only write(2),
// nanosleep and a mutex try-lock.
void FlushBeforeCrash() noexcept;

enum class Format { Json, Text };

class Logger {
 public:
  // Discards everything.
  Logger();
  Logger(std::shared_ptr<Output> out, Format format, Level min = Level::Info);

  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;
  bool Enabled(Level l) const { return out_ && l >= min_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // The record as it would be written, without the time (tests, crash text).
  std::string Format(Level l, std::string_view msg, std::initializer_list<Attr> attrs, Time t) const;

 private:
  std::shared_ptr<Output> out_;
  enum Format format_ = Format::Json;
  Level min_ = Level::Info;
  std::shared_ptr<const std::string> prefix_;  // attributes from With, already encoded
};

// The process-wide logger (JSON on standard output until replaced).
Logger Default();
void SetDefault(Logger l);

// Collects lines in memory, for tests.
class MemoryOutput : public Output {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmo::log
