// Serving on the owner's tailnet through the `tailscale` program: this
// node's tailnet name, what a tailnet port already serves, and publishing
// the server's loopback listener on a port.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmo::remote::tailscale {

// Runs the program with these arguments; its standard output.
using CLI = std::function<Result<std::string>(const std::vector<std::string>& args)>;

// The real program, found on the search path and started without a shell,
// each run limited to `limit`.
CLI Real(std::chrono::milliseconds limit = std::chrono::seconds(30));

// This node's tailnet DNS name, without the trailing dot.
Result<std::string> Host(const CLI& cli);
// Publishes `target` (such as "http://127.0.0.1:4000") on the tailnet's
// https port, in the background.
Status Serve(const CLI& cli, int port, const std::string& target);
// What the port serves already, by mount path ("tcp" for a TCP forward).
Result<std::map<std::string, std::string>> Serving(const CLI& cli, int port);

}  // namespace velmo::remote::tailscale
