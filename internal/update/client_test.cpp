/*
 * Drives the release client end to end against a local web server with releases signed by test
 * keys, then checks the archive and name helpers without a server. The server tests publish a
 * release, spoil it or leave it out, call Check, pass its result to Download where the case gets
 * that far, and compare the sentence the owner would see. Message() gives that sentence, while
 * Text() also holds the cause behind it. The archive tests build their input with the system's
 * tar, so Unpack is judged on files a real tool writes.
 */
#include "update/client.hpp"

#include <gtest/gtest.h>

#include "update/release_test.hpp"

namespace velmo::update {
namespace {

using testing::ReleaseServer;
using testing::readAll;
using testing::writeAll;

// The parse result is dereferenced without a check, so `s` has to be a valid version.
Version V(const char* s) { return *ParseVersion(s); }

class ReleaseClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!srv_.up) GTEST_SKIP() << "nginx or minisign isn't available";
  }
  ReleaseServer srv_;
};

TEST_F(ReleaseClient, ChecksAndDownloadsASignedRelease) {
  // The lowest version to update from and the platform are left to publish's defaults, which the
  // expectations below show as 1.0.0 and linux-amd64.
  srv_.publish({.version = "1.4.0", .program = "#!/bin/sh\necho 1.4.0\n"});
  Client c = srv_.client();
  // The requests name this version: it turns up in the access log below twice, inside the user
  // agent and as a field of its own.
  c.Agent = "1.3.0";
  auto r = c.Check({}, "stable");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version.String(), "1.4.0");
  EXPECT_EQ(r->MinUpgradeFrom.String(), "1.0.0");
  EXPECT_EQ(r->Archive, "velmo_1.4.0_linux_amd64.tar.gz");
  auto program = c.Download({}, *r, V("1.3.0"));
  ASSERT_TRUE(program) << program.error().Text();
  EXPECT_EQ(*program, "#!/bin/sh\necho 1.4.0\n");
  std::string log = srv_.accessLogWith("/1.4.0/velmo_1.4.0_linux_amd64.tar.gz|");
  EXPECT_NE(log.find("/stable/server.json|Velmo/1.3.0 (server; linux; amd64)|1.3.0|linux|amd64"), std::string::npos)
      << log;
  EXPECT_NE(log.find("/1.4.0/velmo_1.4.0_linux_amd64.tar.gz|"), std::string::npos) << log;
}

