#include "desktop/permissions.hpp"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

const CommittedPage kOwn{true, ""};
const CommittedPage kServer{false, "http://127.0.0.1:4000/tasks?x=1"};

TEST(Permissions, TheShellsManifestHasAPairPerCommand) {
  auto t = BuildManifests();
  const auto& own = t.at("__app-acl__").permissions;
  ASSERT_EQ(own.size(), 60u);
  EXPECT_EQ(own.at("allow-choose-backup-folder").allowed, std::vector<std::string>{"choose_backup_folder"});
  EXPECT_TRUE(own.at("allow-choose-backup-folder").denied.empty());
  EXPECT_EQ(own.at("deny-set-up").denied, std::vector<std::string>{"set_up"});
  EXPECT_FALSE(own.contains("allow-set_up"));
  EXPECT_EQ(t.at("voro:window").permissions.at("allow-start-dragging").allowed,
            std::vector<std::string>{"plugin:window|start_dragging"});
}

TEST(Permissions, WildcardPatterns) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"main", "main", true},      {"main", "main-2", false},       {"main-*", "main-", true},
      {"main-*", "main-12", true}, {"main-*", "main", false},        {"settings", "settings2", false},
      {"a*b*c", "axxbyyc", true},  {"a*b*c", "axxbyy", false},       {"*", "", true},
      {"http://127.0.0.1\\:4000/*", "http://127.0.0.1:4000/", true},
      {"http://127.0.0.1\\:4000/*", "http://127.0.0.1:40000/", false},
      {"x\\*", "x*", true},        {"x\\*", "xy", false},
      {std::string_view("**************************b"), std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PatternMatches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Permissions, OriginPatterns) {
  struct Case {
    std::string_view origin;
    std::optional<std::string> pattern;
  } cases[] = {
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000/*"},
      {"https://Notes.Example.com", "https://notes.example.com/*"},
      // The host's brackets and colons are escaped, the port's colon not.
      {"http://[::1]:8080", "http://\\[\\:\\:1\\]:8080/*"},
      // The scheme's default port, named or not, gives no port.
      {"https://notes.example.com:443", "https://notes.example.com/*"},
      {"http://notes.example.com:80", "http://notes.example.com/*"},
      {"http://notes.example.com:443", "http://notes.example.com:443/*"},
      {"http://127.0.0.1:04000", "http://127.0.0.1:4000/*"},
      {"https://10.0.0.1.nip.io:8443", "https://10.0.0.1.nip.io:8443/*"},
      {"http://127.0.0.1:99999", std::nullopt},
      {"ftp://files", std::nullopt},
      {"http:nohost", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginPattern(c.origin), c.pattern) << c.origin;
}

// The pages a web view commits name no default port, whatever the origin
// the shell was given said.
TEST(Permissions, AnOriginNamingItsDefaultPortCoversItsPages) {
  for (std::string_view origin : {"https://notes.example.com:443", "http://127.0.0.1:04000"}) {
    Permissions p;
    ASSERT_TRUE(p.AllowServerOrigin(origin));
    std::string page = origin.starts_with("https") ? "https://notes.example.com/tasks" : "http://127.0.0.1:4000/tasks";
    EXPECT_FALSE(p.Refusal("main", {false, page}, "open_help")) << origin;
  }
}

TEST(Permissions, WindowsAndOriginsDecide) {
  Permissions p;
  ASSERT_TRUE(p.AllowServerOrigin("http://127.0.0.1:4000"));
  struct Case {
    std::string_view label;
    CommittedPage page;
    std::string_view command;
    bool allowed;
  } cases[] = {
      {"main", kServer, "open_help", true},
      {"main", kServer, "shell_action", true},
      {"main", kServer, "apply_prefs", false},
      {"main", kOwn, "apply_prefs", true},
      {"main-", kOwn, "get_prefs", true},
      {"main-3", kServer, "open_window_at", true},
      {"main", kOwn, "plugin:window|start_dragging", true},
      {"main", kServer, "plugin:window|start_dragging", true},
      {"main", kServer, "plugin:event|listen", false},
      {"settings", kServer, "open_help", false},
      {"settings", kServer, "get_prefs", false},
      {"settings", kOwn, "test_server", true},
      {"settings", kOwn, "open_window_at", false},
      {"help", kOwn, "open_help", false},
      {"help", kServer, "open_help", false},
      {"quick-entry", kOwn, "close_quick_entry", true},
      {"quick-entry", kOwn, "get_prefs", false},
      {"quick-sort", kServer, "close_quick_sort", true},
      // Pages of another origin, or made to look like the server's.
      {"main", {false, "http://127.0.0.1:4001/"}, "open_help", false},
      {"main", {false, "https://127.0.0.1:4000/"}, "open_help", false},
      {"main", {false, "http://127.0.0.1:4000@evil.example/"}, "open_help", false},
      {"main", {false, "http://evil.example/http://127.0.0.1:4000/"}, "open_help", false},
      {"main", {false, "not an address"}, "open_help", false},
      {"main", {false, "HTTP://127.0.0.1:4000/x"}, "open_help", true},
      {"main", kOwn, "no_such_command", false},
  };
  for (const auto& c : cases) {
    auto refusal = p.Refusal(c.label, c.page, c.command);
    EXPECT_EQ(!refusal, c.allowed) << c.label << " " << c.page.address << " " << c.command;
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(Permissions, WithoutAServerOriginServerPagesGetNothing) {
  Permissions p;
  for (std::string_view c : kShellCommands) EXPECT_TRUE(p.Refusal("main", kServer, c)) << c;
  int compiled = 0;
  for (std::string_view c : kShellCommands) compiled += !p.Refusal("settings", kOwn, c);
  EXPECT_EQ(compiled, 26);
}

TEST(Permissions, ServerOriginsAreAddedOncePerPattern) {
  Permissions p;
  ASSERT_TRUE(p.AllowServerOrigin("http://127.0.0.1:4000"));
  ASSERT_TRUE(p.AllowServerOrigin("http://127.0.0.1:4000"));
  ASSERT_TRUE(p.AllowServerOrigin("ftp://files"));
  EXPECT_TRUE(p.Refusal("main", {false, "http://127.0.0.1:4001/"}, "open_help"));
  ASSERT_TRUE(p.AllowServerOrigin("http://127.0.0.1:4001"));
  EXPECT_FALSE(p.Refusal("main", {false, "http://127.0.0.1:4001/"}, "open_help"));
  ASSERT_TRUE(p.AllowServerOrigin("http://[::1]:4002"));
  EXPECT_FALSE(p.Refusal("main", {false, "http://[::1]:4002/x"}, "open_help"));
  // An identifier spelled with underscores names nothing: the whole
  // capability is refused.
  auto bad = p.Add({"extra", true, {}, {"help"}, {"allow-open-help", "allow-open_help"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "capability extra: permission allow-open_help not found");
  EXPECT_TRUE(p.Refusal("help", kOwn, "open_help"));
  ASSERT_TRUE(p.Add({"extra", true, {}, {"help"}, {"allow-open-help"}}));
  EXPECT_FALSE(p.Refusal("help", kOwn, "open_help"));
}

}  // namespace
}  // namespace velmo::desktop
