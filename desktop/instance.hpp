// One running shell per account. The first start holds an open-file-
// description lock on "instance.lock" in the shell home and listens on a
// Unix socket in the runtime folder; a later start finds the lock taken,
// hands its working folder and arguments over on the socket (waiting at
// most the given time for the running one to take them) and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::desktop {

struct HandOver {
  std::string folder;
  std::vector<std::string> args;
};

class Instance {
 public:
  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) = delete;
  ~Instance();

  // The first start gets its Instance; a later one hands `request` over
  // and gets none (whether or not the running one took it).
  static std::optional<Instance> Acquire(const std::filesystem::path& home, const std::filesystem::path& runtime,
                                         const HandOver& request,
                                         std::chrono::milliseconds wait = std::chrono::seconds(10));

  // The socket to watch for hand-overs (readable when one waits).
  int fd() const { return listen_; }
  // Takes one waiting hand-over and acknowledges it; none when there was
  // none or it could not be read.
  std::optional<HandOver> Take();

 private:
  Instance(int lock, int listen, std::filesystem::path socket) : lock_(lock), listen_(listen), socket_(std::move(socket)) {}
  int lock_ = -1;
  int listen_ = -1;
  std::filesystem::path socket_;
};

// The runtime folder: $XDG_RUNTIME_DIR, else the shell home.
std::filesystem::path RuntimeFolder(const std::filesystem::path& home);

}  // namespace velmo::desktop
