// The pure parts: secrets, names, passwords, codes, paths and rendering.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "auth/internal.hpp"
#include "base/encoding.hpp"
#include "testutil/testutil.hpp"

namespace velmo::auth {
namespace {

// A command's output without its trailing line break.
std::string run(const std::string& cmd) {
  std::string out = testutil::Shell(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Secrets, ShapesOfTokens) {
  for (int i = 0; i < 50; ++i) {
    std::string t = randomToken();
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    std::string b = base58(32);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_of("0OIl"), std::string::npos) << b;
  }
  // The digest is 32 raw bytes, not hex text, which would be 64 characters long.
  EXPECT_EQ(digest("abc").size(), 32u);
  EXPECT_TRUE(equal("abc", "abc"));
  EXPECT_FALSE(equal("abc", "abd"));
  // Texts of different length have to compare as unequal, even when one begins with the other.
  EXPECT_FALSE(equal("abc", "abcd"));
  EXPECT_FALSE(equal("", "x"));
}

// An https origin adds the __Host- prefix, which browsers accept just on Secure cookies, so plain
// http has to go without it. A slug is appended, which keeps instances on the same host from
// sharing a cookie.
TEST(Service, CookieNamesFollowTheOrigin) {
  struct {
    std::string origin, slug, want;
  } cases[] = {
      {"https://velmo.example", "", "__Host-session_id"},
      {"http://127.0.0.1:4000", "", "session_id"},
      {"http://127.0.0.1:4000", "feat", "session_id_feat"},
      {"https://velmo.example", "feat", "__Host-session_id_feat"},
  };
  testutil::TempDir dir;
  auto db = std::move(*db::DB::Open(dir / "velmo.db"));
  for (const auto& c : cases) {
    auto s = Service::New(*db, c.origin, c.slug, log::Logger());
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->CookieName, c.want) << c.origin;
  }
  // An origin without a scheme is refused.
  EXPECT_FALSE(Service::New(*db, "localhost", "", log::Logger()));
  // A context without a session gives two null pointers, so callers have to check before using
  // them.
  auto [session, token] = FromContext(Context());
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(token, nullptr);
}

TEST(Passwords, DigestFormat) {
  std::string a = HashPassword("correct horse"), b = HashPassword("correct horse");
  // 31 characters of prefix, 22 of salt, a "$" and 43 of key make 97.
  EXPECT_EQ(a.size(), 97u);
  EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << a;
  // Each call draws its own salt, so equal passwords give different digests and both still verify.
  EXPECT_NE(a, b);
  EXPECT_TRUE(CheckPassword(a, "correct horse"));
  EXPECT_TRUE(CheckPassword(b, "correct horse"));
  EXPECT_FALSE(CheckPassword(a, "correct horsE"));
  // Other costs, more than one lane.
  std::string other = hashPasswordWith("pw", ArgonCost{3, 4096, 4});
  // The cost fields are passes, memory and lanes in that order, while the text puts memory first.
  // Checking has to take the costs from the digest and not from the defaults.
  EXPECT_TRUE(other.starts_with("$argon2id$v=19$m=4096,t=3,p=4$")) << other;
  EXPECT_TRUE(CheckPassword(other, "pw"));

  // Cuts at fixed places: the prefix ends at 31, the salt at 53, and the key starts after the "$"
  // at 54.
  std::string salt = a.substr(31, 22), key = a.substr(54);
  // Starts from a valid digest and spoils one part at a time: the version, a cost out of range, a
  // missing, extra or empty field, a padded salt, another Argon2 variant. A malformed digest has
  // to count as a wrong password, without an exception.
  for (const std::string& bad : {
           "$argon2id$v=16$m=19456,t=2,p=1$" + salt + "$" + key,
           "$argon2id$v=19$m=0,t=2,p=1$" + salt + "$" + key,
           "$argon2id$v=19$m=19456,t=0,p=1$" + salt + "$" + key,
           "$argon2id$v=19$m=19456,t=2,p=256$" + salt + "$" + key,
           "$argon2id$v=19$m=19456,t=2,p=1$" + salt,
           "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + key + "$x",
           "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "==$" + key,
           "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$",
           "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + key,
           std::string(""),
       })
    EXPECT_FALSE(CheckPassword(bad, "correct horse")) << bad;
}

// Compares with an independent implementation in both directions, and is skipped where the command
// isn't installed.
TEST(Passwords, TheArgon2CommandAgrees) {
  if (!testutil::Have("argon2")) GTEST_SKIP() << "argon2 is not installed";
  // Its digest verifies here (four lanes).
  std::string theirs = run("printf %s 'open sesame' | argon2 somesaltsomesalt -id -t 3 -k 8192 -p 4 -l 32 -e");
  ASSERT_TRUE(theirs.starts_with("$argon2id$v=19$m=8192,t=3,p=4$")) << theirs;
  EXPECT_TRUE(CheckPassword(theirs, "open sesame"));
  EXPECT_FALSE(CheckPassword(theirs, "open sesamE"));
  // And one made here is the one it makes.
  std::string ours = hashPasswordSalted("open sesame", "somesaltsomesalt", ArgonCost{});
  // With the salt and the costs fixed the result is deterministic, so the whole text can be
  // compared. This also ties the defaults of ArgonCost to 2 passes, 19456 KiB and one lane.
  EXPECT_EQ(ours, run("printf %s 'open sesame' | argon2 somesaltsomesalt -id -t 2 -k 19456 -p 1 -l 32 -e"));
  EXPECT_TRUE(CheckPassword(ours, "open sesame"));
}

TEST(Passwords, Rules) {
  // An empty want means the password is accepted. Both limits are inclusive, so 8 and 200
  // characters pass while 7 and 201 fail. The null case gives its length of 9, because a string
  // built from the bare literal would stop at "abc" and fail as too short instead.
  struct {
    std::string password, want;
  } cases[] = {
      {"12345678", ""},
      {"1234567", "is too short (minimum is 8 characters)"},
      {"", "is too short (minimum is 8 characters)"},
      {std::string(200, 'x'), ""},
      {std::string(201, 'x'), "is too long (maximum is 200 characters)"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""},
      {std::string("abc\0defgh", 9), "can't contain a null character"},
  };
  for (const auto& c : cases) {
    valid::Errors errs;
    validatePassword(errs, "password", c.password);
    auto got = errs.Err();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.password;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().As<valid::Error>()->Details.at("password").at(0), c.want);
    }
  }
  // The errors pile up in u across the calls, so the check that there are none has to come before
  // the two failing names.
  valid::Errors u;
  validateUsername(u, "username", std::string(50, 'a'));
  EXPECT_FALSE(u.Any());
  validateUsername(u, "username", std::string(51, 'a'));
  validateUsername(u, "blank", "");
  EXPECT_EQ(u.Err().error().As<valid::Error>()->Details.at("username").at(0), "is too long (maximum is 50 characters)");
  EXPECT_EQ(u.Err().error().As<valid::Error>()->Details.at("blank").at(0), "can't be blank");
  EXPECT_TRUE(SameUsername("Ada", "aDA"));
  // Case is ignored beyond ASCII too: the first letters are a capital and a small e with an acute
  // accent.
  EXPECT_TRUE(SameUsername("\xC3\x89LODIE", "\xC3\xA9lodie"));
  EXPECT_FALSE(SameUsername("ada", "adam"));
}

