/*
 * Table tests for turning event text into one meeting link. providerOf maps a single URL to a
 * provider name or an empty string, links pulls https URLs out of free text, and detectMeeting
 * picks one meeting from an event's conferences, url, location and description. The tables streams
 * its row's link, text or name when a check fails, which tells the broken row from its neighbours.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

TEST(Meeting, Providers) {
  struct Case {
    std::string link, want;
  };
  const std::vector<Case> cases = {
      {"https://meet.google.com/abc-defg-hij", "google_meet"},
      {"https://meet.google.com/abc-defg-hij/", "google_meet"},
      {"https://meet.google.com/abc/def", ""},
      {"https://meet.google.com/ABC-defg-hij", ""},
      {"https://meet.google.com/abc--def", ""},
      {"https://teams.microsoft.com/l/meetup-join/19%3ameeting", "teams"},
      {"https://teams.microsoft.com/l/chat/19", ""},
      {"https://teams.live.com/meet/9876", "teams"},
      {"https://us02web.zoom.us/j/123456", "zoom"},
      {"https://zoom.us/my/room", "zoom"},
      {"https://acme.zoom.us/w/99?tk=1", "zoom"},
      {"https://zoomgov.com/j/1", "zoom"},
      {"https://zoom.us/", ""},
      {"https://zoom.us/j/", ""},
      {"https://notzoom.us/j/1", ""},
      {"https://acme.webex.com/acme/j.php?MTID=1", "webex"},
      {"https://acme.webex.com/meet/jane", "webex"},
      {"https://webex.com/about", ""},
      {"https://whereby.com/room", "whereby"},
      {"https://meet.jit.si/MyRoom", "jitsi"},
      {"https://meet.goto.com/123", "goto"},
      {"https://global.gotomeeting.com/join/123", "goto"},
      {"https://www.meet.google.com/abc-defg-hij", "google_meet"},
      {"https://WWW.Zoom.US:443/j/1", "zoom"},
      {"https://example.com/j/1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(providerOf(c.link), c.want) << c.link;
}

TEST(Meeting, LinksAndTrimming) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Join (https://zoom.us/j/123).", {"https://zoom.us/j/123"}},
      {"see https://en.example.org/wiki/A_(b) now", {"https://en.example.org/wiki/A_(b)"}},
      {"a https://x.example/a, b https://y.example/b!", {"https://x.example/a", "https://y.example/b"}},
      {"<https://x.example/a>", {"https://x.example/a"}},
      {"HTTPS://X.example/a", {"https://X.example/a"}},
      {"http://x.example/a https://user@x.example/ https:// https://:80/", {}},
      {"xhttps://x.example/a", {}},  // no word boundary
      {"\"https://x.example/q?a=1&b=2\"", {"https://x.example/q?a=1&b=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(links(c.text), c.want) << c.text;

  // Only the first 20 matches are examined, http ones included.
  std::string many;
  for (int i = 0; i < 20; ++i) many += fmt::format("http://x{}.example ", i);
  EXPECT_TRUE(links(many + "https://zoom.us/j/1").empty());
  // The text is 18 characters of prefix and 2050 letters, 2068 in all. An overlong link is dropped
  // whole, not cut to fit.
  EXPECT_EQ(links(std::string(2050, 'a').insert(0, "https://x.example/")).size(), 0u);  // overlong
}

TEST(Meeting, Detection) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    V conferences;
    std::string url, location, description;
    meeting want;
  };
  // A known provider wins from any field, even over an unknown conference link. An unknown https
  // link counts as "other" when it is a conference or the whole trimmed location, but not from a
  // description. An empty meeting stands for none found.
  const std::vector<Case> cases = {
      {"conference first", {"https://teams.microsoft.com/l/meetup-join/x"}, "", "", "https://zoom.us/j/1",
       {"teams", "https://teams.microsoft.com/l/meetup-join/x"}},
      {"known beats unknown", {"https://conf.example/room"}, "", "", "dial in: https://zoom.us/j/1",
       {"zoom", "https://zoom.us/j/1"}},
      {"unknown conference", {"https://conf.example/room"}, "", "", "", {"other", "https://conf.example/room"}},
      {"unknown in description", {}, "", "", "https://conf.example/room", {}},
      {"location is the link", {}, "", " https://conf.example/room ", "", {"other", "https://conf.example/room"}},
      {"location of an http link", {}, "", "http://conf.example/room", "", {}},
      {"location with words", {}, "", "Room 4 https://conf.example/room", "", {}},
      {"location with a known link", {}, "", "Room 4 https://meet.google.com/abc-defg-hij", "",
       {"google_meet", "https://meet.google.com/abc-defg-hij"}},
      {"url before location", {}, "https://meet.jit.si/a", "https://zoom.us/j/1", "", {"jitsi", "https://meet.jit.si/a"}},
      {"nothing", {}, "", "", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detectMeeting(c.conferences, c.url, c.location, c.description), c.want) << c.name;
}

}  // namespace
}  // namespace velmo::calendar
