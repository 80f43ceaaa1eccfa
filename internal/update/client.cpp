/*
 * Finds the newest release on a channel and downloads its archive, accepting data only when its
 * signature verifies. Check fetches the channel's manifest, then the signature stored under the
 * version it names, and builds a Release from the verified manifest. Download takes that Release,
 * compares versions, fetches the archive and checks its digest and signature before unpacking.
 * Both go through Client::get, which limits size and time and words failures as Problems whose
 * short message can be shown without the cause.
 */
#include "update/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/version.hpp"
#include "base/url.hpp"

namespace velmo::update {

namespace {

constexpr std::size_t kManifestLimit = 65536;
constexpr std::size_t kSignatureLimit = 4096;
constexpr std::size_t kArchiveLimit = 104857600;

// Rounds down to whole units, which is exact for the limits above: 65536 gives "64 KB" and
// 104857600 gives "100 MB".
std::string sizeText(std::size_t limit) {
  if (limit < 1048576) return fmt::format("{} KB", limit / 1024);
  return fmt::format("{} MB", limit / 1048576);
}

std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

Error tooBig(std::string_view noun, std::size_t limit) {
  return NewProblem(fmt::format("{} is too big (over {}).", upperFirst(std::string(noun)), sizeText(limit)));
}

// The state of one request, shared with the callbacks. When onBody stops a transfer, libcurl
// reports just a write error, so over and refused record the reason for get. The context is
// borrowed and must outlive the request.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool over = false;     // more than limit bytes came, or were declared
  bool refused = false;  // the answer's status wasn't 200
  const Context* ctx = nullptr;
};

// Collects the body. On the first chunk it also checks the status and declared length, so a bad
// answer ends before anything is stored. Returning 0 for a non-empty chunk makes libcurl stop.
std::size_t onBody(char* data, std::size_t, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->body.empty()) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (status != 200) {
      t->refused = true;
      return 0;
    }
    // An unknown length is reported as -1 and passes here; the running total below catches such an
    // answer. A body of exactly the limit is accepted.
    if (declared > curl_off_t(t->limit)) {
      t->over = true;
      return 0;
    }
  }
  if (t->body.size() + n > t->limit) {
    t->over = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A result other than 0 aborts the transfer. libcurl calls this during quiet spells too, so a
// cancelled context is noticed even when no data arrives.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
}

