// The data directory, held by one process at a time, and its address file.
//
// Acquire makes the directory (owner-only when it holds no database yet),
// locks its `lock` file and writes the holder's process id there; a second
// process is refused with a HeldError naming the holder. The lock is an
// open-file-description lock on one byte at offset 2^32, far past the
// content, so it is released when the Lock closes or the process ends, and
// the id stays readable for the process that is refused.
//
// The address file lets programs on this machine find a server that serves
// plain http on loopback, and the key it proves itself with.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace velmo::datadir {

// The data directory is held by another process: err.As<HeldError>().
struct HeldError {
  std::string Dir;  // as the caller named it
  int PID = 0;      // the holder's process id, 0 when it could not be read
  // "the data directory %s is in use by process %d", or "... by another
  // process" without an id.
  std::string Text() const;
};

// Holding a Lock is holding the data directory; closing it (or destroying
// it) releases the directory.
class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : f_(fd) {}
  Lock(Lock&& other) noexcept : f_(std::exchange(other.f_, -1)) {}
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Closes the lock file. A Lock without a file answers "invalid argument".
  Status Close();

 private:
  int f_ = -1;
};

// Takes the data directory for this process, making it when missing.
Result<Lock> Acquire(const std::filesystem::path& dir);

// What the address file holds.
struct Address {
  std::string Listen;  // host and port the server listens on
  std::string Origin;  // its public origin
  std::string Key;     // the address key; may be empty
};

// "no address file", compared with err.Is.
const Error& ErrNoAddress();

// Writes the address file atomically (a temporary "address.*.tmp" renamed
// over it) and returns the function that removes it again.
Result<std::function<void()>> WriteAddress(const std::filesystem::path& dir, std::string_view listen,
                                           std::string_view origin, std::string_view key);

// Reads the address file: ErrNoAddress when there is none, "%s: not a Velmo
// address file" when it does not decode or lacks listen or origin.
Result<Address> ReadAddress(const std::filesystem::path& dir);

}  // namespace velmo::datadir
