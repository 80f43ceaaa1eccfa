/*
 * Keeps the remote state and the paired devices in the database, each call working in a
 * transaction its caller owns. newIdentity fills the single remote_state row with a fresh route,
 * sealed key and certificate, and loadState unseals and parses them again through certificate.
 * addDevice compares its route with the stored one, so an identity has to exist before a device
 * can pair. newIdentity and addDevice both drop devices through removeDevices, so the token of a
 * dropped device is revoked in the same transaction.
 */
#include "remote/state.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "base/encoding.hpp"
#include "remote/pairing.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

#include "api/models/remote.gen.hpp"
#include "auth/auth.hpp"

namespace velmo::remote {

namespace {

std::string randomBytes(std::size_t n) {
  std::string b(n, '\0');
  // RAND_bytes returns 1 only on success; throwing keeps the zero-filled buffer from being used as
  // if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

// The free function is a template argument, so the deleter holds no state and needs no constructor
// argument.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it goes back through
  // OPENSSL_free. A failure gives an empty string, which newIdentity notices when it reads the
  // certificate back.
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), std::size_t(n));
  OPENSSL_free(out);
  return der;
}

// The same date 30 calendar years on (29 February becomes 1 March).
std::time_t thirtyYearsAfter(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += 30;
  // timegm reads the fields as UTC, matching gmtime_r, and normalises a day that does not exist:
  // 29 February 2028 turns into 29 February 2058, which becomes 1 March 2058.
  return timegm(&tm);
}

void addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Subject and issuer are the same certificate because it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  // X509_add_ext stores a copy, so ext still frees its own; -1 appends at the end.
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) throw std::runtime_error("adding a certificate extension failed");
}

// A P-256 key in a self-signed certificate for "Velmo Remote", valid from an
// hour before `now` for 30 years, for server authentication only. A failure
// of the cipher library is a crash.
Identity makeIdentity(Time now) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> x(X509_new(), X509_free);
  if (!key || !x) throw std::runtime_error("making the remote identity failed");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  BNPtr serial(BN_new());
  // The top bits may be zero, so the serial has at most 120 bits and sometimes fewer.
  BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmo Remote"), -1, -1,
                             0);
  // name points into x and is not freed here. Using it as issuer too makes the certificate
  // self-issued.
  X509_set_issuer_name(x.get(), name);
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  // The hour's margin lets a peer whose clock runs up to an hour slow accept a new certificate.
  ASN1_TIME_set(X509_getm_notBefore(x.get()), t - 3600);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), thirtyYearsAfter(t));
  X509_set_pubkey(x.get(), key.get());
  addExtension(x.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(x.get(), NID_ext_key_usage, "serverAuth");
  // Signing comes after every field and extension is set, since the signature covers them all; the
  // DER is taken only after that.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("signing the remote identity failed");
  return Identity{derOf(x.get()), key, x};
}

std::string pkcs8Of(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key, &out);  // PKCS #8 for EC keys
  if (n <= 0) throw std::runtime_error("writing the remote key failed");
  std::string der(reinterpret_cast<char*>(out), std::size_t(n));
  // The buffer holds the private key, so it is wiped before it is freed; freeing alone would leave
  // the bytes in memory.
  OPENSSL_cleanse(out, std::size_t(n));
  OPENSSL_free(out);
  return der;
}

// scanDevice reads these columns by position, so the two must change together.
constexpr std::string_view kDeviceColumns = "id, name, key_fingerprint, api_token_id, last_seen_at, created_at";

Result<Device> scanDevice(const db::Rows& rows) {
  Device d;
  TRY(rows.Scan(d.ID, d.Name, d.Fingerprint, d.TokenID, d.LastSeenAt, d.CreatedAt));
  return d;
}

// `where` goes into the SQL text as a column name and must be a fixed string from the code; only
// arg is bound as a value. At most one row is read, so the column should identify a device.
Result<std::optional<Device>> oneDevice(db::Tx& tx, std::string_view where, const db::Arg& arg) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM remote_devices WHERE {} = ?", kDeviceColumns, where), arg));
  if (!TRY(rows.Next())) return std::optional<Device>();
  return std::optional<Device>(TRY(scanDevice(rows)));
}

}  // namespace

// The values are matched by position to the fields of the generated struct, so their order here
// has to follow its order.
api::RemoteDevice Device::JSON() const { return api::RemoteDevice{CreatedAt, ID, LastSeenAt, Name}; }

