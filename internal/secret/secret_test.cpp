/*
 * Checks that a sealer can be rebuilt from the same install secret and that it refuses everything
 * it did not seal itself. The Load tests work in temporary directories and look at the key file's
 * content, mode and error texts. The Sealer tests skip the files and derive keys straight from
 * fixed secrets through newSealer. Sealed values can't be compared with fixed strings, since each
 * has a random nonce, so the tests look at their shape, their length and whether they open.
 */
#include "secret/secret.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "testutil/testutil.hpp"

namespace velmo::secret {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file can't be opened.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Exactly the minimum length, so Load accepts it with nothing to spare.
const std::string kSecret(32, 's');

TEST(Load, MakesSecretKeyOnceAndReadsItBack) {
  testutil::TempDir tmp;
  auto first = Load("", tmp.path());
  ASSERT_TRUE(first) << first.error().Text();
  std::string text = Slurp(tmp / "secret.key");
  // Thirty-two random bytes as 64 lower-case hex digits, plus the newline that is not part of the
  // secret.
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}\n"))) << text;
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "secret.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(FileExposed(tmp / "secret.key"));

  auto sealed = first->Seal("hunter2", "webhooks.secret");
  auto second = Load("", tmp.path());
  ASSERT_TRUE(second);
  // The second Load must read the file and not rewrite it; opening the first sealer's value then
  // proves that both have the same key.
  EXPECT_EQ(Slurp(tmp / "secret.key"), text);
  EXPECT_EQ(second->Open(sealed, "webhooks.secret"), "hunter2");

  // The digits are the secret as text, not decoded bytes.
  auto asText = Load(text.substr(0, 64), tmp / "elsewhere");
  ASSERT_TRUE(asText);
  EXPECT_EQ(asText->Open(sealed, "webhooks.secret"), "hunter2");

  // A configured secret neither reads nor makes the file, and is another key.
  auto configured = Load(kSecret, tmp.path());
  ASSERT_TRUE(configured);
  // The key file still exists here, so a sealer that had used it would open the value.
  EXPECT_EQ(configured->Open(sealed, "webhooks.secret"), std::nullopt);
  testutil::TempDir empty;
  ASSERT_TRUE(Load(kSecret, empty.path()));
  EXPECT_FALSE(fs::exists(empty / "secret.key"));
}

TEST(Load, Refusals) {
  testutil::TempDir tmp;
  // The limits are tried from both sides: 31 bytes fail and 32 pass. The last case has 36 bytes in
  // the file, of which 32 remain after trimming.
  struct Case {
    std::string config;
    std::optional<std::string> file;  // content of secret.key
    std::string want;                 // error text; empty for success
  } cases[] = {
      {std::string(31, 'x'), std::nullopt, "the secret key must be at least 32 characters"},
      {std::string(32, 'x'), std::nullopt, ""},
      {"", "  \n", "the secret key file " + (tmp / "secret.key").string() + " is empty"},
      {"", "short\n", "the secret key must be at least 32 characters"},
      {"", "  " + std::string(32, 'f') + "\r\n", ""},
  };
  for (const auto& c : cases) {
    // Each case starts without a key file, otherwise one left by an earlier case would be read.
    fs::remove(tmp / "secret.key");
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // Load reads it.
    if (c.file) std::ofstream(tmp / "secret.key") << *c.file;
    auto r = Load(c.config, tmp.path());
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.config << " / " << c.file.value_or("(none)");
  }
}

TEST(Load, UnreadableAndUncreatableFiles) {
  testutil::TempDir tmp;
  fs::create_directory(tmp / "secret.key");  // a folder where the file should be
  auto r = Load("", tmp.path());
  ASSERT_FALSE(r);
  // A folder can be opened for reading but not read, so the error names the read step. A match at
  // position 0 means that the text starts with these words.
  EXPECT_EQ(r.error().Text().rfind("reading the secret key: read ", 0), 0u) << r.error().Text();

  auto missing = Load("", tmp / "no" / "such" / "dir");
  ASSERT_FALSE(missing);
  // Opening fails as not found, which leads to creation, and that fails too because the parent
  // folders don't exist.
  EXPECT_EQ(missing.error().Text().rfind("making the secret key: open ", 0), 0u) << missing.error().Text();
}

TEST(Sealer, RoundTripAndFreshNonces) {
  auto s = *newSealer(kSecret);
  // An empty text, an ordinary one, null bytes and a byte that is not valid UTF-8: the text is
  // treated as bytes throughout.
  for (std::string plain : {std::string(), std::string("sk-abc"), std::string(1000, '\0'), std::string("ü\xff")}) {
    auto a = s.Seal(plain, "ai_providers.api_key");
    auto b = s.Seal(plain, "ai_providers.api_key");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("v1.")) << a;
    EXPECT_TRUE(std::regex_match(a.substr(3), std::regex("[A-Za-z0-9_-]+"))) << a;
    // Unpadded base64 needs four characters for three bytes, rounded up. "sk-abc" gives 34 raw
    // bytes, (136 + 2) / 3 = 46 characters, and 49 with the prefix.
    EXPECT_EQ(a.size(), 3 + ((12 + plain.size() + 16) * 4 + 2) / 3);
    EXPECT_EQ(s.Open(a, "ai_providers.api_key"), plain);
    EXPECT_EQ(s.Open(b, "ai_providers.api_key"), plain);
  }
}

TEST(Sealer, RefusesWhatItDidNotSealUnderTheLabel) {
  auto s = *newSealer(kSecret);
  auto other = *newSealer(std::string(32, 't'));
  const std::string sealed = s.Seal("feed address", "calendar_feeds.address");
  ASSERT_EQ(s.Open(sealed, "calendar_feeds.address"), "feed address");

  // Swaps one character for another of the same alphabet. The 40 raw bytes here make 54
  // characters, the last of which carries two bits of the tag and four unused ones; turning its
  // "A" into "B" touches only the unused bits, so that case then depends on the decoder refusing
  // them.
  auto changed = [&](size_t at) {
    std::string t = sealed;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // The cases stop at different steps. Fifteen characters decode to 11 bytes, under the minimum of
  // 28, while cutting four characters leaves 37 bytes, long enough to pass the length check.
  struct Case {
    std::string name, text, label;
  } cases[] = {
      {"another label", sealed, "webhooks.secret"},
      {"an empty label", sealed, ""},
      {"first character changed", changed(3), "calendar_feeds.address"},
      {"middle character changed", changed(sealed.size() / 2), "calendar_feeds.address"},
      {"last character changed", changed(sealed.size() - 1), "calendar_feeds.address"},
      {"no prefix", sealed.substr(3), "calendar_feeds.address"},
      {"another version", "v2." + sealed.substr(3), "calendar_feeds.address"},
      {"shorter than a nonce", sealed.substr(0, 3 + 15), "calendar_feeds.address"},
      {"tag cut", sealed.substr(0, sealed.size() - 4), "calendar_feeds.address"},
      {"padding added", sealed + "=", "calendar_feeds.address"},
      {"standard alphabet", "v1.+" + sealed.substr(4), "calendar_feeds.address"},
      {"empty", "", "calendar_feeds.address"},
      {"prefix only", "v1.", "calendar_feeds.address"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Open(c.text, c.label), std::nullopt) << c.name;
  EXPECT_EQ(other.Open(sealed, "calendar_feeds.address"), std::nullopt) << "another key";
}

}  // namespace
}  // namespace velmo::secret
