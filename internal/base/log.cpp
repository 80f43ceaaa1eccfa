#include "base/log.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace velmo::log {

namespace {

// Writes all of `data`, giving up on an error other than an interruption.
void WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

class FdOut : public Output {
 public:
  explicit FdOut(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    WriteAll(fd_, line);
  }

 private:
  int fd_;
  std::mutex mu_;
};

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::string FormatNumber(double d) {
  if (std::isnan(d) || std::isinf(d)) return fmt::format("\"{}\"", d);
  return fmt::format("{}", d);
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
    if (c >= 0x80 && Utf8Len(s, i) == 0) return true;
  }
  return false;
}

void AppendValue(std::string& out, const Value& v, Format f) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        std::string text;
        bool quote_json = true;
        if constexpr (std::is_same_v<T, std::monostate>) {
          text = "null", quote_json = false;
          if (f == Format::Text) text = "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          text = x;
        } else if constexpr (std::is_same_v<T, bool>) {
          text = x ? "true" : "false", quote_json = false;
        } else if constexpr (std::is_same_v<T, double>) {
          text = FormatNumber(x), quote_json = false;
        } else if constexpr (std::is_same_v<T, Duration>) {
          text = FormatDuration(x);
        } else if constexpr (std::is_same_v<T, Time>) {
          text = FormatISO(x);
        } else {
          text = std::to_string(x), quote_json = false;
        }
        if (f == Format::Json) {
          if (quote_json)
            AppendJsonString(out, text);
          else
            out += text;
        } else if (NeedsQuote(text) && !std::is_same_v<T, std::monostate>) {
          AppendJsonString(out, text);
        } else {
          out += text;
        }
      },
      v.var());
}

void AppendAttr(std::string& out, const Attr& a, Format f) {
  if (f == Format::Json) {
    out += ',';
    AppendJsonString(out, a.key);
    out += ':';
  } else {
    out += ' ';
    out += a.key;
    out += '=';
  }
  AppendValue(out, a.value, f);
}

std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}
Logger& DefaultSlot() {
  static Logger* l = new Logger(FdOutput(1), Format::Json);
  return *l;
}

}  // namespace

std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<FdOut>(fd); }

// ---- the queued output ----

struct detail::QueuedState {
  static constexpr std::size_t kRoom = 4 << 20;
  static constexpr std::chrono::microseconds kLinger{1000};
  // A batch buffer that grew past this in a burst is given back once written,
  // so the burst's buffers do not stay with the process.
  static constexpr std::size_t kKeep = 256 << 10;

  int fd;
  std::mutex mu;
  std::condition_variable work;  // the writer waits here for lines
  std::condition_variable done;  // Flush and writers of a full buffer wait here
  std::string pending;
  std::uint64_t queued = 0;   // bytes handed over
  std::uint64_t written = 0;  // bytes written (or given up on)
  bool sleeping = false;
  bool stop = false;
  std::atomic<bool> busy{false};  // a batch is being written outside the lock
  std::atomic<pid_t> writer{0};   // the writer thread's id
  std::thread thread;

  void run() {
    writer.store(::gettid());
    std::string batch;
    std::unique_lock lock(mu);
    for (bool lingered = false;; lingered = false) {
      while (pending.empty() && !stop) {
        // Lines come in bursts on a busy server: after a batch, look again
        // a moment later without being woken, so that the writer is woken
        // about once a millisecond under load rather than once a line.
        if (!lingered) {
          lingered = true;
          work.wait_for(lock, kLinger);
          continue;
        }
        sleeping = true;
        work.wait(lock);
        sleeping = false;
      }
      if (pending.empty()) return;
      batch.swap(pending);
      busy.store(true);
      lock.unlock();
      WriteAll(fd, batch);
      const std::size_t sent = batch.size();
      if (batch.capacity() > kKeep) std::string().swap(batch);
      else batch.clear();
      lock.lock();
      busy.store(false);
      written += sent;
      done.notify_all();
    }
  }
};

