#include "certs/cert.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <ctime>

#include <fmt/format.h>

namespace velmo::certs {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), int(s.size())), BIO_free); }

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, std::size_t(n));
}

Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return Time(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

std::string SSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:x}", code);
}

bool Certificate::Use(ssl_st* ssl) const {
  if (chain.empty() || !key) return false;
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); i++) sk_X509_push(extra, chain[i].get());
  int ok = SSL_use_cert_and_key(ssl, chain.front().get(), key.get(), extra, 1);
  sk_X509_free(extra);
  return ok == 1;
}

std::vector<X509Ptr> ParseChain(std::string_view pem) {
  std::vector<X509Ptr> out;
  auto bio = MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* c = d2i_X509(nullptr, &p, len)) out.emplace_back(c, X509_free);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

Result<std::shared_ptr<const Certificate>> LoadPair(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = std::make_shared<Certificate>();
  cert->chain = ParseChain(cert_pem);
  if (cert->chain.empty()) return Fail(Error::New("no certificate in the certificate file"));
  cert->key = TRY(ParseKeyPEM(key_pem));
  if (X509_check_private_key(cert->chain.front().get(), cert->key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("the private key does not match the certificate's public key"));
  }
  return std::shared_ptr<const Certificate>(std::move(cert));
}

bool ValidFor(x509_st* cert, std::string_view host) {
  std::string h(host);
  bool ok;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    ok = X509_check_ip_asc(cert, h.c_str(), 0) == 1;
  } else {
    ok = X509_check_host(cert, h.data(), h.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
  }
  ERR_clear_error();
  return ok;
}

Time NotBefore(x509_st* cert) { return FromASN1(X509_get0_notBefore(cert)); }
Time NotAfter(x509_st* cert) { return FromASN1(X509_get0_notAfter(cert)); }

std::vector<std::string> Names(x509_st* cert) {
  std::vector<std::string> dns, ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)), ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      int len = ASN1_STRING_length(n->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      if ((len == 4 || len == 16) && inet_ntop(len == 4 ? AF_INET : AF_INET6, b, text, sizeof text)) ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

std::string SerialHex(x509_st* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string IssuerCN(x509_st* cert) {
  X509_NAME* n = X509_get_issuer_name(cert);
  int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  std::string out = len > 0 ? std::string(reinterpret_cast<char*>(utf8), std::size_t(len)) : "";
  OPENSSL_free(utf8);
  return out;
}

std::string IssuerText(x509_st* cert) {
  BioPtr b(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(b.get(), X509_get_issuer_name(cert), 0, XN_FLAG_ONELINE);
  return BioText(b.get());
}

Status Check(x509_st* cert, std::string_view host, Time now) {
  if (!cert) return Fail(Error::New("no certificate"));
  if (now < NotBefore(cert))
    return Fail(Errorf("the certificate isn't valid until {} (is this machine's clock right?)", Stamp(NotBefore(cert))));
  if (now < NotAfter(cert)) {
    if (ValidFor(cert, host)) return {};
    return Fail(Errorf("the certificate isn't for {}, the origin's host (it names {})", host, Bracketed(Names(cert))));
  }
  return Fail(Errorf("the certificate expired on {}", Stamp(NotAfter(cert))));
}

std::string Stamp(Time t) {
  std::time_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Dur(Duration d) { return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d)); }

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string KeyPEM(evp_pkey_st* key) {
  BioPtr b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

Result<KeyPtr> ParseKeyPEM(std::string_view pem) {
  auto bio = MemBio(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return Fail(Errorf("no private key: {}", SSLError()));
  return KeyPtr(k, EVP_PKEY_free);
}

std::string CertPEM(x509_st* cert) {
  BioPtr b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), cert);
  return BioText(b.get());
}

std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); i++) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace velmo::certs