TEST(Owner, NamesAndZones) {
  EXPECT_EQ(Squish(" Ada \t  Lovelace "), "Ada Lovelace");
  EXPECT_EQ(Squish("   "), "");
  EXPECT_FALSE(validateOwner(std::string(100, 'a'), "UTC").Any());
  EXPECT_TRUE(validateOwner(std::string(101, 'a'), "UTC").Any());
  // 100 accented letters take 200 bytes and still pass, so the limit of 100 counts characters and
  // not bytes.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  EXPECT_FALSE(validateOwner(accented, "UTC").Any());
  EXPECT_TRUE(validateOwner("Ada", "").Any());

  // The user name is the first word of the name in lower case, and the zone is turned from
  // "Europe/London" into the shorter "London".
  Owner o = setupOwner("Jean-Luc Picard", "Europe/London", 2026);
  EXPECT_EQ(o.Username, "jean-luc");
  EXPECT_EQ(o.TimeZone, "London");
  // A first word of 51 letters is over the 50 allowed for a user name, so "owner" takes its place.
  // An unknown zone falls back to "UTC".
  EXPECT_EQ(setupOwner(std::string(51, 'x') + " Y", "", 2026).Username, "owner");
  EXPECT_EQ(setupOwner("\xC3\x89lodie Durand", "Nowhere/Else", 2026).Username, "\xC3\xA9lodie");
  EXPECT_EQ(setupOwner("Ada", "Nowhere/Else", 2026).TimeZone, "UTC");

  // Blank names get defaults here instead of errors.
  Owner d = desktopOwner("  ", " ", "Mars", 2026);
  EXPECT_EQ(d.Name, "Owner");
  EXPECT_EQ(d.Username, "owner");
  EXPECT_EQ(d.TimeZone, "UTC");
}

