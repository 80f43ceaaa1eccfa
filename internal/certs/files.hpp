// https from a certificate and key the owner keeps in two files: loaded and
// checked at start, re-read at most once a minute during handshakes, and a
// changed pair taken only when it loads and passes the checks.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "certs/cert.hpp"
#include "clock/clock.hpp"

struct ssl_ctx_st;

namespace velmo::certs {

class Files : public std::enable_shared_from_this<Files> {
 public:
  static Result<std::shared_ptr<Files>> Load(std::string cert_file, std::string key_file, std::string host,
                                             std::shared_ptr<const clock::Clock> clock, log::Logger log);
  // The current certificate, whatever name the handshake asked for.
  std::shared_ptr<const Certificate> GetCertificate();
  // TLS 1.2 or later, "h2" then "http/1.1", GetCertificate on every handshake.
  Result<std::shared_ptr<ssl_ctx_st>> TLSConfig();

 private:
  Files(std::string cert_file, std::string key_file, std::string host, std::shared_ptr<const clock::Clock> clock, log::Logger log);
  struct Read {
    std::string cert, key;
    std::array<unsigned char, 32> digest;
  };
  Result<Read> read() const;
  Status load(const Read& r);

  std::string certFile_, keyFile_, host_;
  std::shared_ptr<const clock::Clock> clock_;
  log::Logger log_;
  std::mutex mu_;
  std::shared_ptr<const Certificate> cert_;
  std::array<unsigned char, 32> digest_{};
  std::optional<Time> checked_;
};

}  // namespace velmo::certs
