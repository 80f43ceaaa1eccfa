#include "http/outqueue.hpp"

#include <algorithm>

namespace velmo::http::detail {

namespace {

// Held bytes join the last piece while it is this small, so that a handler's
// many small writes make few pieces.
constexpr std::size_t kJoin = 64 * 1024;
// Held bytes wait for the file range that follows them only while the two
// together are this short, so that a small file's answer goes in one
// packet. A range longer than this fills packets of its own, and held
// bytes that wait for it cost the kernel more work than a packet of their
// own: a header waiting for 64 KiB of a file made a range's answer take
// half as much time again.
constexpr std::uint64_t kWithFile = 32 * 1024;

}  // namespace

AnswerMemory::Waiter::Waiter(AnswerMemory& mem, std::function<void()> end) : mem_(mem), end_(std::move(end)) {
  std::lock_guard lock(mem_.mu_);
  it_ = mem_.waiters_.insert(mem_.waiters_.end(), this);
}

AnswerMemory::Waiter::~Waiter() {
  std::lock_guard lock(mem_.mu_);
  mem_.waiters_.erase(it_);
  if (ended_) mem_.cv_.notify_all();  // those it let go for look again
}

void AnswerMemory::Waiter::Touch() {
  std::lock_guard lock(mem_.mu_);
  mem_.waiters_.splice(mem_.waiters_.end(), mem_.waiters_, it_);
}

AnswerMemory::Room AnswerMemory::AwaitRoom(const std::function<bool()>& fits, const std::function<bool()>& alone,
                                           SteadyTime until, Waiter& me) {
  sleepers_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  Room room = kFits;
  for (;;) {
    if (me.ended_) {
      room = kShed;
      break;
    }
    if (fits()) break;
    bool asked = shed && shed();
    if (!asked) {
      // No answer waits alone: the writer that has waited longest lets go,
      // unless one is letting go already.
      auto other = std::find_if(waiters_.begin(), waiters_.end(), [&](Waiter* w) { return w != &me; });
      if (other != waiters_.end()) {
        if (!(*other)->ended_) {
          (*other)->ended_ = true;
          (*other)->end_();
          cv_.notify_all();
        }
        asked = true;
      }
    }
    if (!asked) {
      // What holds the budget cannot be ended now: the write goes in past
      // it, unless the writer's own answer is what holds it.
      if (alone()) room = kAlone;
      break;
    }
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      room = me.ended_ ? kShed : fits() || !alone() ? kFits : kAlone;
      break;
    }
  }
  lock.unlock();
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return room;
}

void OutQueue::Charge(std::ptrdiff_t n) {
  held_ = std::size_t(std::ptrdiff_t(held_) + n);
  if (group_) {
    if (n >= 0) group_->fetch_add(std::size_t(n), std::memory_order_relaxed);
    else group_->fetch_sub(std::size_t(-n), std::memory_order_relaxed);
  }
  if (!mem_) return;
  if (n >= 0) {
    // Past the budget (within a connection's free share, or with nothing
    // that could be ended): the next answer that waits beside others asks
    // for them to be ended.
    std::size_t used = mem_->used.fetch_add(std::size_t(n), std::memory_order_relaxed) + std::size_t(n);
    if (used > mem_->budget && !mem_->unshed.load(std::memory_order_relaxed)) mem_->unshed.store(true);
  } else {
    mem_->used.fetch_sub(std::size_t(-n), std::memory_order_relaxed);
    mem_->Freed();
  }
}

void OutQueue::Append(std::string_view data) {
  if (data.empty()) return;
  if (empty() || pieces_.back().file || pieces_.back().data.size() >= kJoin) pieces_.emplace_back();
  pieces_.back().data.append(data);
  Charge(std::ptrdiff_t(data.size()));
}

void OutQueue::Append(std::string&& data) {
  if (!empty() && !pieces_.back().file && pieces_.back().data.size() < kJoin) return Append(std::string_view(data));
  if (data.empty()) return;
  Charge(std::ptrdiff_t(data.size()));
  pieces_.push_back({.data = std::move(data)});
}

void OutQueue::AppendFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  if (file->Descriptor() >= 0) {
    auto it = std::find_if(descriptors_.begin(), descriptors_.end(), [&](auto& d) { return d.first == file.get(); });
    if (it != descriptors_.end()) {
      ++it->second;
    } else {
      descriptors_.emplace_back(file.get(), 1);
      if (mem_) mem_->files.fetch_add(1, std::memory_order_relaxed);
    }
  }
  pieces_.push_back({.data = {}, .file = std::move(file), .at = offset, .end = offset + length});
  ++file_pieces_;
}

Result<std::string_view> OutQueue::Next(std::span<char> scratch) {
  if (empty()) return std::string_view();
  Piece& p = pieces_[head_];
  if (!p.file) return std::string_view(p.data).substr(std::size_t(p.at));
  auto want = std::size_t(std::min<std::uint64_t>(scratch.size(), p.end - p.at));
  auto n = p.file->ReadAt(p.at, scratch.first(want));
  if (!n) return Fail(n.error().Wrap("reading the answer's file"));
  if (*n == 0) return Fail(Error::New("reading the answer's file: it ended early"));
  return std::string_view(scratch.data(), *n);
}

std::optional<OutQueue::FileRange> OutQueue::NextFile() const {
  if (empty()) return std::nullopt;
  const Piece& p = pieces_[head_];
  if (!p.file || p.file->Descriptor() < 0) return std::nullopt;
  return FileRange{p.file->Descriptor(), p.at, p.end - p.at};
}

bool OutQueue::BeforeFile() const {
  if (empty() || pieces_[head_].file || head_ + 1 == pieces_.size()) return false;
  const Piece& held = pieces_[head_];
  const Piece& p = pieces_[head_ + 1];
  return p.file && p.file->Descriptor() >= 0 && p.end > p.at &&
         held.data.size() - held.at + (p.end - p.at) <= kWithFile;
}

void OutQueue::Consume(std::size_t n) {
  while (n > 0 && !empty()) {
    Piece& p = pieces_[head_];
    std::uint64_t left = (p.file ? p.end : p.data.size()) - p.at;
    std::uint64_t step = std::min<std::uint64_t>(left, n);
    p.at += step;
    n -= std::size_t(step);
    if (step == left) Pop();
  }
}

void OutQueue::Pop() {
  Piece& p = pieces_[head_++];
  if (p.file) {
    --file_pieces_;
    auto it = std::find_if(descriptors_.begin(), descriptors_.end(), [&](auto& d) { return d.first == p.file.get(); });
    if (it != descriptors_.end() && --it->second == 0) {
      descriptors_.erase(it);
      if (mem_) mem_->files.fetch_sub(1, std::memory_order_relaxed);
    }
  } else {
    Charge(-std::ptrdiff_t(p.data.size()));
  }
  p = Piece();  // lets go of its bytes or file now
  if (empty()) {
    pieces_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= pieces_.size()) {
    // A queue that never empties (a stream its client keeps up with only
    // just) lets go of the pieces it has sent.
    pieces_.erase(pieces_.begin(), pieces_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
}

void OutQueue::Clear() {
  while (!empty()) Pop();
}

}  // namespace velmo::http::detail
