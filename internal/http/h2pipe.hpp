// The bytes of an HTTP/2 connection that is not a socket's, as its loop
// takes and hands them over: calls that never wait, and word of when they
// can go on. A stream of the program's own comes through one (its reader
// and writer threads behind it); the fuzz target's client is another, which
// its own thread drives together with the loop. Private to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/transport.hpp"

namespace velmo::http::detail {

struct Loop;
struct Entry;

class H2Pipe {
 public:
  virtual ~H2Pipe() = default;
  // What has arrived; 0 at the end, or 0 with `want` Read when nothing has.
  virtual Result<std::size_t> TryRead(std::span<char> buf, Want& want) = 0;
  // Takes what it can of `data` now; `want` Write when not all of it.
  virtual Result<std::size_t> TryWrite(std::string_view data, Want& want) = 0;
  // Whether everything taken has been written.
  virtual bool Idle() = 0;
  // Posts `ready` to the loop once a call in the direction of `what` (Read
  // or Write) can make progress; at once when one can now.
  virtual void OnReady(Want what, std::move_only_function<void()> ready) = 0;
  // Ends the connection's bytes; any thread.
  virtual void Close() = 0;
  // The connection is over: nothing of it runs any more. What waits in
  // OnReady is dropped on the loop, as it may hold the last reference to
  // the connection.
  virtual void Finished() = 0;
};

// Loop thread: serves HTTP/2 over `pipe` (registered as `id`), whose TLS, if
// any, chose "h2" and is behind it.
void ServeH2Pipe(Loop& loop, std::uint64_t id, Entry* entry, std::shared_ptr<H2Pipe> pipe, std::string remote,
                 bool tls, Context ctx, Cancel cancel);

}  // namespace velmo::http::detail
