// The release client: which server release is current on a channel,
// proven with the release signing key, and the download of its program.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "minisign/minisign.hpp"
#include "update/version.hpp"

namespace velmo::update {

// A failure meant for the owner: one finished sentence, the cause (shown
// in parentheses after it) and the HTTP status of a fetch answered with
// anything but 200 (0 otherwise). Found on an error with As<Problem>().
struct Problem {
  std::string Message;
  int Status = 0;
};
// An error carrying a Problem; `cause` stays matchable through it.
Error NewProblem(std::string message, std::optional<Error> cause = {}, int status = 0);
// The sentence to show: the first Problem's message, else the error's text.
std::string Message(const Error& err);

// "no release on this channel yet": wrapped by Check when the channel has
// no manifest.
const Error& ErrNoRelease();

// A release picked from a verified manifest.
struct Release {
  update::Version Version;
  update::Version MinUpgradeFrom;
  std::string Archive;
  std::array<std::uint8_t, 32> SHA256{};
  std::string Signature;  // the archive's minisign signature file
};

// This build's platform: the operating system and the processor joined by "-".
std::string_view BuildPlatform();

struct Client {
  std::string BaseURL;  // without a trailing "/"
  minisign::PublicKey Key;
  std::string Platform;  // empty: BuildPlatform()
  // The time limit of one request; zero: none.
  std::chrono::milliseconds Timeout{0};
  // The limit of one Check or Download; zero or less: 30 s and 10 min.
  std::chrono::milliseconds Deadline{0};
  // The version the requests name; empty: this build's.
  std::string Agent;

  Result<Release> Check(const Context& ctx, std::string_view channel) const;
  // The new program's bytes, after the digest and the signature matched.
  Result<std::string> Download(const Context& ctx, const Release& r, const Version& installed) const;

  // One limited fetch of BaseURL + path; `noun` names the file in messages.
  Result<std::string> get(const Context& ctx, std::string_view path, std::size_t limit, std::string_view noun) const;
  std::string host() const;
  Status verify(std::string_view data, std::string_view signature, std::string_view file) const;
  std::string platform() const { return Platform.empty() ? std::string(BuildPlatform()) : Platform; }
};

// The release signing key: the one in `keyFile` when given (a dry run
// against releases signed with a key of one's own), else the one this build
// carries; none when it carries none.
Result<std::optional<minisign::PublicKey>> ReleaseKey(const std::string& keyFile = {});

// "velmo_1.4.0_linux_amd64.tar.gz" for 1.4.0 on "linux-amd64".
std::string ArchiveName(const Version& v, std::string_view platform);
// The address of a version's release notes.
std::string NotesURL(const Version& v);
// The program inside a release archive (the entry "velmo" or "./velmo").
Result<std::string> Unpack(std::string_view archive);
// The entries of a release archive named in `names` ("name" or "./name"),
// by name; a name the archive lacks is left out. An entry of those names
// that isn't one plain file, or comes twice, fails the whole.
Result<std::map<std::string, std::string, std::less<>>> UnpackFiles(std::string_view archive,
                                                                  std::span<const std::string_view> names);

}  // namespace velmo::update