std::optional<std::string> member(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each pair of digits, in either case, into one byte: "1f" gives 1 * 16 + 15 = 31. Empty
// input gives an empty string, not an error, so callers have to check the length.
Result<std::string> fromHex(std::string_view s) {
  if (s.size() % 2) return Fail("odd number of hexadecimal digits");
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return Fail("not hexadecimal");
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// Builds an error with two faces: its text adds the cause in brackets, while the attached Problem
// holds the message alone. The cause is wrapped as well, so a caller can still look for one such
// as ErrNoRelease.
Error NewProblem(std::string message, std::optional<Error> cause, int status) {
  std::string text = cause ? fmt::format("{} ({})", message, cause->Text()) : message;
  Error detail = Error::WithDetail(message, Problem{message, status});
  std::vector<Error> causes{detail};
  if (cause) causes.push_back(*cause);
  return Error::Wrapping(std::move(text), std::move(causes));
}

std::string Message(const Error& err) {
  if (const Problem* p = err.As<Problem>()) return p->Message;
  return err.Text();
}

const Error& ErrNoRelease() {
  static const Error& e = *new Error(Error::New("no release on this channel yet"));
  return e;
}

std::string_view BuildPlatform() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-unknown";
#endif
}

// Only the first dash of the platform changes, so linux-amd64 ends as "_linux_amd64.tar.gz".
// Download uses this name both in the request path and to match the signature's comment, so the
// published files have to follow it.
std::string ArchiveName(const Version& v, std::string_view platform) {
  std::string p(platform);
  if (auto dash = p.find('-'); dash != std::string::npos) p[dash] = '_';
  return "velmo_" + v.String() + "_" + p + ".tar.gz";
}

std::string NotesURL(const Version& v) {
  constexpr std::string_view kHelpHost = "help.velmo.app";
  return fmt::format("https://{}{}/whats-new/{}/", v.Stable() ? "" : "beta.", kHelpHost, v.String());
}

// Used for messages: the host with its port, or the whole BaseURL when no host can be read from
// it.
std::string Client::host() const {
  auto u = ParseAbsoluteUri(BaseURL);
  if (u && u->has_authority() && !u->host().empty()) {
    std::string h(u->encoded_host_and_port());
    return h;
  }
  return BaseURL;
}

// Fetches path below BaseURL and returns the body of a 200 answer of at most limit bytes. noun
// names the thing fetched in error messages. Redirects aren't followed, so they fail like any
// other status.
Result<std::string> Client::get(const Context& ctx, std::string_view path, std::size_t limit,
                                std::string_view noun) const {
  std::string url = BaseURL + std::string(path);
  // Checked before the header list and the handle exist. From their creation to their release
  // below there is no return, and a new one would have to free both.
  if (!ParseAbsoluteUri(url)) return Fail(Errorf("parse {}: invalid address", QuoteText(url)));
  std::string platform = this->platform();
  std::string os = platform, arch;
  if (auto dash = platform.find('-'); dash != std::string::npos) {
    os = platform.substr(0, dash);
    arch = platform.substr(dash + 1);
  }
  std::string version = Agent.empty() ? std::string(BuildVersion()) : Agent;
  curl_slist* headers = nullptr;
  for (const std::string& h :
       {fmt::format("User-Agent: Velmo/{} (server; {}; {})", version, os, arch), "X-Client-Version: " + version,
        "X-Client-OS: " + os, "X-Client-Arch: " + arch})
    headers = curl_slist_append(headers, h.c_str());

  Transfer t;
  t.curl = curl_easy_init();
  t.limit = limit;
  t.ctx = &ctx;
  long timeout = long(Timeout.count());
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // The shorter of Timeout and the time left wins: 30000 against 12000 gives 12000. A deadline
    // already past gives 1 ms, because 0 would mean no limit to libcurl.
    long ms = std::max<long>(1, long(left.count()));
    timeout = timeout > 0 ? std::min(timeout, ms) : ms;
  }
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_ACCEPT_ENCODING, "");
  if (timeout > 0) curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when this is switched off, and without it a cancel
  // would go unnoticed.
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(t.curl);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t declared = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  curl_slist_free_all(headers);
  curl_easy_cleanup(t.curl);

  std::string h = host();
  // The flags come before rc, since a stop by onBody also shows up as a libcurl error. The second
  // half covers answers without a body, for which onBody may never have run. Check relies on the
  // status stored here to spot a 404.
  if (t.refused || (rc == CURLE_OK && status != 200))
    return Fail(NewProblem(fmt::format("Velmo couldn't fetch {} from {} (HTTP {}).", noun, h, status), {}, int(status)));
  if (t.over || (rc == CURLE_OK && declared > curl_off_t(limit))) return Fail(tooBig(noun, limit));
  if (rc != CURLE_OK) {
    Error cause = ctx.Done() ? *ctx.Err() : Error::New(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    // Status 0 means that no HTTP answer came at all; any other value means that the transfer
    // broke off after one had begun.
    if (status == 0) return Fail(NewProblem(fmt::format("Velmo couldn't reach {}.", h), cause));
    return Fail(NewProblem(fmt::format("Velmo couldn't fetch {} from {}.", noun, h), cause));
  }
  // A member isn't moved implicitly on return, and this one can hold up to 100 MB.
  return std::move(t.body);
}

