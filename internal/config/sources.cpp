/*
 * Reads settings through an Env lookup passed in by the caller, taking an empty value as not set,
 * and returns the checked value or an error naming the variable. Nothing is opened or contacted
 * here; the checks look at the text alone.
 */
#include "config/sources.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/url.hpp"
#include "config/netip.hpp"

namespace velmo::config {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool onThisMachine(std::string_view url) {
  auto u = ParseUri(url);
  if (!u) return false;
  std::string host = lower(std::string_view(u->encoded_host_address()));
  auto ip = ParseAddr(host);
  // No name is resolved: apart from "localhost", the host must be a literal loopback address.
  return host == "localhost" || (ip && ip->IsLoopback());
}

}  // namespace

Result<PhotoHost> ReadPhotoHost(const Env& env) {
  PhotoHost p;
  if (std::string v = env("VELMO_UNSPLASH_IMAGES"); !v.empty()) {
    auto u = ParseUri(v);
    if (!u || lower(std::string_view(u->scheme())) != "https" || u->encoded_host().empty() || u->has_userinfo() ||
        u->has_query() || u->has_fragment() || !(u->encoded_path().empty() || u->encoded_path() == "/"))
      return Fail(fmt::format("VELMO_UNSPLASH_IMAGES must look like https://host[:port], got {:?}", v));
    p.Host = lower(std::string_view(u->encoded_host_and_port()));
  }
  p.CAFile = env("VELMO_UNSPLASH_IMAGES_CA");
  if (!p.CAFile.empty() && !p.CAFile.starts_with('/'))
    return Fail(fmt::format("VELMO_UNSPLASH_IMAGES_CA must be a full path, got {:?}", p.CAFile));
  return p;
}

Result<std::string> ReadUpdateKey(const Env& env, std::string& updateURL) {
  std::string key = env("VELMO_UPDATE_KEY");
  if (key.empty()) return key;
  if (!key.starts_with('/')) return Fail(fmt::format("VELMO_UPDATE_KEY must be a full path, got {:?}", key));
  // Fills in the caller's variable, but only when a key is set; without one updateURL stays
  // untouched.
  if (updateURL.empty()) updateURL = std::string(kDryRunUpdateURL);
  if (!onThisMachine(updateURL))
    return Fail(fmt::format("VELMO_UPDATE_KEY is for dry runs: releases then come only from this machine, not {:?}",
                            updateURL));
  return key;
}

}  // namespace velmo::config
