/*
 * Checks the text rules, for the most part with tables of input and expected result. The rows fix
 * the edges: which of two sources wins, what counts as no answer, and the exact wording of an
 * error. The two classes are filled past their limits to show what they drop. The tests share no
 * state and can run in any order.
 */
#include "desktop/output.hpp"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(ListeningLine, JSONAndTextRecords) {
  struct Case {
    std::string line;
    std::optional<std::string> origin;
  } cases[] = {
      {R"({"msg":"listening","addr":"127.0.0.1:9000","origin":"http://127.0.0.1:9000"})", "http://127.0.0.1:9000"},
      {R"({"msg":"listening","origin":"","addr":"127.0.0.1:9000"})", "http://127.0.0.1:9000"},
      {R"(  {"msg":"listening","addr":""}  )", "http://"},
      {R"({"msg":"listening"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"msg":"Listening","addr":"127.0.0.1:9000"})", std::nullopt},
      {R"("msg=listening origin=http://127.0.0.1:9000")", std::nullopt},  // JSON is never read as text
      {R"({"msg":"listening","origin":7,"addr":"127.0.0.1:1"})", "http://127.0.0.1:1"},
      {"level=INFO msg=listening addr=127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"msg=listening origin=\"http://127.0.0.1:9000\"", "http://127.0.0.1:9000"},
      {"msg=listening origin=\"\"", std::nullopt},
      {"msg=listening addr=", std::nullopt},
      {"msg=listening\u00a0addr=127.0.0.1:5", "http://127.0.0.1:5"},  // Unicode white space splits words
      {"level=INFO msg=stopping addr=127.0.0.1:9000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseListeningLine(c.line), c.origin) << c.line;
}

// A line counts only with the full prefix "velmo: ", space included, so a known phrase on an
// earlier line without it has no effect. Once such a line is found, later ones are ignored:
// "velmo: first" gives Other although the next line has "is in use by".
TEST(ClassifyServerOutput, TheFirstFailureLineDecides) {
  struct Case {
    std::string text;
    FailureKind kind;
  } cases[] = {
      {"starting\nvelmo: the data directory /d is in use by process 42", FailureKind::DataInUse},
      {"velmo: the database is newer than this build", FailureKind::DataNewer},
      {"velmo: listen tcp 127.0.0.1:4000: address already in use", FailureKind::PortInUse},
      // Every test is case-sensitive.
      {"velmo: listen tcp 127.0.0.1:4000: Address already in use", FailureKind::Other},
      {"velmo: the data directory /d is In Use By process 42", FailureKind::Other},
      {"velmo: only one usage of each socket address is normally permitted", FailureKind::Other},
      {"velmo: Restarting to restore a backup", FailureKind::Other},
      {"velmo: Only one usage of each socket address is normally permitted", FailureKind::PortInUse},
      {"velmo: restarting to restore a backup\r\nmore", FailureKind::Restart},
      {"Only one usage of each socket address\nvelmo: something else", FailureKind::Other},
      {"velmo: first\nvelmo: the data directory is in use by x", FailureKind::Other},
      {"velmo: ", FailureKind::Other},
      {"velmo:is in use by", FailureKind::Other},
      {"", FailureKind::Other},
  };
  for (const auto& c : cases) {
    // The text comes back byte for byte, with the carriage return that only the classification
    // leaves out.
    ExitReport r = ClassifyServerOutput(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(FailureWord(FailureKind::PortInUse), "port_in_use");
  EXPECT_EQ(FailureName(FailureKind::DataInUse), "DataInUse");
}

TEST(RecentLines, KeepsTheLastTwenty) {
  RecentLines r;
  EXPECT_EQ(r.Text(), "");
  r.Push("only");
  EXPECT_EQ(r.Text(), "only");
  RecentLines many;
  std::string want;
  // After 25 lines the first five are gone, so want begins at 6 and holds 20 numbers.
  for (int i = 1; i <= 25; ++i) {
    many.Push(std::to_string(i));
    if (i >= 6) want += (want.empty() ? "" : "\n") + std::to_string(i);
  }
  EXPECT_EQ(many.Text(), want);
  // An empty line takes a place of its own and shows as two line feeds in a row.
  RecentLines blank;
  blank.Push("a"), blank.Push(""), blank.Push("b");
  EXPECT_EQ(blank.Text(), "a\n\nb");
}

TEST(ErrorTail, CutsToTheLast4096BytesAtACharacterStart) {
  // Append adds a line feed, making 10,001 bytes, which is over the limit, so the stored text
  // itself is cut. Only size shows that; Copy would return 4,096 bytes either way.
  ErrorTail t;
  t.Append(std::string(10000, 'x'));
  EXPECT_EQ(t.size(), 4096u);
  // A two-byte character straddling the cut is dropped whole.
  ErrorTail u;
  // The parts are 4,095, 2 and 4,094 bytes, and the line feed makes 8,192, which Append still
  // keeps whole. Copy therefore does the cut: offset 4,096 falls on A9, the second byte of the
  // character, and moves on by one, which leaves 4,094 times 'b' and the line feed.
  std::string line = std::string(8192 - 4096 - 1, 'a') + "\xC3\xA9" + std::string(4096 - 2, 'b');
  u.Append(line);  // 8193 bytes with the line feed
  std::string copy = u.Copy();
  EXPECT_EQ(copy.size(), 4095u);
  EXPECT_EQ(copy.front(), 'b');
  ErrorTail small;
  small.Append("one");
  EXPECT_EQ(small.Copy(), "one\n");
}

TEST(NormalizeServerUrl, OriginsAndMessages) {
  // For a good address out is the origin, and for a bad one the whole message, in which a quoted
  // address stands as typed but trimmed. The reason given for a disallowed character comes from
  // libidn2, so that row depends on the library's wording.
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  } cases[] = {
      {"  192.168.1.20:8080 ", "https://192.168.1.20:8080", true},
      {"http://LOCALHOST:80/notes?x=1", "http://localhost", true},
      {"https://Notes.Example.com:443/", "https://notes.example.com", true},
      {"notes.example.com", "https://notes.example.com", true},
      {"http://[::1]:4000/x", "http://[::1]:4000", true},
      {"", "Enter the server's address, like velmo.example.com.", false},
      {"a b", "Enter the server's address, like velmo.example.com.", false},
      {"ftp://files", "ftp://files isn't an http or https address.", false},
      {"https://ann:pw@example.com", "The address can't hold a username or password.", false},
      {"https://ann@example.com", "The address can't hold a username or password.", false},
      {"https://example.com:99999", "https://example.com:99999 isn't an address: invalid port number", false},
      // A port is its number: leading zeros don't count.
      {"http://example.com:000080/x", "http://example.com", true},
      {"example.com:08443", "https://example.com:8443", true},
      {"example.com:0000065536", "example.com:0000065536 isn't an address: invalid port number", false},
      {"https://", "https:// isn't an address: empty host", false},
      // International names are written in ASCII, as typed or percent-encoded.
      {"Bücher.Example", "https://xn--bcher-kva.example", true},
      {"https://b%C3%BCcher.example:8443/x", "https://xn--bcher-kva.example:8443", true},
      {"http://ann:pässword@bücher.example", "The address can't hold a username or password.", false},
      {"https://\xEF\xBF\xBD.example", "https://\xEF\xBF\xBD.example isn't an address: string contains a disallowed character", false},
      // The path is dropped unread, whatever it holds.
      {"https://example.com/café?q=ü", "https://example.com", true},
      {"https://example.com\\notes", "https://example.com", true},
      // A host that ends in a number is an IPv4 address, written as four
      // decimal parts; IPv6 addresses in their shortest form.
      {"http://127.1", "http://127.0.0.1", true},
      {"192.168.1.020:8080", "https://192.168.1.16:8080", true},
      {"http://0x7F.0.0.1", "http://127.0.0.1", true},
      {"http://2130706433:4000", "http://127.0.0.1:4000", true},
      {"http://1.2.3.4./x", "http://1.2.3.4", true},
      {"http://1.2.3.256", "http://1.2.3.256 isn't an address: invalid IPv4 address", false},
      {"1.2.3.4.5", "1.2.3.4.5 isn't an address: invalid IPv4 address", false},
      {"http://notes.1", "http://notes.1 isn't an address: invalid IPv4 address", false},
      {"http://notes.1a", "http://notes.1a", true},
      // A name that starts like an IPv4 address stays the whole name.
      {"10.0.0.1.nip.io:8080/x", "https://10.0.0.1.nip.io:8080", true},
      {"https://ann@10.0.0.1.nip.io", "The address can't hold a username or password.", false},
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080", true},
      {"http://[::FFFF:1.2.3.4]", "http://[::ffff:102:304]", true},
      {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]", true},
      {"http://[2001:db8:1:2:3:4:5:6]", "http://[2001:db8:1:2:3:4:5:6]", true},
  };
  for (const auto& c : cases) {
    auto r = NormalizeServerUrl(c.in);
    // ASSERT leaves the test when success or failure isn't as expected, because the next line
    // reads the value or the error according to c.ok and must not touch the one that isn't there.
    ASSERT_EQ(r.has_value(), c.ok) << c.in << " " << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velmo::desktop
