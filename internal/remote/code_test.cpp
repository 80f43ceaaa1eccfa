/*
 * Pins the forms of the pairing code and the size, encoding and binding of what is derived from
 * it. The relay pass hash and the key fingerprint are compared with what openssl and basenc
 * compute through the shell, so these tests need both tools. Proofs are made over fixed 32-byte
 * strings that stand for a connection's exported keying material, so no connection is opened.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "base/encoding.hpp"
#include "remote/pairing.hpp"
#include "remote/tlspair_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::remote {
namespace {

TEST(Code, NewCodesHaveTheDisplayForm) {
  std::regex form("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string c = NewCode();
    EXPECT_TRUE(std::regex_match(c, form)) << c;
    EXPECT_EQ(NormalizeCode(c).size(), 16u);
    seen.insert(c);
  }
  // With 80 random bits per code a repeat among 200 is out of the question in practice, so one
  // would point to the generator.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Code, Normalising) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABCD-EFGH-JKLM-NP23", "ABCDEFGHJKLMNP23"},
      {"abcd-efgh-jklm-np23", "ABCDEFGHJKLMNP23"},
      {"ABCD EFGH JKLM NP23", "ABCDEFGHJKLMNP23"},
      {"ABCDEFGHJKLMNP23", "ABCDEFGHJKLMNP23"},
      {" \t ABCD-efgh-JKLM np23\n", "ABCDEFGHJKLMNP23"},
      {"A-B-C-D-EFGH--JKLM-NP23", "ABCDEFGHJKLMNP23"},
      {"ABCD-EFGH-JKLM-NPO3", ""},   // the letter O
      {"ABCD-EFGH-JKLM-NPI3", ""},   // the letter I
      {"ABCD-EFGH-JKLM-NP03", ""},   // zero
      {"ABCD-EFGH-JKLM-NP13", ""},   // one
      {"ABCD\tEFGH-JKLM-NP23", ""},  // other white space inside
      {"ABCD-EFGH-JKLM-NP2", ""},
      {"ABCD-EFGH-JKLM-NP234", ""},
      {"ÄBCD-EFGH-JKLM-NP23", ""},
      {"", ""},
  };
  // White space of other kinds is trimmed at the ends but refused inside, so a tab passes in one
  // case and fails in another.
  for (const auto& c : cases) EXPECT_EQ(NormalizeCode(c.in), c.want) << c.in;
}

TEST(Code, EveryAcceptedFormGivesOneTag) {
  std::string code = NewCode();
  std::string lower = code, blanks = code, bare;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (char& ch : blanks)
    if (ch == '-') ch = ' ';
  for (char ch : code)
    if (ch != '-') bare += ch;
  std::string tag = Tag(code);
  // A digest of 32 bytes is 256 bits, at six per character 43 characters without padding.
  EXPECT_EQ(tag.size(), 43u);
  for (const auto& form : {lower, blanks, bare}) EXPECT_EQ(Tag(form), tag) << form;
  EXPECT_NE(Tag(NewCode()), tag);
}

TEST(Code, ProofsAreBoundToRoleAndConnection) {
  std::string code = "ABCD-EFGH-JKLM-NP23", exported(32, '\x07');
  std::string proof = Proof(code, kDeviceRole, exported);
  EXPECT_EQ(proof.size(), 43u);
  // The proof was made from the dashed upper-case form; both sides normalise, so another spelling
  // of the code verifies it.
  EXPECT_TRUE(ProofOK("abcdefghjklmnp23", kDeviceRole, exported, proof));
  EXPECT_FALSE(ProofOK(code, kServerRole, exported, proof));
  EXPECT_FALSE(ProofOK(code, kDeviceRole, std::string(32, '\x08'), proof));
  EXPECT_FALSE(ProofOK("ABCD-EFGH-JKLM-NP24", kDeviceRole, exported, proof));
  std::string flipped = proof;
  // Changes one character but not the length, so that the comparison of the bytes must refuse it
  // and not the size check.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ProofOK(code, kDeviceRole, exported, flipped));
  EXPECT_FALSE(ProofOK(code, kDeviceRole, exported, proof.substr(0, 42)));
  EXPECT_FALSE(ProofOK(code, kDeviceRole, exported, ""));
}

TEST(Code, FixedLabelsHaveTheirForms) {
  EXPECT_EQ(kProofPrefix.size(), 24u);
  EXPECT_EQ(kProofPrefix.back(), ' ');
  for (auto label : {kTagLabel, kKeyLabel}) {
    // The prefix's 24 characters, three more and a closing zero byte. Both ends hash these exact
    // bytes, so a label that lost its zero would give other tags and proofs.
    EXPECT_EQ(label.size(), 28u);
    EXPECT_EQ(label.back(), '\0');
    EXPECT_TRUE(label.starts_with(kProofPrefix));
  }
  EXPECT_NE(kTagLabel, kKeyLabel);
  EXPECT_EQ(kDeviceRole.size(), 6u);
  EXPECT_EQ(kServerRole.size(), 5u);
  EXPECT_EQ(kExporterLabel.size(), 32u);
}

TEST(Code, PassesAndTheirHashes) {
  std::string pass = NewRelayPass();
  EXPECT_EQ(pass.size(), 43u);
  EXPECT_NE(pass, NewRelayPass());
  // The hash is of the 43-character text, as the relay computes it.
  std::string want = testutil::Shell("printf %s '" + pass + "' | openssl dgst -sha256 -binary | basenc --base64url | tr -d '=\\n'");
  EXPECT_EQ(PassHash(pass), want);
}

TEST(Code, FingerprintIsTheDigestOfThePublicKeyInfo) {
  auto id = testing::DeviceIdentity();
  testutil::TempDir dir;
  {
    // The inner block closes the file, so its bytes are written out before openssl reads it.
    std::ofstream f(dir / "cert.der", std::ios::binary);
    f << id.der;
  }
  std::string want = testutil::Shell("openssl x509 -inform DER -in '" + (dir / "cert.der").string() +
                                     "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 "
                                     "-binary | basenc --base64url | tr -d '=\\n'");
  EXPECT_EQ(want.size(), 43u);
  EXPECT_EQ(Fingerprint(id.der), want);
  EXPECT_EQ(Fingerprint("not a certificate"), "");
}

}  // namespace
}  // namespace velmo::remote
