// What an answer has still to send once its handler has handed it over:
// bytes held in memory, and ranges of files that are read only as they go
// out, so that a client that stops reading holds no thread and no more
// memory than its answer's own bytes. Private to the package.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/files.hpp"

namespace velmo::http::detail {

// The answer bytes that the queues of a server hold in memory, against its
// budget: past it, a writer that already holds kFree waits for its client.
struct AnswerMemory {
  static constexpr std::size_t kFree = 256 * 1024;  // held by any answer whatever the budget
  std::atomic<std::size_t> used{0};
  std::size_t budget = SIZE_MAX;

  // Whether a queue holding `held` may take `more` bytes without waiting.
  bool Room(std::size_t held, std::size_t more) const {
    return held < kFree || used.load(std::memory_order_relaxed) + more <= budget;
  }
};

class OutQueue {
 public:
  explicit OutQueue(AnswerMemory* mem = nullptr) : mem_(mem) {}
  ~OutQueue() { Clear(); }
  OutQueue(const OutQueue&) = delete;
  OutQueue& operator=(const OutQueue&) = delete;

  // Appends a copy of `data`, or `data` itself.
  void Append(std::string_view data);
  void Append(std::string&& data);
  // Appends `length` bytes of `file` from `offset`, read when they are sent.
  void AppendFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length);

  bool empty() const { return head_ == pieces_.size(); }
  // The bytes held in memory, sent or not, until their piece is done.
  std::size_t held() const { return held_; }
  // Whether a file waits in the queue (it holds a descriptor).
  bool HasFile() const { return files_ > 0; }

  // The next bytes to send: a view of held bytes, or of file bytes read into
  // `scratch` (at most its size). Empty only when the queue is. A file that
  // fails, or ends before its range does, fails the answer.
  Result<std::string_view> Next(std::span<char> scratch);
  // `n` bytes of what Next gave went out.
  void Consume(std::size_t n);
  // Drops everything.
  void Clear();

 private:
  struct Piece {
    std::string data;  // held bytes, or
    std::shared_ptr<File> file;  // a range of a file
    std::uint64_t at = 0;        // what of the piece has gone (into `data`, or the file offset)
    std::uint64_t end = 0;       // the file offset the range ends at
  };
  void Charge(std::ptrdiff_t n);
  void Pop();

  AnswerMemory* mem_;
  // The pieces from `head_` on are left to send. Most answers are one
  // piece: a vector makes no allocation until the first.
  std::vector<Piece> pieces_;
  std::size_t head_ = 0;
  std::size_t held_ = 0;
  std::size_t files_ = 0;
};

// Adds the first bytes of a file range to `sniff`, what the server's writers
// detect an answer's content type from (512 bytes at most).
inline void Sniff(std::string& sniff, File& file, std::uint64_t offset, std::uint64_t length) {
  if (sniff.size() >= 512) return;
  char head[512];
  auto n = file.ReadAt(offset, std::span<char>(head, std::size_t(std::min<std::uint64_t>(512 - sniff.size(), length))));
  if (n) sniff.append(head, *n);
}

}  // namespace velmo::http::detail
