// Small pure text functions: lower case, same-origin paths, host names, update
// failure sentences, release dates.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "desktop/http.hpp"

namespace velmo::desktop {

// The text with its ASCII letters in lower case.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The origin of an address with a host as text: lower-case scheme and
// host, the port unless it is the scheme's default ("http://127.0.0.1:4000",
// "https://example.com"). Empty for an address without a host (about:,
// data:, blob:, mailto:), whose origin matches none.
std::string UrlOrigin(std::string_view address);
// The page's path, query and fragment when its origin is `origin` and the
// path cannot point at another host.
std::optional<std::string> PathIfSameOrigin(std::string_view page, const std::optional<std::string>& origin);
// Whether a server path is a page whose query carries a one-time code (the
// window sign-in, the first-run set-up): never kept to come back to.
bool IsOneTimeCodePage(std::string_view path);
// The host of an absolute address (lower case, IPv6 in brackets), else the text.
std::string UrlHost(std::string_view address);

// The failures of the shell's own update work.
struct UpdateFailure {
  enum class Kind {
    FileSystem,     // replacing files failed: `text`
    BadAnswer,      // the service's answer held no usable update
    BodyRead,       // reading or decoding an answer's body failed
    Http,           // building, connecting, sending, redirects, status
    DownloadText,   // a download failure known only as a text
    Signature,      // the signature did not verify, or names another version
    LeftAt,         // installing failed and the previous copy is at `text`
    Other,          // anything else: `text`
  } kind = Kind::Other;
  std::string text;
};
std::string DescribeUpdateError(const UpdateFailure& f, std::string_view address);
// The kind of a failed exchange of the shell's HTTP client: a failure once
// the answer's status had arrived is the body's; one of another source is
// `Other` with its text.
UpdateFailure UpdateFailureOf(const Error& e);
// "5 March 2026" for "2026-03-05"; nothing for any other text or a day
// that does not exist.
std::optional<std::string> FormatReleaseDate(std::string_view date);
std::string FormatOne(std::string version);

// One update file: its bytes, empty for an unexpected status, an empty or
// an oversized body; a failure only when the service cannot be reached.
std::expected<std::string, std::string> SendUpdateRequest(const Context& ctx, const HttpClient& http,
                                                          std::string_view url, std::string_view service,
                                                          std::size_t limit,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmo::desktop
