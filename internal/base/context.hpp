// Contexts carry cancellation, a deadline and request-scoped values down a
// call chain. A Context is a cheap, immutable handle; the background context
// is the default-constructed one and never ends.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   if (!ctx.Sleep(1s)) return Fail(*ctx.Err());   // ended early
//
// Work that must finish even when its caller goes away runs under
// WithoutCancel(ctx), which keeps the values and drops the cancellation.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.hpp"

namespace velmo {

// "context canceled" and "context deadline exceeded", compared by identity.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// True when `e` is (or wraps) one of the two context errors.
bool IsContextError(const Error& e);

// A typed key for a context value; its address is its identity.
template <class T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  Context() = default;  // the background context
  static Context Background() { return {}; }

  // Nothing while the context is live; afterwards the error that ended it.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Stops when the context ends (never, for a context without cancellation).
  std::stop_token StopToken() const;
  std::optional<SteadyTime> Deadline() const;
  // Waits for `d` or until the context ends; false when it ended first.
  bool Sleep(std::chrono::nanoseconds d) const;
  // Waits until the context ends (returns at once when it cannot end).
  void WaitDone() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = Lookup(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  const std::any* Lookup(const void* key) const;
  std::shared_ptr<detail::CancelState> cancel() const;
  std::shared_ptr<const detail::ContextNode> node_;
};

// Ends its context with ErrCanceled when called (again: no effect). A
// context is not ended by destroying its Cancel: call it when done.
class Cancel {
 public:
  Cancel() = default;
  void operator()() const;

 private:
  friend struct ContextAccess;
  explicit Cancel(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, Cancel> WithCancel(const Context& parent);
std::pair<Context, Cancel> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, Cancel> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
Context WithoutCancel(const Context& parent);

// The root context of a program: blocks SIGINT and SIGTERM in the calling
// thread, so every thread it starts afterwards inherits the blocked mask,
// and starts a watcher thread that ends the context at the first of them.
// Call it from main before starting any other thread.
Context CancelOnStopSignals();

namespace detail {
Context WithAnyValue(const Context& parent, const void* key, std::any value);
}
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return detail::WithAnyValue(parent, &key, std::any(T(std::forward<V>(value))));
}

}  // namespace velmo