// Every way a release is refused, each with the sentence the owner sees.
TEST_F(ReleaseClient, RefusesWhatDoesNotProveItself) {
  // One refusal. Whether Check or Download has to refuse isn't recorded here; the expected
  // sentence tells them apart.
  struct Case {
    const char* what;
    ReleaseServer::Publish release;
    const char* installed;
    // Runs after publish and gets the archive's path, so it damages a release that was complete
    // and signed. Null leaves the release as published.
    std::function<void(ReleaseServer&, const std::filesystem::path&)> spoil;
    const char* message;   // Message()
    const char* contains;  // in the whole text, when set
  };
  // The tampered archive fails both its digest and its signature; the checksum sentence expected
  // for it pins down that the digest is judged first. The archive signed by another key has a
  // matching digest, so it gets as far as the signature.
  const Case cases[] = {
      {"a tampered archive", {.version = "1.4.0"}, "1.3.0",
       [](ReleaseServer&, const std::filesystem::path& a) { std::ofstream(a, std::ios::app) << "x"; },
       "The download doesn't match its checksum.", nullptr},
      {"an archive signed by another key", {.version = "1.4.0", .archiveKey = "b"}, "1.3.0", nullptr,
       "The download's signature didn't verify.", "minisign: signed by another key"},
      {"a manifest signed by another key", {.version = "1.4.0", .manifestKey = "b"}, "1.3.0", nullptr,
       "The release manifest's signature didn't verify.", "minisign: signed by another key ("},
      {"a signature naming another file", {.version = "1.4.0", .manifestFile = "other.json"}, "1.3.0", nullptr,
       "The release manifest's signature didn't verify.", "doesn't name file:server.json"},
      {"a beta on the stable channel", {.version = "1.4.0-beta.2"}, "1.3.0", nullptr,
       "The stable channel names a beta release (1.4.0-beta.2).", nullptr},
      {"a release no newer than this one", {.version = "1.3.0"}, "1.3.0", nullptr,
       "Velmo 1.3.0 isn't newer than this one (1.3.0).", nullptr},
      {"a release needing a newer start", {.version = "2.0.0", .minUpgradeFrom = "1.5.0"}, "1.3.0", nullptr,
       "Velmo 2.0.0 needs 1.5.0 or newer to update from. Update to an earlier release first.", nullptr},
      {"no build for this platform", {.version = "1.4.0", .platform = "windows-amd64"}, "1.3.0", nullptr,
       "Velmo 1.4.0 has no build for linux-amd64.", nullptr},
      {"a manifest's signature missing", {.version = "1.4.0"}, "1.3.0",
       [](ReleaseServer& s, const std::filesystem::path&) { std::filesystem::remove(s.www() / "1.4.0/server.json.minisig"); },
       nullptr, "(HTTP 404)."},
      {"an invalid manifest", {.version = "1.4.0"}, "1.3.0",
       [](ReleaseServer& s, const std::filesystem::path&) { writeAll(s.www() / "stable/server.json", "{\"version\":"); },
       "The stable release manifest isn't valid.", nullptr},
      {"a manifest without min_upgrade_from", {.version = "1.4.0"}, "1.3.0",
       [](ReleaseServer& s, const std::filesystem::path&) {
         // The field is renamed, not emptied, so the JSON stays valid and just lacks the name. 18
         // is the length of "min_upgrade_from" with its two quotes.
         std::string m = readAll(s.www() / "stable/server.json");
         m.replace(m.find("\"min_upgrade_from\""), 18, "\"min_upgrade\"");
         writeAll(s.www() / "stable/server.json", m);
         // The changed manifest is signed again, with a comment naming server.json. Without that
         // the case would stop at the signature and prove nothing about the missing field.
         writeAll(s.www() / "1.4.0/server.json.minisig",
                  s.sign(s.www() / "stable/server.json", "timestamp:1\tfile:server.json"));
       },
       "The stable release manifest isn't valid.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before published, so a leftover manifest or signature can't stand in
    // for one this case removed or replaced.
    std::filesystem::remove_all(srv_.www());
    auto archive = srv_.publish(c.release);
    if (c.spoil) c.spoil(srv_, archive);
    Client client = srv_.client();
    auto r = client.Check({}, "stable");
    // Holds the error of whichever call refused. Download runs only when Check succeeded, because
    // it needs the release Check returned.
    std::optional<Error> err;
    if (!r)
      err = r.error();
    else if (auto d = client.Download({}, *r, V(c.installed)); !d)
      err = d.error();
    ASSERT_TRUE(err) << "accepted";
    if (c.message) { EXPECT_EQ(Message(*err), c.message) << err->Text(); }
    if (c.contains) { EXPECT_NE(err->Text().find(c.contains), std::string::npos) << err->Text(); }
    // No refusal may pass for "no release yet". That includes the missing signature, which is a
    // 404 too but for a manifest that exists.
    EXPECT_FALSE(err->Is(ErrNoRelease()));
  }
}

// Nothing is published here. A channel without a manifest is a normal state, so the Problem
// carries Status 0 and not the status of a failed fetch.
TEST_F(ReleaseClient, AChannelWithoutAManifestHasNoReleaseYet) {
  auto r = srv_.client().Check({}, "beta");
  ASSERT_FALSE(r);
  EXPECT_EQ(Message(r.error()), "There's no beta release yet.");
  EXPECT_TRUE(r.error().Is(ErrNoRelease()));
  const Problem* p = r.error().As<Problem>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, 0);

  // The whole text is compared, so a wrong channel name has to come back as this plain error,
  // without a cause in parentheses.
  auto unknown = srv_.client().Check({}, "nightly");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown channel \"nightly\"");
}

TEST_F(ReleaseClient, ReadsTheManifestUpToItsLimitAndNoFurther) {
  // Valid JSON of exactly `size` bytes: the opening is 26 bytes and the closing 2, so 65536 gives
  // 65508 filler characters. `size` must be at least 28, or the unsigned subtraction wraps round.
  auto padded = [](std::size_t size) {
    std::string m = R"({"version":"1.4.0","pad":")";
    m += std::string(size - m.size() - 2, 'x');
    return m + "\"}";
  };
  // 65536 bytes is the limit itself and still accepted. The proof is that the error comes from the
  // next step, the signature, which was not put on the server.
  writeAll(srv_.www() / "stable/server.json", padded(65536));
  auto fits = srv_.client().Check({}, "stable");
  ASSERT_FALSE(fits);
  EXPECT_NE(fits.error().Text().find("the release manifest's signature"), std::string::npos) << fits.error().Text();

  // One byte more, and the manifest is refused for its size before its signature is looked for.
  writeAll(srv_.www() / "stable/server.json", padded(65537));
  auto big = srv_.client().Check({}, "stable");
  ASSERT_FALSE(big);
  EXPECT_EQ(Message(big.error()), "The stable release manifest is too big (over 64 KB).");

  // Without a declared length (a compressed, chunked answer) the body is cut at the limit all the same.
  writeAll(srv_.www() / "unsized/stable/server.json", padded(65537));
  Client c = srv_.client();
  c.BaseURL += "/unsized";
  auto unsized = c.Check({}, "stable");
  ASSERT_FALSE(unsized);
  EXPECT_EQ(Message(unsized.error()), "The stable release manifest is too big (over 64 KB).");
}

TEST_F(ReleaseClient, ARedirectIsAnAnswerNotAWayOn) {
  // A good release is in place, so the refusal can come only from the redirect under "/moved". The
  // 302 has to reach the owner as the status of a failed fetch.
  srv_.publish({.version = "1.4.0"});
  Client c = srv_.client();
  c.BaseURL += "/moved";
  auto r = c.Check({}, "stable");
  ASSERT_FALSE(r);
  EXPECT_EQ(Message(r.error()),
            fmt::format("Velmo couldn't fetch the stable release manifest from {} (HTTP 302).", srv_.addr));
  EXPECT_EQ(r.error().As<Problem>()->Status, 302);
}