namespace {

// The live queued outputs, for the crash path and the exit.
constexpr int kQueuedSlots = 16;
std::atomic<detail::QueuedState*> g_queued[kQueuedSlots];

// Everything queued is written before the process ends.
void FlushQueuedAtExit() {
  for (auto& slot : g_queued) {
    detail::QueuedState* s = slot.load();
    if (!s) continue;
    std::unique_lock lock(s->mu);
    std::uint64_t target = s->queued;
    s->done.wait(lock, [&] { return s->written >= target; });
  }
}

}  // namespace

QueuedOutput::QueuedOutput(int fd) : s_(std::make_unique<detail::QueuedState>()) {
  s_->fd = fd;
  s_->thread = std::thread([s = s_.get()] { s->run(); });
  for (auto& slot : g_queued) {
    detail::QueuedState* none = nullptr;
    if (slot.compare_exchange_strong(none, s_.get())) break;
  }
  static const bool registered = [] {
    std::atexit(FlushQueuedAtExit);
    return true;
  }();
  (void)registered;
}

QueuedOutput::~QueuedOutput() {
  for (auto& slot : g_queued) {
    detail::QueuedState* mine = s_.get();
    if (slot.compare_exchange_strong(mine, nullptr)) break;
  }
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->work.notify_one();
  s_->thread.join();
}

void QueuedOutput::Write(std::string_view line) {
  bool wake;
  {
    std::unique_lock lock(s_->mu);
    s_->done.wait(lock, [&] { return s_->pending.size() < detail::QueuedState::kRoom || s_->stop; });
    s_->pending.append(line);
    s_->queued += line.size();
    wake = s_->sleeping;
  }
  if (wake) s_->work.notify_one();
}

void QueuedOutput::Flush() {
  std::unique_lock lock(s_->mu);
  std::uint64_t target = s_->queued;
  s_->done.wait(lock, [&] { return s_->written >= target; });
}

void FlushBeforeCrash() noexcept {
  for (auto& slot : g_queued) {
    detail::QueuedState* s = slot.load();
    if (!s) continue;
    // Let the batch being written finish first, so the lines keep their
    // order and none is lost with the writer when the process dies. The
    // wait is bounded only for a writer stuck on its descriptor (a reader
    // that stopped reading), and skipped when the writer is the thread that
    // crashed.
    if (s->writer.load() != ::gettid())
      for (int i = 0; i < 5000 && s->busy.load(); ++i) {
        timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
      }
    // The lock is held only for an append; when a crashing thread holds it,
    // the queue may be mid-change and is left alone.
    if (!s->mu.try_lock()) continue;
    WriteAll(s->fd, s->pending);
    s->written += s->pending.size();
    s->pending.clear();
    s->mu.unlock();
  }
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Output> out, enum Format format, Level min)
    : out_(std::move(out)), format_(format), min_(min), prefix_(std::make_shared<std::string>()) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const { return With(std::vector<Attr>(attrs)); }

Logger Logger::With(const std::vector<Attr>& attrs) const {
  Logger l = *this;
  auto p = std::make_shared<std::string>(prefix_ ? *prefix_ : std::string());
  for (const auto& a : attrs) AppendAttr(*p, a, format_);
  l.prefix_ = std::move(p);
  return l;
}

std::string Logger::Format(Level l, std::string_view msg, std::initializer_list<Attr> attrs, Time t) const {
  std::string line;
  line.reserve(128);
  if (format_ == Format::Json) {
    line += "{\"time\":\"" + FormatISO(t) + "\",\"level\":\"" + LevelName(l) + "\",\"msg\":";
    AppendJsonString(line, msg);
  } else {
    line += "time=" + FormatISO(t) + " level=" + LevelName(l) + " msg=";
    if (NeedsQuote(msg))
      AppendJsonString(line, msg);
    else
      line += msg;
  }
  if (prefix_) line += *prefix_;
  for (const auto& a : attrs) AppendAttr(line, a, format_);
  if (format_ == Format::Json) line += '}';
  line += '\n';
  return line;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  out_->Write(Format(l, msg, attrs, SystemNow()));
}

Logger Default() {
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void SetDefault(Logger l) {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = std::move(l);
}

void MemoryOutput::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryOutput::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace velmo::log
