// The MCP endpoint for AI assistants at /mcp, and the address-key proof at
// /mcp/proof.
//
// /mcp speaks the Model Context Protocol's streamable HTTP transport in its
// stateless form: each POST carries one JSON-RPC 2.0 message and gets one
// JSON answer; there are no sessions and no event streams. The server
// offers the tool registry's tools, which only read. Only API bearer
// tokens are accepted.
//
// /mcp/proof lets a program on this machine check that the server at the
// address of the data directory's address file is the one that wrote it:
// the server answers a challenge with an HMAC under the address key, which
// only it and the file hold.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "http/http.hpp"
#include "tools/tools.hpp"

namespace velmo::ratelimit {
class Limiter;
}

namespace velmo::mcp {

// The protocol versions the server speaks, newest first.
const std::vector<std::string>& ProtocolVersions();

// The text the handshake gives assistants about the server.
extern const std::string_view kInstructions;

// The largest message /mcp reads.
inline constexpr std::size_t kMaxBody = 4 << 20;

struct Options {
  const tools::Registry* Registry = nullptr;
  // The bearer-token check, with the API's rate limit; its error is answered
  // as it stands.
  std::function<Status(http::Request&)> Bearer;
  std::string Origin;   // the server's origin, as configured
  std::string Version;  // the program's version text
  log::Logger Log;
};

// The handler of /mcp (every method).
http::Handler Handler(Options o);

// The handler of /mcp/proof. `key` gives the address key's bytes, or empty
// when the server made none.
http::Handler ProofHandler(std::function<std::string()> key, std::shared_ptr<ratelimit::Limiter> limits);

// base64url without padding of HMAC-SHA256 under `key` over `challenge`.
std::string Prove(std::string_view key, std::string_view challenge);

// JSON text with <, >, & and U+2028/U+2029 written as \u escapes. Valid
// JSON holds these only inside strings, where the escapes mean the same.
std::string EscapeJSON(std::string_view json);

}  // namespace velmo::mcp