TEST(ReleaseClientOffline, UnreachableServiceIsNamedByItsHost) {
  // Port 0 asks the kernel for a free port. The second listener is opened while the first still
  // holds its port, so it gets a different one; the assignment then gives up the first.
  auto ln = http::Listen("tcp", "127.0.0.1:0");
  std::string addr = ln->Addr();
  ln = http::Listen("tcp", "127.0.0.1:0");  // nothing listens on addr now
  // No key is set: the connection fails before there is anything to verify.
  Client c{.BaseURL = "http://" + addr};
  auto r = c.Check({}, "stable");
  ASSERT_FALSE(r);
  EXPECT_EQ(Message(r.error()), fmt::format("Velmo couldn't reach {}.", addr));
  EXPECT_NE(r.error().Text().find(" ("), std::string::npos);
}

// Archives made by tar, each judged by what it holds.
TEST(Unpack, TakesOnlyOnePlainVelmo) {
  testutil::TempDir dir;
  // Runs `script` in a freshly emptied folder and packs what it left there. The names come from
  // ls, so the entries are stored as "velmo" and not "./velmo". The same a.tgz is overwritten by
  // each call, hence the bytes are returned and not the path.
  auto make = [&](const std::string& script) {
    testutil::Shell("rm -rf " + (dir / "t").string() + " && mkdir -p " + (dir / "t").string() + " && cd " +
                    (dir / "t").string() + " && " + script + " && tar -czf ../a.tgz $(ls -A | sort) 2>/dev/null");
    return readAll(dir / "a.tgz");
  };
  struct Case {
    const char* what;
    std::string archive;
    const char* message;  // empty: the program comes out
  };
  // An empty velmo gets the same sentence as a missing one, while a link or a folder of that name
  // gets its own.
  const Case cases[] = {
      {"velmo at the top", make("printf prog > velmo && touch README"), ""},
      {"velmo inside a folder only", make("mkdir bin && printf prog > bin/velmo"), "The download has no velmo binary."},
      {"velmo as a link", make("printf prog > real && ln -s real velmo"), "The download's velmo isn't one plain file."},
      {"velmo as a folder", make("mkdir velmo"), "The download's velmo isn't one plain file."},
      {"an empty velmo", make("touch velmo"), "The download has no velmo binary."},
      {"not gzip at all", "plain text, not an archive", "The download isn't a .tar.gz."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Unpack(c.archive);
    if (!*c.message) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "prog");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(Message(got.error()), c.message) << got.error().Text();
    }
  }

  // "./velmo", as tar writes it for "-C dir .", and a second copy of it.
  testutil::Shell("rm -rf " + (dir / "t").string() + " && mkdir -p " + (dir / "t").string() + " && printf prog > " +
                  (dir / "t/velmo").string());
  // Packing "." also stores an entry for the folder itself, which Unpack has to pass over.
  testutil::Shell("tar -czf " + (dir / "dot.tgz").string() + " -C " + (dir / "t").string() + " .");
  auto dot = Unpack(readAll(dir / "dot.tgz"));
  ASSERT_TRUE(dot) << dot.error().Text();
  EXPECT_EQ(*dot, "prog");
  // Names the same file in both accepted spellings. They count as one name, so the archive holds
  // velmo twice and is refused even though the contents are equal.
  testutil::Shell("tar -czf " + (dir / "two.tgz").string() + " -C " + (dir / "t").string() + " velmo ./velmo");
  auto two = Unpack(readAll(dir / "two.tgz"));
  ASSERT_FALSE(two);
  EXPECT_EQ(Message(two.error()), "The download's velmo isn't one plain file.");

  // A cut-off archive is no .tar.gz.
  std::string cut = readAll(dir / "dot.tgz");
  // Half the file still starts like gzip, so this shows that a stream ending early is refused and
  // not returned as a shorter program.
  cut.resize(cut.size() / 2);
  auto broken = Unpack(cut);
  ASSERT_FALSE(broken);
  EXPECT_EQ(Message(broken.error()), "The download isn't a .tar.gz.");
}

TEST(ReleaseNames, ArchiveAndNotes) {
  // The "-" of the platform becomes "_" in the archive's name.
  EXPECT_EQ(ArchiveName(V("1.4.0"), "windows-amd64"), "velmo_1.4.0_windows_amd64.tar.gz");
  EXPECT_EQ(NotesURL(V("1.4.0")), "https://help.velmo.app/whats-new/1.4.0/");
  // A pre-release version sends the notes to the beta help site and stays whole in the path.
  EXPECT_EQ(NotesURL(V("1.4.0-beta.2")), "https://beta.help.velmo.app/whats-new/1.4.0-beta.2/");
}

}  // namespace
}  // namespace velmo::update
