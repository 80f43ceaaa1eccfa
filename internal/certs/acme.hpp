// An ACME (RFC 8555) client: account, order, authorizations, challenges
// (DNS-01 values, TLS-ALPN-01 certificates), finalising with a certificate
// request, and the problem documents of refused requests as errors. Every
// request is signed with the account's ECDSA P-256 key (ES256); a "badNonce"
// refusal is retried with the fresh nonce it carries.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "certs/cert.hpp"
#include "certs/transport.hpp"

namespace velmo::certs {

// A problem document (RFC 8555 section 6.7).
struct Problem {
  struct Sub {
    std::string type, detail, identifier;  // identifier: its value, "" when none
  };
  std::string type, detail;
  std::vector<Sub> subproblems;
  // "type: detail; id: type: detail; ...".
  std::string String() const;
};
// Reads a problem document (member names matched without regard to case);
// nothing when the bytes are not a JSON object.
std::optional<Problem> ParseProblem(std::string_view body);

// The detail of a refused request: its HTTP status and problem document.
struct ProblemError {
  int status = 0;
  Problem problem;
};
// An authorization that failed, with the errors of its challenges.
struct AuthorizationError {
  std::string url, identifier;
  std::vector<Error> errors;
};
// An order that became invalid, with its problem when it has one.
struct OrderError {
  std::string url;
  std::optional<Problem> problem;
};
Error NewProblemError(int status, Problem p);
Error NewAuthorizationError(AuthorizationError a);
Error NewOrderError(OrderError o);

// The CA's problem in one line ("" when the error carries none).
std::string acmeProblem(const Error& err);
// What the owner can do about it ("" when there is no hint).
std::string acmeHint(const Error& err);
// The failure attributes: "err", then "problem" and "fix" when they apply.
std::vector<log::Attr> failure(const Error& err);

// The issuer domain name Let's Encrypt publishes for CAA records.
inline constexpr std::string_view kLetsEncryptCAA = "letsencrypt.org";

struct Challenge {
  std::string type, url, status, token;
  std::optional<Error> error;
};
struct Authorization {
  std::string url, identifier, status;
  std::vector<Challenge> challenges;
};
// An authorization in a state it never leaves fails as the error of its
// challenges; any other state gives none.
std::optional<Error> Terminal(const Authorization& a);
struct Order {
  std::string url, status, finalize, certificate;
  std::vector<std::string> authorizations;
  std::optional<Problem> error;
};
struct Account {
  std::string url;
  bool existed = false;  // the CA already knew this key
};

class Client {
 public:
  Client(std::string directory, std::shared_ptr<Transport> http, std::string user_agent, KeyPtr key);

  // newAccount with the terms of service agreed; existed is set when the
  // CA answered with the account this key already has.
  Result<Account> Register(const Context& ctx, const std::vector<std::string>& contact);
  Result<Order> NewOrder(const Context& ctx, std::string_view host);
  Result<Authorization> GetAuthorization(const Context& ctx, std::string_view url);
  Result<Challenge> Accept(const Context& ctx, std::string_view challenge_url);
  // Polls until the order is "ready" (or already "valid").
  Result<Order> WaitOrder(const Context& ctx, std::string_view order_url);
  // Finalises with a DER certificate request and returns the chain's PEM.
  Result<std::string> Finalize(const Context& ctx, const Order& order, std::string_view csr_der);

  // The key authorization "token.thumbprint".
  std::string KeyAuthorization(std::string_view token) const;
  // The TXT value of a DNS-01 challenge.
  std::string DNS01Value(std::string_view token) const;
  // The self-signed certificate a TLS-ALPN-01 challenge handshake presents.
  Result<std::shared_ptr<const Certificate>> TLSALPN01Cert(std::string_view token, std::string_view host) const;

  // How long the polls wait between reads (the tests shorten it).
  void SetPollInterval(std::chrono::milliseconds d) { poll_ = d; }

 private:
  struct Dir {
    std::string newNonce, newAccount, newOrder;
  };
  Result<Dir> directory(const Context& ctx);
  Result<std::string> nonce(const Context& ctx);
  // A signed POST; payload nullopt is POST-as-GET. Refusals are errors.
  Result<HTTPResponse> post(const Context& ctx, const std::string& url, std::optional<std::string> payload,
                            bool jwk = false, std::string accept = {});
  Result<Order> getOrder(const Context& ctx, std::string_view url);
  std::string jwkJSON() const;

  std::string dirURL_;
  std::shared_ptr<Transport> http_;
  std::string ua_;
  KeyPtr key_;
  std::chrono::milliseconds poll_{1000};
  std::mutex mu_;
  std::optional<Dir> dir_;
  std::vector<std::string> nonces_;
  std::string kid_;
};

// A DER certificate request for one DNS name, signed with `key`.
Result<std::string> CSR(evp_pkey_st* key, std::string_view host);
std::string Base64URL(std::string_view bytes);

}  // namespace velmo::certs