Result<State> loadState(db::Tx& tx, const secret::Sealer& sealer) {
  std::int64_t enabled = 0;
  std::optional<std::string> route, key, cert;
  std::optional<Time> capped;
  auto st = tx.QueryRow("SELECT enabled, route, private_key, certificate, capped_until FROM remote_state WHERE id = 1")
                .Scan(enabled, route, key, cert, capped);
  if (!st) {
    // Before the first write there is no row, which reads as the defaults: off, no route, no
    // identity, no cap.
    if (st.error().Is(db::ErrNoRows())) return State{};
    return Fail(st.error());
  }
  State s{enabled == 1, route.value_or(""), std::nullopt, capped};
  // A key that does not unseal, or texts that do not parse, leave Cert empty without an error, so
  // the switch and route still load.
  if (key && cert)
    if (auto plain = sealer.Open(*key, kSealLabel)) s.Cert = certificate(*plain, *cert);
  return s;
}

std::optional<Identity> certificate(std::string_view privateKey, std::string_view cert) {
  auto keyDER = DecodeBase64(privateKey);
  auto certDER = DecodeBase64(cert);
  if (!keyDER || !certDER) return std::nullopt;
  // The d2i functions move the pointer they are given, so they get p and q rather than the
  // buffers' own pointers.
  const auto* p = reinterpret_cast<const unsigned char*>(keyDER->data());
  std::shared_ptr<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &p, long(keyDER->size())), EVP_PKEY_free);
  // The decoded key is wiped before the check below, so it is cleared whether or not parsing
  // worked.
  OPENSSL_cleanse(keyDER->data(), keyDER->size());
  const auto* q = reinterpret_cast<const unsigned char*>(certDER->data());
  std::shared_ptr<X509> x(d2i_X509(nullptr, &q, long(certDER->size())), X509_free);
  if (!key || !x) return std::nullopt;
  return Identity{std::move(*certDER), key, x};
}

Status saveEnabled(db::Tx& tx, bool enabled) {
  // An upsert, because the switch may be set before any identity exists; on an existing row the
  // route, key, certificate and cap stay as they are.
  TRY(tx.Exec("INSERT INTO remote_state (id, enabled, updated_at) VALUES (1, ?, ?) "
              "ON CONFLICT (id) DO UPDATE SET enabled = excluded.enabled, updated_at = excluded.updated_at",
              enabled, tx.Now()));
  return {};
}

Status saveCapped(db::Tx& tx, std::optional<Time> until) {
  // A plain update: with no row yet, nothing is stored and the call still succeeds. An empty
  // `until` clears the cap.
  TRY(tx.Exec("UPDATE remote_state SET capped_until = ?, updated_at = ? WHERE id = 1", until, tx.Now()));
  return {};
}

Result<NewIdentity> newIdentity(db::Tx& tx, const secret::Sealer& sealer) {
  // Devices paired under the old route go first, in the same transaction that replaces it.
  TRY(removeDevices(tx, "SELECT id, api_token_id FROM remote_devices"));
  // 16 random bytes are 128 bits, which make 22 characters of unpadded base64url.
  std::string route = Base64URL(randomBytes(16));
  Identity id = makeIdentity(tx.Now());
  std::string pkcs8 = pkcs8Of(id.key.get());
  std::string plain = Base64(pkcs8);
  OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
  // What gets sealed is the base64 text, not the DER, because certificate decodes base64 after
  // loadState opens the seal.
  std::string sealed = sealer.Seal(plain, kSealLabel);
  OPENSSL_cleanse(plain.data(), plain.size());
  std::string cert = Base64(id.der);
  TRY(tx.Exec("INSERT INTO remote_state (id, route, private_key, certificate, capped_until, updated_at) "
              "VALUES (1, ?, ?, ?, NULL, ?) ON CONFLICT (id) DO UPDATE SET route = excluded.route, "
              "private_key = excluded.private_key, certificate = excluded.certificate, capped_until = NULL, "
              "updated_at = excluded.updated_at",
              route, sealed, cert, tx.Now()));
  // What is handed back is what the next load reads.
  auto stored = certificate(Base64(pkcs8Of(id.key.get())), cert);
  if (!stored) return Fail("remote: the new identity does not read back");
  return NewIdentity{std::move(route), std::move(*stored)};
}

Result<std::vector<Device>> listDevices(db::Tx& tx) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM remote_devices ORDER BY created_at, id", kDeviceColumns)));
  std::vector<Device> out;
  while (TRY(rows.Next())) out.push_back(TRY(scanDevice(rows)));
  return out;
}

Result<Device> deviceByID(db::Tx& tx, std::int64_t id) {
  auto d = TRY(oneDevice(tx, "id", id));
  if (!d) return Fail(api::NotFound());
  return std::move(*d);
}

Result<std::optional<Device>> deviceByKey(db::Tx& tx, std::string_view fingerprint) {
  return oneDevice(tx, "key_fingerprint", fingerprint);
}

// Err() holds an error here because one has just been added, so taking error() is valid.
velmo::Error tooMany() {
  valid::Errors errs;
  errs.Add("base", "You can pair up to 10 devices. Revoke one to pair another");
  return errs.Err().error();
}

