// What an answer has still to send once its handler has handed it over:
// bytes held in memory, and ranges of files that are read only as they go
// out, so that a client that stops reading holds no thread and no more
// memory than its answer's own bytes. Private to the package.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/context.hpp"
#include "http/files.hpp"

namespace velmo::http::detail {

// What the queues of a server hold for their clients: answer bytes in
// memory, against its budget, and the descriptors of the files they send.
//
// A connection's queues hold up to kFree bytes whatever the budget; beyond
// that a write needs room in the budget, and room is made for it by ending
// the answers that have waited longest for their clients (`shed`, several
// at once), or failing those the answer of the writer that has waited
// longest for room. A writer waits only for that, the server's own doing,
// never for a client: when nothing can be ended (what holds the budget is
// on its way to its loop), its bytes go in past the budget. Only a writer
// whose own answer holds the whole budget and finds nothing else to end
// writes the rest to its own client itself.
struct AnswerMemory {
  static constexpr std::size_t kFree = 64 * 1024;
  std::atomic<std::size_t> used{0};
  std::size_t budget = SIZE_MAX;
  // Descriptors of files that answers in the queues hold.
  std::atomic<std::size_t> files{0};
  // Ends answers that have waited longest, until the budget has some room
  // again (Crowded), or is doing so; false when no answer waits.
  std::function<bool()> shed;

  // A writer whose answer holds bytes while it waits, for room or for its
  // own client. Another writer that needs room may end its answer: `end`
  // runs then, on that writer's thread, under the memory's lock, so it
  // takes no lock of its own.
  class Waiter {
   public:
    Waiter(AnswerMemory& mem, std::function<void()> end);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // The writer's client took some: it waits anew, behind the others.
    void Touch();

   private:
    friend struct AnswerMemory;
    AnswerMemory& mem_;
    std::function<void()> end_;
    bool ended_ = false;  // under the memory's lock
    std::list<Waiter*>::iterator it_;
  };

  // Whether a connection whose queues hold `held` bytes may take `more`.
  bool Fits(std::size_t held, std::size_t more) const {
    return held + more <= kFree || used.load(std::memory_order_relaxed) + more <= budget;
  }
  // Whether the queues hold more than the budget: a write went in past it
  // while nothing could be ended, and the answers that wait are to be
  // ended once they can be.
  bool Past() const { return used.load(std::memory_order_relaxed) > budget; }
  // Past the budget with no answer asked to be ended since: set by a write
  // that goes past it, and by `shed` when no answer waited (those that held
  // it were just ended, or are still in their handlers); the next answer
  // that waits beside others' asks for them to be ended.
  std::atomic<bool> unshed{false};
  // Whether an answer that begins to wait holding `held` bytes asks for
  // answers to be ended: past the budget, when it holds past its share, or
  // when room is owed and others' answers hold some of the memory.
  bool ShedFor(std::size_t held) {
    if (!Past()) return false;
    if (held > kFree) return true;
    return held < used.load(std::memory_order_relaxed) && unshed.exchange(false);
  }
  // Whether room is still to be made: the budget less a sixteenth of it
  // is spent, so that one round of ending answers makes room for the
  // writers behind the one that asked.
  bool Crowded() const { return used.load(std::memory_order_relaxed) > budget - std::min(budget, budget / 16); }
  // Waits while room is made for a write that `fits` says has none, and
  // says how it ended: it has room, or nothing else can be ended now and
  // the bytes go in past the budget (kFits); the answer of `me` was ended
  // to make room for another's (kShed); or `alone` holds (the writer's own
  // answer, with the write, holds the whole budget) with nothing else left
  // to end, and the writer writes the rest to its own client (kAlone).
  // `until` bounds the wait should room never come.
  enum Room { kFits, kShed, kAlone };
  Room AwaitRoom(const std::function<bool()>& fits, const std::function<bool()>& alone, SteadyTime until,
                 Waiter& me);
  // Room came back, or an ending that `shed` began is done: waiters look again.
  void Freed() {
    if (sleepers_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> sleepers_{0};  // in AwaitRoom
  std::list<Waiter*> waiters_;    // the one waiting longest first
};

class OutQueue {
 public:
  // `group`, when given, also counts the bytes held: what the queues of one
  // connection hold together.
  explicit OutQueue(AnswerMemory* mem = nullptr, std::shared_ptr<std::atomic<std::size_t>> group = nullptr)
      : mem_(mem), group_(std::move(group)) {}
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
  // Whether a file waits in the queue.
  bool HasFile() const { return file_pieces_ > 0; }

  // The next bytes to send: a view of held bytes, or of file bytes read into
  // `scratch` (at most its size). Empty only when the queue is. A file that
  // fails, or ends before its range does, fails the answer.
  Result<std::string_view> Next(std::span<char> scratch);
  // When the next bytes are a range of a file with a descriptor: where they
  // are, for a copy that need not pass through memory.
  struct FileRange {
    int fd;
    std::uint64_t offset, length;
  };
  std::optional<FileRange> NextFile() const;
  // Whether the next bytes are held ones that such a range follows, short
  // enough to go in one packet with them.
  bool BeforeFile() const;
  // `n` bytes of what Next or NextFile gave went out.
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
  std::shared_ptr<std::atomic<std::size_t>> group_;
  // The pieces from `head_` on are left to send. Most answers are one
  // piece: a vector makes no allocation until the first.
  std::vector<Piece> pieces_;
  std::size_t head_ = 0;
  std::size_t held_ = 0;
  std::size_t file_pieces_ = 0;
  // The files with descriptors that pieces refer to, and how many pieces
  // each (a multipart answer sends one file in many).
  std::vector<std::pair<const File*, std::size_t>> descriptors_;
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
