// velmo mcp: bridges an MCP client that speaks over standard input and
// output to a server's /mcp endpoint, one JSON-RPC message per line.
#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace velmo::cmd {

// The command: settings from the arguments and the environment, then the
// bridge until standard input ends or ctx is cancelled.
Status runMCP(const Context& ctx, std::span<const std::string> args, std::istream& in, std::ostream& out,
              std::ostream& err);

namespace bridge {

inline constexpr std::size_t kMaxLine = 8 << 20;    // an input line
inline constexpr std::size_t kMaxAnswer = 8 << 20;  // an answer body

// Where a message goes: the base address to dial, the Host to send (empty:
// the base address's), and the address to show the person.
struct Target {
  std::string base, host, show;
};

class Client;

class Bridge {
 public:
  Bridge(config::MCP settings, std::ostream& err);
  ~Bridge();

  // Forwards the lines of `in` one at a time until it ends or ctx ends.
  Status run(const Context& ctx, std::istream& in, std::ostream& out);
  // The lines to write for one trimmed input line.
  std::vector<std::string> forward(const Context& ctx, std::string_view line);
  Result<Target> target(const Context& ctx);
  Status prove(const Context& ctx, const std::string& base, const std::string& host, std::string_view key);

  const std::string& protocolVersion() const { return protocol_; }

 private:
  config::MCP s_;
  std::ostream& err_;
  std::string protocol_;
  std::unique_ptr<Client> client_;
};

// An address on this machine for the address file's listen address.
Result<std::string> loopbackListen(std::string_view listen);
// The JSON-RPC messages of an answer, each compacted.
std::vector<std::string> answers(std::string_view contentType, std::string_view body);
// The reason to show for a refused request.
std::string problem(std::string_view body);
// The error line for a message with raw id `id` (empty: null).
std::string rpcError(std::string_view id, int code, std::string_view message);
// JSON text without white space outside strings; none when it isn't JSON.
std::optional<std::string> compact(std::string_view json);

}  // namespace bridge
}  // namespace velmo::cmd
