// The shell's small rules: text made safe for notifications, the schemes
// that may leave the shell, the server's help addresses, the account's
// names, the folders a cloud client mirrors, and what a server crash
// reports and whether its restart is still wanted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/prefs.hpp"

namespace velmo::desktop {

// The five markup characters as named entities; the control characters
// XML does not allow dropped (tab, line feed and carriage return stay).
std::string EscapeXmlText(std::string_view text);

// Whether an address of this (lower-case) scheme may open outside: http,
// https, mailto and tel only.
bool OpensOutside(std::string_view address);

// The server's help base ("{origin}/help/"), none for an origin that is
// not an absolute http or https address with a host.
std::optional<std::string> JoinHelpPath(std::string_view origin);
// Whether `address` is one of the help pages under that origin.
bool IsHelpUrl(std::string_view address, std::string_view origin);

// White space removed at both ends (Unicode White_Space); none when
// nothing is left.
std::optional<std::string> TrimmedText(std::string_view text);
struct AccountNames {
  std::string display_name;  // the full name, empty when none
  std::string account_name;  // the login name
  friend bool operator==(const AccountNames&, const AccountNames&) = default;
};
// The names from an account record: the login, and the first
// comma-separated field of the GECOS field as the full name.
AccountNames AccountNamesFrom(std::string_view login, std::string_view gecos);
// The running account's names (getpwuid_r); empty texts where the
// system gives none.
AccountNames ReadAccountNames();

// The path's components: "/" separates, empty and "." components vanish,
// ".." stays a component of its own.
std::vector<std::string> PathComponents(std::string_view path);
// Whether `path` is `folder` or lies inside it, component by component
// (letter case counts on Linux).
bool IsWithinFolder(const std::filesystem::path& path, const std::filesystem::path& folder);
// The folders that cloud-sync clients mirror: the OneDrive variables when
// set, then Dropbox, iCloudDrive, Google Drive and Box in the home folder.
std::vector<std::filesystem::path> SyncRoots(const std::filesystem::path& home);

// The message of a crash report: the description for a blank error tail,
// else the tail from its last "panic: " or "fatal error: " (whichever lies
// later), else the whole tail.
std::string CrashReportMessage(std::string_view tail, std::string_view description);
// Whether the stopped server is still the one the settings and the windows
// use: local mode, the same data folder, and the windows' origin.
bool IsCurrentLocalServer(const Prefs& p, const std::filesystem::path& defaultFolder,
                          const std::optional<std::string>& serverOrigin, const std::filesystem::path& stoppedFolder,
                          std::string_view stoppedOrigin);

}  // namespace velmo::desktop
