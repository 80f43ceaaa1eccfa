// Certificates made on the spot for the tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "certs/cert.hpp"

namespace velmo::certs::testing {

// A self-signed certificate for the names ("DNS:a.test", "IP:127.0.0.1")
// valid from `from` until `until`.
inline std::shared_ptr<const Certificate> MakeCert(const std::vector<std::string>& sans, Time from, Time until,
                                                   const std::string& issuer = "Test CA", long serial = 0x1234abcd) {
  KeyPtr key = NewKey();
  X509* c = X509_new();
  // X.509 versions count from zero, so 2 means v3, the version that allows the extension added
  // below.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // floor drops the part of a second, also for times before 1970.
  auto secs = [](Time t) { return std::time_t(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()); };
  ASN1_TIME_set(X509_getm_notBefore(c), secs(from));
  ASN1_TIME_set(X509_getm_notAfter(c), secs(until));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(issuer.c_str()), -1, -1, 0);
  // One name is subject and issuer, and the certificate's own key signs it.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, key.get());
  std::string list;
  for (auto& s : sans) list += (list.empty() ? "" : ",") + s;
  if (!list.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, list.c_str());
    // X509_add_ext stores a copy, so e must still be freed here.
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last, since the signature covers the fields set above.
  X509_sign(c, key.get(), EVP_sha256());
  auto out = std::make_shared<Certificate>();
  // The chain entry now owns c.
  out->chain.emplace_back(c, X509_free);
  out->key = key;
  return out;
}

}  // namespace velmo::certs::testing
