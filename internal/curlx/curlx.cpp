/*
 * Sets up libcurl handles and supplies the callbacks that can end a transfer early. Both callbacks
 * speak to libcurl through their return value: onProgress stops it when the caller's context is
 * done, WriteCapped when the body outgrows its Capped. Prepare installs only the first, so a
 * client sets the write callback itself.
 */
#include "curlx/curlx.hpp"

#include <strings.h>

#include <algorithm>
#include <mutex>

namespace velmo::curlx {
namespace {

std::once_flag globalOnce;

int onProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

CURL* NewHandle() {
  // Threads racing for their first handle wait here until the global set-up is done.
  std::call_once(globalOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

bool Headers::Add(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) return false;
  list_ = curl_slist_append(list_, std::string(line).c_str());
  return true;
}

void Prepare(CURL* c, const Context& ctx, const Options& o) {
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no timeout at all, so zero and negative values become 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<std::int64_t>(o.timeout.count(), 1)));
  if (o.connect.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect.count()));
  // libcurl copies this string, so a temporary will do. The header list below isn't copied and
  // must live until the transfer ends.
  if (!o.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(o.userAgent).c_str());
  if (o.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, o.headers->get());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  // libcurl doesn't call the progress callback unless this is switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

bool Capped::Take(std::string_view piece) {
  if (over) return false;
  if (text.size() + piece.size() > limit) {
    // With limit 4 and "abc" held, "defgh" is cut to 4 + 1 - 3 = 2 bytes, leaving "abcde".
    text.append(piece.substr(0, limit + 1 - text.size()));
    over = true;
    return false;
  }
  text.append(piece);
  return true;
}

std::size_t WriteCapped(char* data, std::size_t size, std::size_t n, void* capped) {
  return static_cast<Capped*>(capped)->Take({data, size * n}) ? size * n : CURL_WRITEFUNC_ERROR;
}

std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  // The size check comes first to keep the index in range.
  if (line.size() <= name.size() || line[name.size()] != ':' || strncasecmp(line.data(), name.data(), name.size()) != 0)
    return std::nullopt;
  // The result is a view into line and lives no longer than its text.
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace velmo::curlx