TEST(TOTP, Codes) {
  // RFC 6238's SHA-1 key at 59 seconds (step 1): 94287082, of which the
  // last six digits are the code.
  EXPECT_EQ(totpCode("12345678901234567890", 1), "287082");
  // 1111111109 / 30 is step 37037036. Its code starts with a zero, which would be lost without
  // padding to six digits.
  EXPECT_EQ(totpCode("12345678901234567890", 1111111109 / 30), "081804");

  std::string secret = NewSecret();
  ASSERT_EQ(secret.size(), 32u);
  auto key = decodeSecret(secret);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 20u);
  // Rebuilds the secret as people type it, in lower case and in groups of four, and expects the
  // same key.
  std::string grouped;
  for (std::size_t i = 0; i < secret.size(); ++i) grouped += (i && i % 4 == 0 ? " " : "") + std::string(1, char(std::tolower(secret[i])));
  EXPECT_EQ(decodeSecret(grouped), key);
  // One letter short, one too many, and the right length with a digit that base32 doesn't have.
  EXPECT_FALSE(decodeSecret(secret.substr(1)));
  EXPECT_FALSE(decodeSecret(secret + "A"));
  EXPECT_FALSE(decodeSecret(std::string(32, '1')));

  // Compares with oathtool where it is installed; -b reads the secret as base32 and -N sets the
  // time.
  if (testutil::Have("oathtool")) {
    std::int64_t now = 1'800'000'000;
    std::string theirs = run("oathtool --totp -b -N @" + std::to_string(now) + " " + secret);
    EXPECT_EQ(theirs, totpCode(*key, now / 30));
  }

  // The last case starts with an Arabic-Indic digit one, which is a digit but not an ASCII one.
  // Its literal is split because the hex escape would otherwise swallow the digits after it.
  struct {
    std::string typed, want;
  } codes[] = {{"123456", "123456"}, {"123 456", "123456"}, {"123-456", "123456"}, {"12345", ""},
               {"1234567", ""},      {"12a456", ""},         {"\xD9\xA1" "23456", ""}};
  for (const auto& c : codes) EXPECT_EQ(normalizeCode(c.typed), c.want) << c.typed;

  Time now = FromUnixMillis(1'800'000'000'000);
  // The time falls exactly on the start of step 60000000. A last of -1 rules out no step here, so
  // the window alone decides: one step either way passes and two don't.
  std::int64_t step = 1'800'000'000 / 30;
  for (std::int64_t d : {-1, 0, 1}) EXPECT_EQ(verifyCode(*key, totpCode(*key, step + d), now, -1), step + d);
  for (std::int64_t d : {-2, 2}) EXPECT_FALSE(verifyCode(*key, totpCode(*key, step + d), now, -1));
  // The right code at the right time is refused once its step has been used.
  EXPECT_FALSE(verifyCode(*key, totpCode(*key, step), now, step));
}

TEST(TOTP, EnrolmentAddressEscapesTheLabel) {
  EXPECT_EQ(TOTPURI("ABC", "ada", "velmo.example"),
            "otpauth://totp/Velmo:ada@velmo.example?secret=ABC&issuer=Velmo&algorithm=SHA1&digits=6&period=30");
  // A colon in the user name (or a port) would read as a second issuer.
  EXPECT_EQ(TOTPURI("ABC", "a:b c\xC3\xA9", "localhost:4000"),
            "otpauth://totp/Velmo:a%3Ab%20c%C3%A9@localhost%3A4000?secret=ABC&issuer=Velmo&algorithm=SHA1&digits=6&"
            "period=30");
}

