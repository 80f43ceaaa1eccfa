// The text rules behind the server child's output and the server addresses
// the owner types: the "listening" record, the failure kinds read from the
// server's last lines, the bounded copies of its output, and the normal
// form of an address.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <expected>

namespace velmo::desktop {

// Why a server failed to start or stopped.
enum class FailureKind : std::uint8_t { DataInUse, FolderMissing, BinaryMissing, DataNewer, PortInUse, Restart, Other };

// "DataInUse" … "Other": the names the shell's own log lines use.
std::string_view FailureName(FailureKind k);
// "data_in_use" … "other": the words command answers carry.
std::string_view FailureWord(FailureKind k);

// A failure kind with the output that explains it.
struct ExitReport {
  std::string text;
  FailureKind kind = FailureKind::Other;
  friend bool operator==(const ExitReport&, const ExitReport&) = default;
};

// The origin a standard-output line announces, when it is the server's
// "listening" record (JSON, or key=value text in development mode).
std::optional<std::string> ParseListeningLine(std::string_view line);
// The value of the first blank-separated word of `line` that begins with
// `key` ("origin="), quotes trimmed; nothing when there is none or it is empty.
std::optional<std::string> LogfmtValue(std::string_view line, std::string_view key);

// Classifies the server's recent output by its first line that begins with
// "velmo: ". Every test is case-sensitive; the server writes its errno
// texts in lower case ("address already in use").
ExitReport ClassifyServerOutput(std::string_view text);

// The last 20 lines of the server's standard output and error together.
class RecentLines {
 public:
  static constexpr std::size_t kMax = 20;
  void Push(std::string line);
  // The lines joined by line feeds, none after the last.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// A bounded copy of the server's standard error: past 8,192 bytes only the
// last 4,096 remain, cut at a character boundary.
class ErrorTail {
 public:
  void Append(std::string_view line);
  // The tail, or its last 4,096 bytes from a character boundary.
  std::string Copy() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The last `n` bytes of `s`, moved forward to the next character start.
std::string_view TailFrom(std::string_view s, std::size_t n);

// The origin of an address the owner typed ("https://host[:port]"), or the
// sentence that says what is wrong with it.
std::expected<std::string, std::string> NormalizeServerUrl(std::string_view text);
inline constexpr std::string_view kExampleHost = "velmo.example.com";

// Unicode White_Space, as code points and over UTF-8 text.
bool IsWhiteSpace(char32_t c);
std::string_view TrimWhiteSpace(std::string_view s);
bool HasWhiteSpace(std::string_view s);

}  // namespace velmo::desktop
