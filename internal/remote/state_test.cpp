/*
 * Checks the stored remote state through the real functions and then looks at the tables with
 * plain SQL, so that what a call returns and what it leaves behind are both covered. Most cases
 * first make an identity and pair devices under its route, since addDevice refuses any other
 * route. Calls expected to fail go through write, whose status the test inspects. The clock is
 * moved by hand, which makes certificate dates and sightings exact.
 */
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "api/errors.hpp"
#include "base/encoding.hpp"
#include "remote/fixture_test.hpp"
#include "remote/pairing.hpp"
#include "valid/valid.hpp"

namespace velmo::remote {
namespace {

using testing::RemoteTest;
using StateTest = RemoteTest;

// With no row in remote_state, loading succeeds and gives the defaults instead of an error.
TEST_F(StateTest, EmptyTableReadsAsOff) {
  State st;
  hook([&](db::Tx& tx) -> velmo::Status {
    st = TRY(loadState(tx, *sealer_));
    return {};
  });
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.Route, "");
  EXPECT_FALSE(st.Cert);
  EXPECT_FALSE(st.CappedUntil);
}

// Two devices and a cap are set up first, so the second identity has something to clear; the
// switch has to come through unchanged.
TEST_F(StateTest, NewIdentityDropsDevicesAndCapKeepsSwitch) {
  std::string first = identity();
  add(first, "Phone", key(1));
  add(first, "Tablet", key(2));
  hook([&](db::Tx& tx) { return saveCapped(tx, db::Time(api::testing::kStart + 1000)); });

  std::string second = identity(true);
  EXPECT_NE(first, second);
  // 16 random bytes in unpadded base64url.
  EXPECT_EQ(second.size(), 22u);
  EXPECT_EQ(count("SELECT count(*) FROM remote_devices"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE kind = 'remote' AND revoked_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM remote_state WHERE capped_until IS NULL AND enabled = 1"), 1);

  // The key is stored sealed; what loads is the stored certificate.
  auto sealed = one<std::string>("SELECT private_key FROM remote_state");
  EXPECT_TRUE(sealer_->Open(sealed, "remote key"));
  // The sealed text passed straight in must not read as a key, which shows that the column does
  // not hold the plain base64.
  EXPECT_FALSE(certificate(sealed, one<std::string>("SELECT certificate FROM remote_state")));
  State st;
  hook([&](db::Tx& tx) -> velmo::Status {
    st = TRY(loadState(tx, *sealer_));
    return {};
  });
  ASSERT_TRUE(st.Cert);
  // Identity keeps the decoded bytes themselves, so encoding them again gives exactly the stored
  // text.
  EXPECT_EQ(Base64(st.Cert->der), one<std::string>("SELECT certificate FROM remote_state"));
  EXPECT_EQ(st.Route, second);
}

TEST_F(StateTest, IdentityCertificateHasOnlyWhatIsAskedFor) {
  identity();
  State st;
  hook([&](db::Tx& tx) -> velmo::Status {
    st = TRY(loadState(tx, *sealer_));
    return {};
  });
  ASSERT_TRUE(st.Cert);
  X509* x = st.Cert->cert.get();
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Velmo Remote");
  // Equal names and a signature that verifies with the certificate's own key together show that it
  // is self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 256);

  // 2027-03-10 11:00:00 to 2057-03-10 12:00:00.
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* until = ASN1_TIME_new();
  ASN1_TIME_set_string(from, "20270310110000Z");
  ASN1_TIME_set_string(until, "20570310120000Z");
  // The start is one hour before the test clock's noon, while the end is counted from noon itself,
  // hence the different hours.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), from), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), until), 0);
  ASN1_TIME_free(from);
  ASN1_TIME_free(until);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  // At most, not exactly, 120: leading zero bits are allowed in the serial and BN_num_bits does
  // not count them.
  EXPECT_LE(BN_num_bits(serial), 120);
  BN_free(serial);

  EXPECT_EQ(X509_get_ext_count(x), 2);
  // OpenSSL returns all bits set when the extension is absent, so equality proves both that it is
  // there and that it allows nothing else.
  EXPECT_EQ(X509_get_key_usage(x), std::uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), std::uint32_t(XKU_SSL_SERVER));
  // -1 means not found: the certificate names no host.
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
}

// Damage to the stored key costs only the identity; the rest of the state must still load.
TEST_F(StateTest, UnreadableIdentityIsNoError) {
  identity();
  ASSERT_TRUE(exec("UPDATE remote_state SET private_key = 'not sealed by us'"));
  State st;
  hook([&](db::Tx& tx) -> velmo::Status {
    st = TRY(loadState(tx, *sealer_));
    return {};
  });
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.Cert);
  // "AAAA" is valid base64 for three zero bytes, so decoding works and it is the DER parsing that
  // yields no identity.
  EXPECT_FALSE(certificate("AAAA", "AAAA"));
}

TEST_F(StateTest, AddedDeviceGetsSecretsStoredOnlyAsDigests) {
  std::string route = identity();
  Added a = add(route, "Phone", key(1));
  EXPECT_TRUE(a.token.starts_with("vw_"));
  EXPECT_EQ(a.relayPass.size(), 43u);
  // The plain pass is known only from the returned value; hashing it again must give the stored
  // column.
  EXPECT_EQ(one<std::string>("SELECT pass_hash FROM remote_devices"), PassHash(a.relayPass));
  EXPECT_EQ(one<std::string>("SELECT kind FROM api_tokens WHERE id = (SELECT api_token_id FROM remote_devices)"),
            "remote");
  EXPECT_EQ(one<std::string>("SELECT name FROM api_tokens WHERE kind = 'remote'"), "Phone");
  EXPECT_EQ(a.device.Name, "Phone");
  EXPECT_FALSE(a.device.LastSeenAt);
}

TEST_F(StateTest, PairingAgainReplacesTheEntryWithTheSameKey) {
  std::string route = identity();
  Added old = add(route, "Phone", key(1));
  add(route, "Tablet", key(2));
  Added again = add(route, "Phone again", key(1));
  // Replacing means delete and insert, so the device gets a new id instead of keeping its old row.
  EXPECT_NE(again.device.ID, old.device.ID);
  EXPECT_EQ(count("SELECT count(*) FROM remote_devices"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM remote_devices WHERE id = " + std::to_string(old.device.ID)), 0);
  // The old token's row stays in the table and is only marked revoked.
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE revoked_at IS NOT NULL AND id = " +
                  std::to_string(old.device.TokenID)),
            1);
}

TEST_F(StateTest, TenDevicesAreTheLimitButOneOfThemMayPairAgain) {
  std::string route = identity();
  // Keys 0 to 9 fill the limit, so key 10 below matches no entry and cannot count as a
  // replacement.
  for (int i = 0; i < 10; ++i) add(route, "Device " + std::to_string(i), key(i));
  auto st = write([&](db::Tx& tx) -> velmo::Status {
    TRY(addDevice(tx, route, "Eleventh", key(10)));
    return {};
  });
  ASSERT_FALSE(st);
  auto api = api::AsError(st.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 422);
  // The message ends the sentence with a full stop; the entry under "base" keeps the text as it
  // was added.
  EXPECT_EQ(api->Message, "You can pair up to 10 devices. Revoke one to pair another.");
  EXPECT_EQ(api->Details["base"], std::vector<std::string>{"You can pair up to 10 devices. Revoke one to pair another"});

  // Key 3 is already paired: its entry goes first, the count falls to 9, and the new one brings it
  // back to 10.
  add(route, "Device 3 again", key(3));
  EXPECT_EQ(count("SELECT count(*) FROM remote_devices"), 10);
}

TEST_F(StateTest, ARouteThatChangedRefusesTheDevice) {
  auto attempt = [&](const std::string& route) {
    return write([&](db::Tx& tx) -> velmo::Status {
      TRY(addDevice(tx, route, "Phone", key(1)));
      return {};
    });
  };
  // No identity exists yet, so there is no stored route and even a well-formed one is refused.
  auto none = attempt("AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "remote: the route changed while pairing");
  std::string route = identity();
  // The second choice covers the case that the random route equals the first, so the attempted
  // route is sure to differ.
  auto other = attempt(route == "AAAAAAAAAAAAAAAAAAAAAA" ? "BBBBBBBBBBBBBBBBBBBBBB" : "AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "remote: the route changed while pairing");
  // The route is checked before a token is created, so neither refusal leaves one behind.
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens"), 0);
}

TEST_F(StateTest, RenameRules) {
  std::string route = identity();
  Added a = add(route, "Phone", key(1));
  // The two names sit on either side of the limit. The table also has 50 letters followed by
  // blanks, which pass because squeezing comes before counting.
  std::string fifty(50, 'n'), fiftyOne(51, 'n');
  struct Case {
    std::string name, stored, problem;
  } cases[] = {
      {"   ", "", "Name can't be blank."},
      {"", "", "Name can't be blank."},
      {"  My   old\tphone ", "My old phone", ""},
      {fifty, fifty, ""},
      {fiftyOne, "", "Name is too long (maximum is 50 characters)."},
      {std::string(50, 'e') + "  ", std::string(50, 'e'), ""},
  };
  for (const auto& c : cases) {
    Device d;
    auto st = write([&](db::Tx& tx) -> velmo::Status {
      d = TRY(renameDevice(tx, a.device.ID, c.name));
      return {};
    });
    if (c.problem.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(d.Name, c.stored);
      // The token has to follow the device's new name, in its squeezed form.
      EXPECT_EQ(one<std::string>("SELECT name FROM api_tokens WHERE kind = 'remote'"), c.stored);
    } else {
      ASSERT_FALSE(st) << c.name;
      auto api = api::AsError(st.error());
      ASSERT_TRUE(api);
      EXPECT_EQ(api->Message, c.problem) << c.name;
    }
  }
  auto missing = write([&](db::Tx& tx) -> velmo::Status {
    // The name is valid, so the call gets past the name check and fails at the lookup.
    TRY(renameDevice(tx, a.device.ID + 100, "Other"));
    return {};
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(api::AsError(missing.error())->Status, 404);
}

TEST(CleanName, Table) {
  // The first 50 of these 60 characters end in the blank, so the result is 49 letters. The row
  // with "Ünïcode" shows that the limit counts characters, not bytes: its 8 characters, blank
  // included, leave room for 42 more.
  std::string sixty = std::string(49, 'a') + " " + std::string(10, 'b');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Anna's phone", "Anna's phone"},
      {"  two   blanks ", "two blanks"},
      {std::string("\x01\x02\x1f\x7f", 4), "Device"},
      {"", "Device"},
      {"tab\tand\nnewline", "tab and newline"},
      {sixty, std::string(49, 'a')},
      {std::string(60, 'c'), std::string(50, 'c')},
      {"Ünïcode " + std::string(45, 'u'), "Ünïcode " + std::string(42, 'u')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << c.in;
}

// Times are in milliseconds. The first sighting is stored at once, since nothing was there before.
TEST_F(StateTest, SightingsMoveAtMostOnceAMinute) {
  std::string route = identity();
  Added a = add(route, "Phone", key(1));
  auto sight = [&] { hook([&](db::Tx& tx) { return seen(tx, a.device.ID); }); };
  auto last = [&] { return one<std::int64_t>("SELECT last_seen_at FROM remote_devices"); };
  sight();
  std::int64_t first = last();
  EXPECT_EQ(first, api::testing::kStart);
  // After 30 seconds the stored time is still newer than a minute ago, so it stays.
  advance(30'000);
  sight();
  EXPECT_EQ(last(), first);
  // Now 61 seconds have passed since the stored time, which is just over the minute. The skipped
  // sighting did not restart the wait.
  advance(31'000);
  sight();
  EXPECT_EQ(last(), first + 61'000);
}

TEST_F(StateTest, PassHashesInDeviceOrderWithoutTheMissing) {
  std::string route = identity();
  Added a = add(route, "One", key(1));
  Added b = add(route, "Two", key(2));
  Added c = add(route, "Three", key(3));
  // Clearing the middle device's hash tests both rules at once: the gap is left out and the others
  // keep their order.
  ASSERT_TRUE(exec("UPDATE remote_devices SET pass_hash = NULL WHERE id = " + std::to_string(b.device.ID)));
  std::vector<std::string> got;
  hook([&](db::Tx& tx) -> velmo::Status {
    got = TRY(passHashes(tx));
    return {};
  });
  EXPECT_EQ(got, (std::vector<std::string>{PassHash(a.relayPass), PassHash(c.relayPass)}));
}

}  // namespace
}  // namespace velmo::remote