TEST(Middleware, BearerHeaders) {
  // "Bearer" is accepted in any case and with extra blanks, but not with a second word after the
  // token. "Token token=" has to be spelled exactly; quotes are optional and further parameters
  // are ignored.
  struct {
    std::string header, want;
  } cases[] = {
      {"Bearer vw_abc", "vw_abc"},      {"bearer vw_abc", "vw_abc"},   {"BEARER \t vw_abc  ", "vw_abc"},
      {"Bearer vw_abc def", ""},        {"Bearer", ""},                {"Basic dXNlcjpwdw==", ""},
      {"Token token=\"vw_abc\"", "vw_abc"}, {"Token token=vw_abc, x=1", "vw_abc"}, {"token token=vw_abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.want) << c.header;

  // The answer depends on method and path together: DELETE on kivo needs a session, GET doesn't.
  // Paths below a listed one count as well, as with api_tokens/5.
  EXPECT_TRUE(sessionOnly("PUT", "/api/v1/password"));
  EXPECT_TRUE(sessionOnly("DELETE", "/api/v1/api_tokens/5"));
  EXPECT_TRUE(sessionOnly("GET", "/api/v1/authenticators"));
  EXPECT_TRUE(sessionOnly("PUT", "/api/v1/email_forwarding/senders"));
  EXPECT_TRUE(sessionOnly("DELETE", "/api/v1/kivo"));
  EXPECT_FALSE(sessionOnly("GET", "/api/v1/kivo"));
  EXPECT_FALSE(sessionOnly("POST", "/api/v1/email_forwarding/check"));
  // "passwords" merely starts like "password". Matching has to stop at a segment boundary, which
  // the hasPrefix cases check directly.
  EXPECT_FALSE(sessionOnly("GET", "/api/v1/passwords"));
  EXPECT_TRUE(hasPrefix("/api/v1/webhooks/1", "/api/v1/webhooks"));
  EXPECT_FALSE(hasPrefix("/api/v1/webhooksx", "/api/v1/webhooks"));
}

// Browsers read "//host" and "/\host" as another site, so a leading slash isn't enough to make a
// path local. Anything refused turns into "/", while a local path keeps its query.
TEST(Flow, LocalPaths) {
  for (std::string bad : {"//evil.example", "/\\evil.example", "https://evil.example", "", "/a\nb", "tasks"})
    EXPECT_EQ(localPath(bad), "/") << bad;
  EXPECT_EQ(localPath("/tasks?list=1"), "/tasks?list=1");
}

TEST(Render, PagesEscapeAndMarkFields) {
  Page p;
  p.Page_ = "recovery";
  p.Title = "<b>title</b>";
  p.Heading = "Set \"it\"";
  p.CSRF = "tok\"en";
  p.Token = "a&b";
  p.Appearance = {"iris", "system", "match", "medium", false};
  p.Form.URL = "/recovery";
  p.Form.SubmitLabel = "Go";
  valid::Errors errs;
  errs.Add("password_confirmation", "The passwords don't match");
  // The focus goes to the first listed field, even though the error belongs to the confirmation.
  formErrors(p.Form, *errs.Err().error().As<valid::Error>(), "", {"password", "password_confirmation"});
  EXPECT_EQ(p.Form.Focus, "password");
  EXPECT_EQ(p.Form.Errors.at("password_confirmation").at(0), "The passwords don't match");
  errs.Add("password", "is too short (minimum is 8 characters)");
  // The callback supplies a label to put before the message, giving "New password is too short".
  // An empty label suits messages that are already whole sentences.
  formErrors(p.Form, *errs.Err().error().As<valid::Error>(), "", {"password", "password_confirmation"},
             [](std::string_view f) -> std::string { return f == "password" ? "New password" : ""; });
  auto html = renderHTML(p);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<title>&lt;b&gt;title&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(html->find("value=\"tok&#34;en\""), std::string::npos) << *html;
  // Of the appearance settings just the accent shows up as an attribute; the other values given
  // here add nothing to the tag.
  EXPECT_NE(html->find("<html lang=\"en\" data-accent=\"iris\"><head>"), std::string::npos);
  EXPECT_NE(html->find("aria-invalid=\"true\" aria-describedby=\"password_hint password_error\""), std::string::npos);
  EXPECT_NE(html->find("New password is too short (minimum is 8 characters)"), std::string::npos);
  EXPECT_NE(html->find("Check the highlighted fields"), std::string::npos);

  // An unknown icon name makes the whole rendering fail, so a typing error can't slip through as a
  // gap in the page.
  p.Icon = "no-such-icon";
  EXPECT_FALSE(renderHTML(p));
  // The extra class is passed with a trailing blank, which mustn't reach the output.
  auto svg = icon("info", "md", "text-x ");
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find("class=\"shrink-0 size-5 text-x\" data-icon=\"info\" aria-hidden=\"true\""), std::string::npos);
}

}  // namespace
}  // namespace velmo::auth
