// The check of a remote server's address: its normal form, its discovery
// document at /.well-known/velmo, and whether it accepts this shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "desktop/http.hpp"

namespace velmo::desktop {

enum class CheckReason { Invalid, Unreachable, Certificate, NotVelmo, ShellTooOld };
std::string_view Word(CheckReason r);

struct ServerCheck {
  bool ok = false;
  std::string url, version;
  bool plain_http = false, local_or_tailnet = false;
  CheckReason reason = CheckReason::Invalid;
  std::optional<std::string> min_shell_version;
  std::string detail;
};
// Absent members left out.
std::string WriteServerCheck(const ServerCheck& c);

ServerCheck ProbeServer(const Context& ctx, std::string_view address, std::string_view shellVersion,
                        const HttpClient& http);

// Semantic Versioning 2.0.0 precedence of two texts, one leading "v"
// dropped: negative, 0 or positive; nothing when either cannot be read.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);
// True when `version` reads as a Semantic Versioning 2.0.0 version without
// a pre-release part: "2.0.0" and "2.0.0+build.5", not "2.0.0-beta.1" or
// "v2.0.0".
bool IsReleaseVersion(std::string_view version);
// True when a shell of `shell` is too old for a server asking `minimum`.
bool ShellTooOld(std::string_view shell, std::string_view minimum);

// Whether the answer came from this machine or the tailnet.
bool LocalOrTailnet(std::string_view peerIP, std::string_view host);
inline constexpr std::string_view kTailnetSuffix = ".ts.net";

}  // namespace velmo::desktop
