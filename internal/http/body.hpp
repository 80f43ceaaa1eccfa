// Request bodies as the server gathers them before their handler runs: in
// memory while small, in an anonymous file of the spool folder past that, so
// a body never holds a thread while it arrives and a large one never sits in
// memory. Private to the package.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/http.hpp"

namespace velmo::http::detail {

// Where the parser puts the bytes of a body.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status Append(std::string_view data) = 0;
};

// What the server's own response writers take from a request's admission
// beside its body's deadline and limit.
class AdmissionControl {
 public:
  virtual ~AdmissionControl() = default;
  virtual void MarkAuthenticated() = 0;
};

// Reads a body away: counts it and keeps nothing.
class Discarder : public BodySink {
 public:
  Status Append(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

// The bytes the bodies of a server hold, against its budgets: in memory,
// and in files of the spool folder.
struct BodyMemory {
  std::atomic<std::size_t> used{0};
  std::size_t budget = 0;
  std::string spool_dir;  // empty: the system's temporary folder

  // Room in the spool taken for bodies (a body bound for a file takes its
  // whole size before the rest of it is read), the part of it taken for
  // bodies of unknown senders, and what of it has been written.
  std::atomic<std::uint64_t> spool{0};
  std::atomic<std::uint64_t> anonymous{0};
  std::atomic<std::uint64_t> written{0};
  std::uint64_t spool_budget = UINT64_MAX;
  std::uint64_t anonymous_budget = UINT64_MAX;
  std::uint64_t spool_floor = 0;  // kept free on the spool folder's file system
  std::atomic<std::uint64_t> refused{0};

  // Takes `n` bytes of room; false, taking none, when a budget or the floor
  // has no room for them.
  bool Take(std::uint64_t n, bool anonymous);
  void Give(std::uint64_t n, bool anonymous);
};

// One request's body as it arrives. It is an unknown sender's until
// Reserve says otherwise.
class BodyStore : public BodySink {
 public:
  // A body stays in memory up to this size while the server's budget allows.
  static constexpr std::size_t kInMemory = 64 * 1024;

  explicit BodyStore(BodyMemory& mem) : mem_(mem) {}
  ~BodyStore() override;
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // Fails when the spool file cannot be made or written, or the spool has
  // no room for more (ErrNoRoom()); nothing more is kept then.
  Status Append(std::string_view data) override;
  // Asked before a body opens its spool file (set by a connection whose
  // bodies count against the descriptors clients may hold, for a body it
  // thought would stay in memory): false fails it with ErrNoRoom().
  std::function<bool()> descriptor;
  std::size_t size() const { return size_; }
  // Before the rest of the body is read: takes the room a body of at most
  // `total` bytes needs in the spool (none while it fits in memory), as a
  // known sender's unless `anonymous`. False when there is none.
  bool Reserve(std::uint64_t total, bool anonymous);
  // The body for the handler: what was gathered, then `err` when gathering
  // ended early. The store is empty afterwards.
  std::shared_ptr<Body> Open(std::optional<Error> err);

 private:
  Status Spool();
  Status Write(std::string_view data);

  BodyMemory& mem_;
  std::string held_;   // in memory, charged to the budget
  int fd_ = -1;        // the spool file once the body has moved there
  std::size_t size_ = 0;
  bool anonymous_ = true;
  std::uint64_t taken_ = 0;    // room in the spool
  std::uint64_t written_ = 0;  // to the spool file
  bool full_ = false;          // the spool had no room: nothing more is kept
};

// The body of a request during its admission: not gathered yet.
class PendingBody : public Body {
 public:
  Result<std::size_t> Read(std::span<char>) override;
};

}  // namespace velmo::http::detail
