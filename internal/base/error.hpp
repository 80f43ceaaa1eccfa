// Errors are values. An Error carries the whole text a person reads, an
// optional identity (for errors compared like sentinels), optional typed
// detail (for errors recognised by their kind) and the errors it wraps.
// Copying an Error is cheap: it shares one immutable node.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmo {

class [[nodiscard]] Error {
 public:
  // A new error with the given text and no identity.
  static Error New(std::string text);

  // A new error that carries typed detail, found again with As<T>().
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    Error e = New(std::move(text));
    e.mut().detail = std::move(detail);
    return e;
  }

  // A new error whose text is `text` and whose causes are `causes`, all of
  // them matchable through the result ("%w (%w)" keeps both).
  static Error Wrapping(std::string text, std::vector<Error> causes);

  // `prefix: cause` with cause matchable: the usual way to name the failed step.
  Error Wrap(std::string_view prefix) const;

  const std::string& Text() const noexcept;
  // Same object (copies of one error are the same error).
  bool Same(const Error& other) const noexcept { return node_ == other.node_; }
  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const noexcept;

  // The first typed detail of type T in this error's chain, or null.
  template <class T>
  const T* As() const noexcept {
    const T* found = nullptr;
    Visit([&](const Error& e) {
      found = std::any_cast<T>(&e.node_->detail);
      return found != nullptr;
    });
    return found;
  }

  const std::vector<Error>& Causes() const noexcept;

 private:
  struct Node {
    std::string text;
    std::any detail;
    std::vector<Error> causes;
  };
  Error() = default;
  Node& mut();
  // Depth-first over this error and its causes until `fn` returns true.
  template <class Fn>
  bool Visit(Fn&& fn) const {
    if (fn(*this)) return true;
    for (const auto& c : node_->causes)
      if (c.Visit(fn)) return true;
    return false;
  }
  std::shared_ptr<Node> node_;
};

// A value or the Error that kept it from being made. It is std::expected
// in all but name, except that it may not be dropped unread: a call whose
// Result is ignored does not compile (cast to void where that is meant).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}             // NOLINT: implicit on purpose
  Result(Base&& b) noexcept(std::is_nothrow_move_constructible_v<Base>)  // NOLINT
      : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

namespace detail {
inline void CollectErrors(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectErrors(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  CollectErrors(out, rest...);
}
}  // namespace detail

// Formats a message; every Error among the arguments is written as its text
// and wrapped, so it stays matchable (the %w of the messages).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectErrors(causes, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (causes.empty()) return Error::New(std::move(text));
  return Error::Wrapping(std::move(text), std::move(causes));
}

}  // namespace velmo

template <>
struct fmt::formatter<velmo::Error> : fmt::formatter<std::string_view> {
  auto format(const velmo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value (nothing for Status).
#define TRY(...)                                                      \
  ({                                                                  \
    auto&& velmo_try_r_ = (__VA_ARGS__);                              \
    if (!velmo_try_r_) return ::velmo::Fail(std::move(velmo_try_r_).error()); \
    std::move(velmo_try_r_).value();                                  \
  })
