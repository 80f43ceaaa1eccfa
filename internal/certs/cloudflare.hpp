// Cloudflare's DNS API (version 4), as much as the DNS-01 challenge needs:
// find the zone that holds a host, add a TXT record (adopting an identical
// one), delete a record. Every call is logged without the token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "certs/transport.hpp"

namespace velmo::certs {

inline constexpr std::string_view kCloudflareAPI = "https://api.cloudflare.com/client/v4";

struct Zone {
  std::string id, name;
  std::vector<std::string> name_servers;
};

// A call Cloudflare answered without success.
struct CloudflareError {
  int status = 0;
  std::vector<long long> codes;
  std::vector<std::string> messages;  // "message (code)"
};

struct AddedTXT {
  std::string id;
  bool adopted = false;
};

struct Cloudflare {
  std::string Token;
  std::string API;                  // "" for kCloudflareAPI
  std::shared_ptr<Transport> HTTP;  // none: libcurl
  std::optional<log::Logger> Log;   // none: the process's logger

  Result<Zone> FindZone(const Context& ctx, std::string_view host) const;
  Result<AddedTXT> AddTXT(const Context& ctx, const Zone& zone, std::string_view name, std::string_view value) const;
  Status Delete(const Context& ctx, const Zone& zone, std::string_view record_id) const;

  // The request routine: the answer's "result" as JSON text when it succeeded.
  Result<std::string> Do(const Context& ctx, std::string_view method, const std::string& path,
                         std::optional<std::string> body) const;
};

}  // namespace velmo::certs
