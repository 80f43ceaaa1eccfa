// Certificates as the TLS handshakes use them: a chain with its private key
// and parsed leaf, the check of a certificate against the origin's host and
// the clock, ECDSA P-256 keys in SEC 1 form, and the texts the certificate
// sources log times and durations in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

struct x509_st;
struct evp_pkey_st;
struct ssl_st;

namespace velmo::certs {

using X509Ptr = std::shared_ptr<x509_st>;
using KeyPtr = std::shared_ptr<evp_pkey_st>;

// A certificate ready to serve: never changed once made.
struct Certificate {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key;
  x509_st* Leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
  // Puts the chain and key on a handshake in progress.
  bool Use(ssl_st* ssl) const;
};

// The "CERTIFICATE" blocks of PEM text that parse, in order.
std::vector<X509Ptr> ParseChain(std::string_view pem);
// A PEM chain and its matching PEM private key (the key must fit the first
// certificate). Errors carry OpenSSL's reason.
Result<std::shared_ptr<const Certificate>> LoadPair(std::string_view cert_pem, std::string_view key_pem);

// Nothing when `cert` may be served for `host` at `now`; otherwise why not.
Status Check(x509_st* cert, std::string_view host, Time now);
// Whether the certificate names the host (wildcards only as the whole
// leftmost label; IP hosts against the IP entries).
bool ValidFor(x509_st* cert, std::string_view host);
Time NotBefore(x509_st* cert);
Time NotAfter(x509_st* cert);
// The DNS names in certificate order, then the IP addresses.
std::vector<std::string> Names(x509_st* cert);
std::string SerialHex(x509_st* cert);
std::string IssuerCN(x509_st* cert);
std::string IssuerText(x509_st* cert);

// "2027-03-01T09:30:00Z": UTC, whole seconds.
std::string Stamp(Time t);
// An elapsed time to the nearest millisecond: "412ms", "1.038s".
std::string Dur(Duration d);

// ECDSA P-256 keys.
KeyPtr NewKey();
// SEC 1 ("EC PRIVATE KEY") PEM.
std::string KeyPEM(evp_pkey_st* key);
Result<KeyPtr> ParseKeyPEM(std::string_view pem);
std::string CertPEM(x509_st* cert);

// "[a b c]": the bracketed list the messages write.
std::string Bracketed(const std::vector<std::string>& items);

// OpenSSL's last error as text (and the queue cleared).
std::string SSLError();

}  // namespace velmo::certs
