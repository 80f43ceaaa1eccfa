/*
 * Checks the parser and verifier against keys and signatures produced by the minisign command. The
 * fixture makes two key pairs and a message in a temporary directory, and signing writes a
 * signature file that is read back as text. Those tests are skipped where the command is not
 * installed. The key reading test needs no command and works on a key filled in by hand.
 */
#include "minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.hpp"
#include "testutil/testutil.hpp"

namespace velmo::minisign {
namespace {

// Binary mode keeps line ends as they are. A file that can't be opened reads as an empty string.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keys and signatures made by the minisign command itself.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running. The -W below makes keys without a
    // password, so the command doesn't stop to ask for one.
    if (!testutil::Have("minisign")) GTEST_SKIP() << "minisign is not installed";
    for (std::string name : {"a", "b"})
      testutil::Shell("minisign -G -W -p " + (dir_ / (name + ".pub")).string() + " -s " +
                      (dir_ / (name + ".key")).string() + " >/dev/null 2>&1");
    // The temporary stream closes at the end of this statement, so the message is on disk before
    // it is signed. It has no final newline, matching the literals passed to Verify.
    std::ofstream(dir_ / "msg") << "the release manifest";
    key_ = *ParsePublicKey(readAll(dir_ / "a.pub"));
  }
  // The comment goes into single quotes for the shell, so it must not contain one.
  std::string sign(const std::string& key, const std::string& comment, bool legacy = false) {
    std::filesystem::path sig = dir_ / "msg.minisig";
    // If signing fails, no earlier signature is left to be read in its place.
    std::filesystem::remove(sig);
    testutil::Shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / (key + ".key")).string() +
                    " -m " + (dir_ / "msg").string() + " -x " + sig.string() + " -t '" + comment + "' >/dev/null 2>&1");
    return readAll(sig);
  }
  testutil::TempDir dir_;
  PublicKey key_;
};

TEST_F(MinisignTest, VerifiesWhatMinisignSigned) {
  std::string sig = sign("a", "file:server.json");
  ASSERT_FALSE(sig.empty());
  auto got = Verify("the release manifest", sig, key_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "file:server.json");

  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n\n") : std::string(1, c);
  EXPECT_TRUE(Verify("the release manifest", crlf, key_)) << "CR LF and blank lines read alike";

  auto changed = Verify("the release manifesT", sig, key_);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrInvalidSignature()));
  // The message and its signature still match here, so only the global signature can catch the
  // changed comment.
  std::string comment = sig;
  comment.replace(comment.find("file:server.json"), 4, "File");
  auto forged = Verify("the release manifest", comment, key_);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().Is(ErrInvalidSignature()));
}

TEST_F(MinisignTest, Refusals) {
  PublicKey other = *ParsePublicKey(readAll(dir_ / "b.pub"));
  // The differing key ids stop this before the signature itself is checked.
  auto wrong = Verify("the release manifest", sign("b", "x"), key_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "minisign: signed by another key (" + other.IDString() + ", not " + key_.IDString() + ")");
  auto legacy = Verify("the release manifest", sign("a", "x", true), key_);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Text(), "minisign: not a prehashed (ED) signature");
  auto five = Verify("the release manifest", sign("a", "x") + "trusted comment: again\n", key_);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Text(), "minisign: malformed signature file");
}

TEST(Keys, Reading) {
  PublicKey k;
  k.ID = {1, 2, 3, 4, 5, 6, 7, 0xAB};
  k.Key = std::string(32, 'k');
  // The last byte of the id comes first, as the id is a little-endian number.
  EXPECT_EQ(k.IDString(), "AB07060504030201");
  auto back = ParsePublicKey(k.File());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, k.ID);
  EXPECT_EQ(back->Key, k.Key);
  // The last row has the right length, 2 + 40 = 42 bytes, so only its tag is wrong.
  struct Case {
    std::string text, err;
  } cases[] = {
      {"untrusted comment: only\n", "minisign: malformed public key"},
      {"a\nb\nc\n", "minisign: a public key is one base64 line, optionally after an untrusted comment"},
      {"x\n" + k.String() + "\n", "minisign: a public key is one base64 line, optionally after an untrusted comment"},
      {Base64("ED" + std::string(40, 'x')), "minisign: malformed public key"},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicKey(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace velmo::minisign
