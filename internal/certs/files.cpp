/*
 * Serves TLS from a certificate and key on disk and picks up replaced files without a restart.
 * Load fails unless the first pair is good; after that, handshakes enter through the callback that
 * TLSConfig installs and reach GetCertificate, which from time to time runs read and, when the
 * digest differs, load. The held certificate, its digest and the time of the last check are
 * changed under mu_, except in Load, where nobody else has the object yet.
 */
#include "certs/files.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/files.hpp"
#include "http/server.hpp"

namespace velmo::certs {

Files::Files(std::string cert_file, std::string key_file, std::string host, std::shared_ptr<const clock::Clock> clock, log::Logger log)
    : certFile_(std::move(cert_file)), keyFile_(std::move(key_file)), host_(std::move(host)), clock_(std::move(clock)), log_(std::move(log)) {}

Result<std::shared_ptr<Files>> Files::Load(std::string cert_file, std::string key_file, std::string host,
                                           std::shared_ptr<const clock::Clock> clock, log::Logger log) {
  if (!clock) clock = std::make_shared<clock::System>();
  std::shared_ptr<Files> f(new Files(std::move(cert_file), std::move(key_file), std::move(host), std::move(clock), std::move(log)));
  Read r = TRY(f->read());
  TRY(f->load(r));
  return f;
}

Result<Files::Read> Files::read() const {
  Read r;
  auto cert = ReadFile(certFile_);
  if (!cert) return Fail(Errorf("--tls-cert: {}", cert.error()));
  auto key = ReadFile(keyFile_);
  if (!key) return Fail(Errorf("--tls-key: {}", key.error()));
  r.cert = std::move(*cert);
  r.key = std::move(*key);
  // The pair's digest: the certificate, a zero byte, the key.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The byte between the two keeps the boundary in the digest: without it, "ab" with "c" and "a"
  // with "bc" would hash alike.
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(sha.get(), r.cert.data(), r.cert.size()) != 1 || EVP_DigestUpdate(sha.get(), "", 1) != 1 ||
      EVP_DigestUpdate(sha.get(), r.key.data(), r.key.size()) != 1 ||
      EVP_DigestFinal_ex(sha.get(), r.digest.data(), nullptr) != 1)
    return Fail("the certificate files' digest couldn't be made");
  return r;
}

Status Files::load(const Read& r) {
  auto pair = LoadPair(r.cert, r.key);
  if (!pair) return Fail(Errorf("{} and {} aren't a certificate and its key: {}", certFile_, keyFile_, pair.error()));
  if (auto st = Check((*pair)->Leaf(), host_, clock_->Now()); !st) return Fail(Errorf("{}: {}", certFile_, st.error()));
  // Reached only after both checks, so a failed load keeps the old certificate and the old digest.
  // A bad pair therefore still differs and is tried again at the next re-read.
  cert_ = *pair;
  digest_ = r.digest;
  Time end = NotAfter(cert_->Leaf());
  if (end - clock_->Now() >= std::chrono::hours(24 * 14))
    log_.Info("tls: loaded the certificate", {{"file", certFile_}, {"host", host_}, {"expires", Stamp(end)}});
  else
    log_.Warn("tls: the certificate expires soon: renew it (Velmo re-reads the files within a minute)",
              {{"file", certFile_}, {"host", host_}, {"expires", Stamp(end)}});
  return {};
}

std::shared_ptr<const Certificate> Files::GetCertificate() {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  if (checked_ && now - *checked_ < std::chrono::seconds(60)) return cert_;
  // Set before reading, so files that fail to load also wait their 60 seconds instead of being
  // read on every handshake.
  checked_ = now;
  auto r = read();
  Status st = r ? Status{} : Status(Fail(r.error()));
  if (r && r->digest != digest_) st = load(*r);
  if (!st) log_.Warn("tls: the certificate files changed but don't load: serving the old certificate", {{"err", st.error()}});
  return cert_;
}

Result<std::shared_ptr<ssl_ctx_st>> Files::TLSConfig() {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Fail(Errorf("tls: {}", SSLError()));
  auto self = shared_from_this();
  // The callback below gets a bare `this`; the deleter's copy of `self` keeps the object alive as
  // long as the returned pointer.
  std::shared_ptr<SSL_CTX> ctx(raw, [self](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(
      raw, [](SSL* ssl, void* arg) -> int { return static_cast<Files*>(arg)->GetCertificate()->Use(ssl) ? 1 : 0; }, this);
  http::SelectProtocols(raw);
  return ctx;
}

}  // namespace velmo::certs
