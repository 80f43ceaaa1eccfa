/*
 * Derives Argon2id password digests, checks passwords against them and applies the rules for new
 * passwords and usernames. Hashing and checking both end in argonKey, which waits for one of a
 * process-wide set of slots, so a burst of sign-ins queues instead of using up memory. Each digest
 * carries its own costs and salt, and CheckPassword reads them back from it. For changes that need
 * the current password, checkCurrent reads the owner and checks before the write, and
 * samePassword, run in a transaction, tells whether the digest has changed since.
 */
#include <argon2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "api/api.hpp"
#include "auth/internal.hpp"
#include "base/encoding.hpp"

namespace velmo::auth {

namespace {

// At most max(2, processors) derivations at once, each 19 MiB.
class hashSlots {
 public:
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 keeps take from
  // waiting forever.
  hashSlots() : free_(std::max(2u, std::thread::hardware_concurrency())) {}
  void take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One slot came free, so one waiter is woken, after the lock is released so that it needn't
    // block on it at once.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
};

hashSlots& slots() {
  static hashSlots s;
  return s;
}

std::string unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Standard base64 without padding; none for padding or any other character.
std::optional<std::string> decodeUnpadded(std::string_view s) {
  // A remainder of 1 is impossible in base64, since one character holds 6 bits, less than a byte.
  if (s.find('=') != std::string_view::npos || s.size() % 4 == 1) return std::nullopt;
  std::string padded(s);
  // The outer modulo adds nothing to a full length: 22 characters (a 16-byte salt) get two signs,
  // 24 get none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return DecodeBase64(padded);
}

// Reads a whole field such as "m=19456" into out. An empty value, trailing characters or a number
// too big for T fail, so "p=256" is refused for the 8-bit lanes.
template <class T>
bool readNumber(std::string_view s, std::string_view name, T& out) {
  if (!s.starts_with(name) || s.size() == name.size()) return false;
  s.remove_prefix(name.size());
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Keeps empty pieces, so the leading '$' of a digest yields an empty first part and a well-formed
// digest has six. For the last piece at - start is huge, and substr cuts it to the end.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<std::string> argonKey(std::string_view password, std::string_view salt, std::uint32_t passes,
                                    std::uint32_t memory, std::uint32_t lanes, std::size_t keyLength) {
  // Allocated before a slot is taken, so a throwing allocation can't lose one. The result code is
  // looked at after give for the same reason.
  std::string key(keyLength, '\0');
  slots().take();
  int rc = argon2id_hash_raw(passes, memory, lanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  slots().give();
  if (rc != ARGON2_OK) return std::nullopt;
  return key;
}

std::string hashPasswordWith(std::string_view password, const ArgonCost& cost) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("auth: the secure random source failed");
  return hashPasswordSalted(password, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt), cost);
}

// Deterministic for a given salt and cost. The costs are written as m, t, p, the order
// CheckPassword expects, though argonKey takes passes first.
std::string hashPasswordSalted(std::string_view password, std::string_view s, const ArgonCost& cost) {
  auto key = argonKey(password, s, cost.passes, cost.memory, cost.lanes, 32);
  if (!key) throw std::runtime_error("auth: argon2id failed");
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, cost.memory, cost.passes, cost.lanes,
                     unpadded(Base64(s)), unpadded(Base64(*key)));
}

std::string HashPassword(std::string_view password) { return hashPasswordWith(password, ArgonCost{}); }

// Derives with the costs and key length found in the digest, so digests made with other costs
// still verify after the defaults change. A malformed digest counts as a mismatch, not an error.
bool CheckPassword(std::string_view digest, std::string_view password) {
  auto parts = split(digest, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return false;
  int version = 0;
  if (!readNumber(parts[2], "v=", version) || version != ARGON2_VERSION_13) return false;
  auto costs = split(parts[3], ',');
  std::uint32_t memory = 0, passes = 0;
  std::uint8_t lanes = 0;
  if (costs.size() != 3 || !readNumber(costs[0], "m=", memory) || !readNumber(costs[1], "t=", passes) ||
      !readNumber(costs[2], "p=", lanes))
    return false;
  if (memory == 0 || passes == 0 || lanes == 0) return false;
  auto salt = decodeUnpadded(parts[4]);
  auto want = decodeUnpadded(parts[5]);
  if (!salt || !want || want->empty()) return false;
  auto got = argonKey(password, *salt, passes, memory, lanes, want->size());
  return got && equal(*got, *want);
}

// Spends the work of a real check and drops the answer. The first call also derives the dummy
// digest, so it takes two derivations.
void burnPassword(std::string_view password) {
  static const std::string dummy = HashPassword("velmo: nothing to compare with");
  (void)CheckPassword(dummy, password);
}

// Lengths count characters, not bytes, and the chain reports at most one problem.
void validatePassword(valid::Errors& errs, std::string_view field, std::string_view password) {
  if (password.find('\0') != std::string_view::npos)
    errs.Add(field, "can't contain a null character");
  else if (RuneCount(password) < 8)
    errs.Add(field, "is too short (minimum is 8 characters)");
  else if (RuneCount(password) > 200)
    errs.Add(field, "is too long (maximum is 200 characters)");
}

void validateUsername(valid::Errors& errs, std::string_view field, std::string_view username) {
  if (username.find('\0') != std::string_view::npos)
    errs.Add(field, "can't contain a null character");
  else if (username.empty())
    errs.Add(field, "can't be blank");
  else if (RuneCount(username) > 50)
    errs.Add(field, "is too long (maximum is 50 characters)");
}

const Error& errPasswordChanged() {
  static const Error& e = *new Error(Error::New("the password changed meanwhile"));
  return e;
}

Error changedError() {
  valid::Errors errs;
  errs.Add("current_password", "is incorrect");
  return errs.Err().error();
}

// A wrong password is not a failed Result: it goes into errs and the owner is still returned, so
// callers must look at errs too. An owner without a password passes unchecked. The byte limit
// comes first, so oversized input costs no derivation, and the derivation runs after the read has
// ended.
Result<Owner> checkCurrent(http::Request& r, db::DB& db, valid::Errors& errs, std::string_view current) {
  std::optional<Owner> o;
  TRY(db.Read(r.ctx, [&](db::Tx& tx) -> Status {
    o = TRY(LoadOwner(tx));
    return {};
  }));
  if (!o) return Fail(api::NotFound());
  if (o->HasPassword()) {
    bool wrong = current.size() > kMaxPasswordBytes || !CheckPassword(o->PasswordDigest, current);
    if (wrong) errs.Add("current_password", "is incorrect");
  }
  return std::move(*o);
}

// Since each new digest gets a fresh salt, even setting the same password again counts as a
// change. A NULL digest is read as an empty string.
Status samePassword(db::Tx& tx, const Owner& o) {
  std::string stored;
  TRY(tx.QueryRow("SELECT coalesce(password_digest, '') FROM owner WHERE id = 1").Scan(stored));
  if (stored != o.PasswordDigest) return Fail(errPasswordChanged());
  return {};
}

}  // namespace velmo::auth
