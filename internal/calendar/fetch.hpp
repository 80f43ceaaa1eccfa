// The feed fetcher: checks and normalises feed addresses, and fetches them
// with a conditional GET under one whole-request time-out, a 20 MiB cap,
// a redirect policy and a guard on every address a connection would reach.
// Every failure is one code of the calendar's sync-error vocabulary.
//
// A feed address is a credential in practice (private calendars carry a
// token in the path or query): nothing here logs it or writes it into an
// error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace velmo::calendar {

inline constexpr std::size_t kMaxBody = 20 * 1024 * 1024;

// A successful fetch.
struct Fetched {
  bool NotModified = false;  // a 304 to a conditional request; Body is empty
  std::string Body;
  std::string ETag;          // cleaned validators, empty when absent or refused
  std::string LastModified;
};

// A failed fetch or read: a code of the sync-error vocabulary and, for a
// refused answer, its HTTP status (0 otherwise).
struct FetchError {
  std::string Code;
  int Status = 0;
  // "calendar fetch: " and the code.
  std::string Text() const { return "calendar fetch: " + Code; }
  bool operator==(const FetchError&) const = default;
};

using FetchResult = std::expected<Fetched, FetchError>;

// A checked feed address: the normalised text and its host without port.
struct Address {
  std::string text;
  std::string host;
};
// The address, or the message for the field: "can't be blank", "is too long
// (maximum is 2048 characters)" or "must be an https://, http:// or
// webcal:// address".
std::expected<Address, std::string> ParseAddress(std::string_view text);

// "google", "outlook", "icloud" or empty: the calendar service of a host.
std::string Source(std::string_view host);

// The validator's value when it is short and clean, else empty.
std::string header(std::string_view value);

class Fixtures;

class Fetcher {
 public:
  // dial: the connection and TLS handshake time-out; whole: the whole
  // request, body included.
  Fetcher(std::chrono::milliseconds dial, std::chrono::milliseconds whole);
  virtual ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // No network request is ever made: every fetch is unreachable, but for
  // the sample feeds' host when Fixtures is set.
  bool Offline = false;
  // When set, answers every address on the sample feeds' host itself.
  const calendar::Fixtures* Fixtures = nullptr;
  // A new fetcher with `d` for both time-outs, keeping Offline and Fixtures.
  std::unique_ptr<Fetcher> Relaxed(std::chrono::milliseconds d) const;

  // Fetches an address as the owner typed it, sending the validators when
  // they are not empty. Safe to call from many threads at once.
  virtual FetchResult Fetch(const Context& ctx, std::string_view address, std::string_view etag,
                            std::string_view lastModified) const;

  std::chrono::milliseconds Dial() const { return dial_; }
  std::chrono::milliseconds Whole() const { return whole_; }

 private:
  struct Pool;
  std::chrono::milliseconds dial_, whole_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace velmo::calendar