// Runs in a fixed order: check the route, drop an entry with the same key, count, then create the
// token and the row. Dropping before counting lets one of ten devices pair again, as the count is
// then 9; a new key finds 10 and is refused before any token is made.
Result<Added> addDevice(db::Tx& tx, std::string_view route, std::string_view name, std::string_view fingerprint) {
  std::string stored;
  // coalesce turns a route cleared to NULL into empty text, and a missing row leaves `stored`
  // empty, so both fail the comparison with a real route.
  if (auto st = tx.QueryRow("SELECT coalesce(route, '') FROM remote_state WHERE id = 1").Scan(stored); !st) {
    if (!st.error().Is(db::ErrNoRows())) return Fail(Errorf("remote: the route changed while pairing: {}", st.error()));
  }
  if (stored != route) return Fail("remote: the route changed while pairing");
  TRY(removeDevices(tx, "SELECT id, api_token_id FROM remote_devices WHERE key_fingerprint = ?",
                    std::array<db::Arg, 1>{db::Arg(fingerprint)}));
  std::int64_t count = 0;
  TRY(tx.QueryRow("SELECT count(*) FROM remote_devices").Scan(count));
  if (count >= kDeviceLimit) return Fail(tooMany());
  auto token = TRY(auth::CreateRemoteToken(tx, name));
  std::string pass = NewRelayPass();
  auto res = TRY(tx.Exec(
      "INSERT INTO remote_devices (name, key_fingerprint, api_token_id, pass_hash, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      name, fingerprint, token.ID, PassHash(pass), tx.Now(), tx.Now()));
  Device d = TRY(deviceByID(tx, res.lastInsertId));
  return Added{std::move(d), std::move(token.Plain), std::move(pass)};
}

Result<std::vector<std::string>> passHashes(db::Tx& tx) {
  auto rows = TRY(tx.Query("SELECT pass_hash FROM remote_devices WHERE pass_hash IS NOT NULL ORDER BY id"));
  std::vector<std::string> out;
  while (TRY(rows.Next())) {
    std::string h;
    TRY(rows.Scan(h));
    out.push_back(std::move(h));
  }
  return out;
}

Result<Device> renameDevice(db::Tx& tx, std::int64_t id, std::string_view name) {
  // Squeezing comes before the checks, so blanks alone count as empty and surplus white space does
  // not use up the 50 characters.
  std::string squished = text::Squish(name);
  valid::Errors errs;
  if (squished.empty())
    errs.Add("name", "can't be blank");
  else if (RuneCount(squished) > kNameMax)
    errs.Add("name", "is too long (maximum is 50 characters)");
  // The name is checked before the lookup, so a bad name for an unknown device reports the name,
  // not a 404.
  TRY(errs.Err());
  Device d = TRY(deviceByID(tx, id));
  TRY(tx.Exec("UPDATE remote_devices SET name = ?, updated_at = ? WHERE id = ?", squished, tx.Now(), id));
  // The API token carries the device's name as well, so both are renamed in one transaction.
  TRY(auth::RenameRemoteToken(tx, d.TokenID, squished));
  return deviceByID(tx, id);
}

Status removeDevices(db::Tx& tx, std::string_view query, std::span<const db::Arg> args) {
  // The pairs are collected first and the inner block closes the query, so no row is deleted from
  // a table still being read.
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  {
    auto rows = TRY(tx.QueryArgs(query, args));
    while (TRY(rows.Next())) {
      std::int64_t device = 0, token = 0;
      TRY(rows.Scan(device, token));
      pairs.emplace_back(device, token);
    }
  }
  for (auto [device, token] : pairs) {
    TRY(auth::RevokeRemoteToken(tx, token));
    TRY(tx.Exec("DELETE FROM remote_devices WHERE id = ?", device));
  }
  return {};
}

Status seen(db::Tx& tx, std::int64_t id) {
  Time now = tx.Now();
  // The condition sits in the update itself. With 12:00:00 stored, a sighting at 12:00:30 compares
  // against 11:59:30 and changes nothing; one at 12:01:01 compares against 12:00:01 and is
  // written.
  TRY(tx.Exec("UPDATE remote_devices SET last_seen_at = ? WHERE id = ? AND (last_seen_at IS NULL OR last_seen_at < ?)",
              now, id, now - std::chrono::minutes(1)));
  return {};
}

std::string cleanName(std::string_view name) {
  std::string s(name);
  // Controls become blanks rather than vanish, so words parted by a tab stay apart. The unsigned
  // cast keeps UTF-8 bytes from 0x80 up from looking like values below 0x20.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  s = text::Squish(s);
  // The cut can end on a blank, so the name is squeezed again: 49 letters, a blank and more text
  // end up as 49 letters.
  if (RuneCount(s) > kNameMax) s = text::Squish(FirstRunes(s, kNameMax));
  if (s.empty()) return "Device";
  return s;
}

}  // namespace velmo::remote