// Verifies the signature, then requires one tab-separated field of its trusted comment to be
// exactly "file:" plus the name. A comment of "timestamp:1", a tab and "file:server.json" passes
// for server.json on the second field. Without this, a valid signature would do for a different
// file signed with the same key.
Status Client::verify(std::string_view data, std::string_view signature, std::string_view file) const {
  std::string comment = TRY(minisign::Verify(data, signature, Key));
  std::string want = "file:" + std::string(file);
  std::string_view rest = comment;
  while (true) {
    auto tab = rest.find('\t');
    if (rest.substr(0, tab) == want) return {};
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return Fail(Errorf("the signature's trusted comment {} doesn't name file:{}", QuoteText(comment), file));
}

Result<Release> Client::Check(const Context& parent, std::string_view channel) const {
  // The channel becomes part of the request path, so just these two names are let through.
  if (channel != "stable" && channel != "beta") return Fail(Errorf("unknown channel {}", QuoteText(channel)));
  // This one deadline spans both requests, 30 seconds unless Deadline is set. Ender cancels the
  // context on every way out.
  auto [ctx, cancel] = WithTimeout(parent, Deadline.count() > 0 ? Deadline : std::chrono::milliseconds(30000));
  struct Ender {
    Cancel c;
    ~Ender() { c(); }
  } ender{cancel};

  std::string ch(channel);
  auto invalid = [&](const Error& cause) {
    return NewProblem(fmt::format("The {} release manifest isn't valid.", ch), cause);
  };
  auto manifest = get(ctx, "/" + ch + "/server.json", kManifestLimit, "the " + ch + " release manifest");
  if (!manifest) {
    const Problem* p = manifest.error().As<Problem>();
    // A 404 here means that the channel is empty; ErrNoRelease as the cause lets callers treat
    // that apart from a failure.
    if (p && p->Status == 404) return Fail(NewProblem(fmt::format("There's no {} release yet.", ch), ErrNoRelease()));
    return Fail(manifest.error());
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*manifest, ec);
  if (ec) return Fail(invalid(Error::New(ec.message())));
  if (!doc.is_object()) return Fail(invalid(Error::New("the manifest isn't a JSON object")));
  const auto& obj = doc.as_object();
  auto versionText = member(obj, "version");
  if (!versionText) return Fail(invalid(Error::New("version: not a string")));
  Version version = TRY([&]() -> Result<Version> {
    auto v = ParseVersion(*versionText);
    if (!v) return Fail(invalid(v.error()));
    return v;
  }());

  // The version has to be read before the manifest is verified, because the signature lies under
  // it. The path uses the parsed version, not the manifest's raw text, and the other fields wait
  // until verify succeeds.
  std::string sig = TRY(get(ctx, "/" + version.String() + "/server.json.minisig", kSignatureLimit,
                            "the release manifest's signature"));
  if (auto st = verify(*manifest, sig, "server.json"); !st)
    return Fail(NewProblem("The release manifest's signature didn't verify.", st.error()));
  // A correct signature doesn't say which channel a manifest belongs to, so a beta under stable is
  // refused here. The beta channel may name a stable version.
  if (ch == "stable" && !version.Stable())
    return Fail(NewProblem(fmt::format("The stable channel names a beta release ({}).", version.String())));

  auto minText = member(obj, "min_upgrade_from");
  if (!minText) return Fail(invalid(Error::New("min_upgrade_from: not a string")));
  auto minVersion = ParseVersion(*minText);
  if (!minVersion) return Fail(invalid(minVersion.error()));

  std::string platform = this->platform();
  // Points into doc, which therefore has to stay alive and unchanged until the Release is filled.
  const boost::json::object* entry = nullptr;
  if (auto it = obj.find("platforms"); it != obj.end() && it->value().is_object())
    if (auto p = it->value().as_object().find(platform); p != it->value().as_object().end() && p->value().is_object())
      entry = &p->value().as_object();
  if (!entry) return Fail(NewProblem(fmt::format("Velmo {} has no build for {}.", version.String(), platform)));

  Release r;
  r.Version = version;
  r.MinUpgradeFrom = *minVersion;
  r.Archive = ArchiveName(version, platform);
  // A missing digest is read as empty text, decodes to 0 bytes and fails the length check. A good
  // one has 64 digits for 32 bytes.
  auto digest = fromHex(member(*entry, "sha256").value_or(""));
  if (!digest || digest->size() != 32)
    return Fail(invalid(digest ? Error::New("sha256: not 32 bytes") : digest.error().Wrap("sha256")));
  std::copy(digest->begin(), digest->end(), r.SHA256.begin());
  auto signature = DecodeBase64(member(*entry, "signature").value_or(""));
  if (!signature) return Fail(invalid(Error::New("signature: not base64")));
  r.Signature = std::move(*signature);
  return r;
}

// Expects a Release from Check and refuses versions that are the same or older, as well as
// installations below MinUpgradeFrom. With a minimum of 1.4.0, 1.2.0 is refused and 1.4.0 itself
// is accepted. Both tests run before any request is made.
Result<std::string> Client::Download(const Context& parent, const Release& r, const Version& installed) const {
  if (Compare(r.Version, installed) <= 0)
    return Fail(NewProblem(
        fmt::format("Velmo {} isn't newer than this one ({}).", r.Version.String(), installed.String())));
  if (Compare(installed, r.MinUpgradeFrom) < 0)
    return Fail(NewProblem(fmt::format("Velmo {} needs {} or newer to update from. Update to an earlier release first.",
                                       r.Version.String(), r.MinUpgradeFrom.String())));
  auto [ctx, cancel] = WithTimeout(parent, Deadline.count() > 0 ? Deadline : std::chrono::milliseconds(600000));
  struct Ender {
    Cancel c;
    ~Ender() { c(); }
  } ender{cancel};
  std::string bytes = TRY(get(ctx, "/" + r.Version.String() + "/" + r.Archive, kArchiveLimit, "the download"));
  std::array<std::uint8_t, 32> sum{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum.data(), &n, EVP_sha256(), nullptr);
  // Comparing the digest first gives a damaged download its own message, apart from a signature
  // that fails.
  if (CRYPTO_memcmp(sum.data(), r.SHA256.data(), sum.size()) != 0)
    return Fail(NewProblem("The download doesn't match its checksum."));
  // Passing the archive's name ties the signature to this version and platform, since both are
  // part of the name. Unpack sees the bytes only after both checks.
  if (auto st = verify(bytes, r.Signature, r.Archive); !st)
    return Fail(NewProblem("The download's signature didn't verify.", st.error()));
  return Unpack(bytes);
}

}  // namespace velmo::update
