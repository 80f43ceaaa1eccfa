/*
 * Runs a table of addresses through the three parsers of base/url.hpp and compares each result
 * with the parts expected of it. Each case names its parser, because the same text can pass in one
 * and fail in another: "//10.0.0.1.nip.io/x" is a valid reference but no URI. The loop picks the
 * parser, checks acceptance first and compares the parts of accepted addresses only.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace velmo {
namespace {

using boost::urls::host_type;

// A name that begins with a dotted quad is a name, whatever follows it;
// an authority the parser stops reading early is no address.
TEST(Url, HostsThatBeginLikeAnIPv4Address) {
  enum Parser { Uri, Reference, Absolute };
  struct Case {
    Parser parser;
    std::string_view address;
    // Cases with ok false stop here; the fields after it are then value-initialised and never
    // compared.
    bool ok;
    host_type type;
    std::string_view host, user, port, path, query, fragment;
  } cases[] = {
      {Uri, "https://10.0.0.1.nip.io:8080/notes?x=1#top", true, host_type::name, "10.0.0.1.nip.io", "", "8080",
       "/notes", "x=1", "top"},
      {Uri, "http://ann@127.0.0.1.example.com", true, host_type::name, "127.0.0.1.example.com", "ann", "", "", "", ""},
      {Uri, "http://ann:pw@10.0.0.1.x:5/y", true, host_type::name, "10.0.0.1.x", "ann", "5", "/y", "", ""},
      {Uri, "http://1.2.3.4.5?q", true, host_type::name, "1.2.3.4.5", "", "", "", "q", ""},
      {Uri, "HTTP://10.0.0.1.NIP.IO#f", true, host_type::name, "10.0.0.1.NIP.IO", "", "", "", "", "f"},
      {Uri, "http://10.0.0.1a/x", true, host_type::name, "10.0.0.1a", "", "", "/x", "", ""},
      {Uri, "http://10.0.0.1:80/x", true, host_type::ipv4, "10.0.0.1", "", "80", "/x", "", ""},
      {Uri, "http://10.0.0.1", true, host_type::ipv4, "10.0.0.1", "", "", "", "", ""},
      {Uri, "http://10.0.0.1:/x", true, host_type::ipv4, "10.0.0.1", "", "", "/x", "", ""},
      {Uri, "https://example.com/a:b", true, host_type::name, "example.com", "", "", "/a:b", "", ""},
      {Uri, "mailto:ann@example.com", true, host_type::none, "", "", "", "ann@example.com", "", ""},
      // A port or an IP literal followed by more than a path.
      {Uri, "http://10.0.0.1:80.x/", false},
      {Uri, "http://10.0.0.1.x:5z/y", false},
      {Uri, "http://example.com:80x", false},
      {Uri, "http://[::1]x/", false},
      {Uri, "//10.0.0.1.nip.io/x", false},
      {Reference, "//10.0.0.1.nip.io/x", true, host_type::name, "10.0.0.1.nip.io", "", "", "/x", "", ""},
      {Reference, "https://192.168.1.20.example.com", true, host_type::name, "192.168.1.20.example.com", "", "", "",
       "", ""},
      {Reference, "/notes?x=1", true, host_type::none, "", "", "", "/notes", "x=1", ""},
      {Reference, "//example.com:1x", false},
      {Absolute, "https://10.0.0.1.nip.io/x?y", true, host_type::name, "10.0.0.1.nip.io", "", "", "/x", "y", ""},
      {Absolute, "https://10.0.0.1.nip.io/x#top", false},
  };
  for (const auto& c : cases) {
    auto u = c.parser == Uri         ? ParseUri(c.address)
             : c.parser == Reference ? ParseUriReference(c.address)
                                     : ParseAbsoluteUri(c.address);
    // ASSERT ends the whole test at the first wrong verdict, so below it u and c.ok agree and u
    // holds a value whenever c.ok is true.
    ASSERT_EQ(bool(u), c.ok) << c.address;
    if (!u) continue;
    EXPECT_EQ(u->host_type(), c.type) << c.address;
    // Compared as written: the capitals of "10.0.0.1.NIP.IO" must survive.
    EXPECT_EQ(u->encoded_host(), c.host) << c.address;
    EXPECT_EQ(u->encoded_user(), c.user) << c.address;
    EXPECT_EQ(u->port(), c.port) << c.address;
    EXPECT_EQ(u->encoded_path(), c.path) << c.address;
    EXPECT_EQ(u->encoded_query(), c.query) << c.address;
    EXPECT_EQ(u->encoded_fragment(), c.fragment) << c.address;
  }
}

}  // namespace
}  // namespace velmo
