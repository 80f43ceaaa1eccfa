// Request bodies as the server gathers them before their handler runs: in
// memory while small, in an anonymous file of the spool folder past that, so
// a body never holds a thread while it arrives and a large one never sits in
// memory. Private to the package.
#pragma once

#include <atomic>
#include <cstddef>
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

// Reads a body away: counts it and keeps nothing.
class Discarder : public BodySink {
 public:
  Status Append(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

// The bytes held in memory by the bodies of a server, against its budget.
struct BodyMemory {
  std::atomic<std::size_t> used{0};
  std::size_t budget = 0;
  std::string spool_dir;  // empty: the system's temporary folder
};

// One request's body as it arrives.
class BodyStore : public BodySink {
 public:
  // A body stays in memory up to this size while the server's budget allows.
  static constexpr std::size_t kInMemory = 64 * 1024;

  explicit BodyStore(BodyMemory& mem) : mem_(mem) {}
  ~BodyStore() override;
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // Fails only when the spool file cannot be made or written.
  Status Append(std::string_view data) override;
  std::size_t size() const { return size_; }
  // The body for the handler: what was gathered, then `err` when gathering
  // ended early. The store is empty afterwards.
  std::shared_ptr<Body> Open(std::optional<Error> err);

 private:
  Status Spool();

  BodyMemory& mem_;
  std::string held_;   // in memory, charged to the budget
  int fd_ = -1;        // the spool file once the body has moved there
  std::size_t size_ = 0;
};

// The body of a request during its admission: not gathered yet.
class PendingBody : public Body {
 public:
  Result<std::size_t> Read(std::span<char>) override;
};

}  // namespace velmo::http::detail
