#include "calendar/ics.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmo::calendar {
namespace {

using namespace std::string_literals;

std::vector<std::string> lines(std::string_view body, bool* dropped = nullptr) {
  std::vector<std::string> out;
  bool d = unfolded(body, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  });
  if (dropped) *dropped = d;
  return out;
}

std::string wrap(std::string_view inner) { return fmt::format("BEGIN:VCALENDAR\r\n{}END:VCALENDAR\r\n", inner); }

const Component& only(const ICS& ics, std::string_view name) {
  static const Component none;
  if (ics.roots.size() != 1) return none;
  for (const auto& c : ics.roots[0].children)
    if (c.name == name) return c;
  return none;
}

TEST(Unfolded, LineEndingsAndContinuations) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"A:1\r\nB:2\r\n", {"A:1", "B:2"}},
      {"A:1\nB:2", {"A:1", "B:2"}},
      {"A:1\r\nB:2\nC:3\r", {"A:1", "B:2", "C:3"}},
      {"A:1\r\r\n", {"A:1\r"}},                    // one CR stays
      {"A:x\ry\n", {"A:x\ry"}},                    // a lone CR ends nothing
      {"SUMMARY:ab\r\n cd\r\n", {"SUMMARY:abcd"}},  // one space joins without a gap
      {"SUMMARY:ab\r\n  cd\r\n", {"SUMMARY:ab cd"}},
      {"SUMMARY:ab\r\n\tcd\r\n", {"SUMMARY:abcd"}},
      {"A:1\r\n\r\n x\r\n", {"A:1", "x"}},  // after an empty line a continuation stands alone
      {" lead\r\nA:1", {"lead", "A:1"}},
      {"\r\n\r\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.body), c.want) << c.body;
}

TEST(Unfolded, LineLengthLimit) {
  bool dropped = false;
  std::string exact = "X:" + std::string(kMaxLine - 2, 'a');
  EXPECT_EQ(lines(exact + "\r\nB:1", &dropped), (std::vector<std::string>{exact, "B:1"}));
  EXPECT_FALSE(dropped);

  // Reaching the limit through continuations: kept at exactly the limit.
  std::string folded = "X:" + std::string(kMaxLine / 2 - 2, 'a') + "\r\n " + std::string(kMaxLine / 2, 'b');
  auto got = lines(folded, &dropped);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kMaxLine);
  EXPECT_FALSE(dropped);

  // One byte more drops the line with all its continuations.
  got = lines("A:1\r\n" + exact + "\r\n b\r\n more\r\nB:2\r\n", &dropped);
  EXPECT_EQ(got, (std::vector<std::string>{"A:1", "B:2"}));
  EXPECT_TRUE(dropped);
}

TEST(Unfolded, StopsWhenTheConsumerSaysSo) {
  std::vector<std::string> seen;
  unfolded("A:1\nB:2\nC:3\n", [&](std::string_view l) {
    seen.emplace_back(l);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"A:1", "B:2"}));
}

TEST(ParseLine, Grammar) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    Params params;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"SUMMARY:Hello", true, "SUMMARY", {}, "Hello"},
      {"summary:x", true, "SUMMARY", {}, "x"},
      {" Summary :x", true, "SUMMARY", {}, "x"},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000", true, "DTSTART", {{"TZID", "Europe/Berlin"}}, "20240301T090000"},
      {"DTSTART;TZID=\"Europe/Berlin\":1", true, "DTSTART", {{"TZID", "Europe/Berlin"}}, "1"},
      {"ATTENDEE;CN=\"Doe; Jane: PhD\":mailto:j@x", true, "ATTENDEE", {{"CN", "Doe; Jane: PhD"}}, "mailto:j@x"},
      {"ATTENDEE;CN=\"a\"x:v", false, "", {}, ""},  // text after the closing quote
      {"ATTENDEE;CN=\"a:v", false, "", {}, ""},     // no closing quote
      {"X;MEMBER=a,b;cn=c:v", true, "X", {{"MEMBER", "a"}, {"CN", "c"}}, "v"},
      {"X;A=\"q\",b:v", true, "X", {{"A", "q"}}, "v"},
      {"X;A=1;a=2:v", true, "X", {{"A", "1"}}, "v"},       // the first occurrence wins
      {"X;FLAG;B=1:v", true, "X", {{"B", "1"}}, "v"},      // a parameter without = is ignored
      {"X;FLAG:v", true, "X", {}, "v"},
      {"X;A=1", false, "", {}, ""},                        // no colon after the value
      {"X;A", false, "", {}, ""},
      {"NOCOLON", false, "", {}, ""},
      {":value", false, "", {}, ""},
      {";A=1:value", false, "", {}, ""},
      {"URL:https://a.example/x:y", true, "URL", {}, "https://a.example/x:y"},
      {"X:", true, "X", {}, ""},
      {"X;A=\x01" "b\xC2\x85:v", true, "X", {{"A", "b"}}, "v"},  // parameter values are cleaned
      {"SUMMARY:caf\xC3\xA9 \xFF ok", true, "SUMMARY", {}, "caf\xC3\xA9  ok"},  // invalid UTF-8 removed
  };
  for (const auto& c : cases) {
    auto got = parseLine(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->name, c.name) << c.line;
    EXPECT_EQ(got->params, c.params) << c.line;
    EXPECT_EQ(got->value, c.value) << c.line;
  }
}

TEST(Text, UnescapeAndClean) {
  struct Case {
    std::string in, unescaped, cleaned;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\\nb\\Nc", "a\nb\nc", "a\\nb\\Nc"},
      {"a\\,b\\;c\\:d\\\\e", "a,b;c:d\\e", "a\\,b\\;c\\:d\\\\e"},
      {"\\t", "t", "\\t"},
      {"end\\", "end\\", "end\\"},
      {"a\0b\rc\td\xC2\x85" "e\x7F\x1B"s, "abc\tde", "abc\tde"},
      {"x\xEF\xBF\xBDy", "xy", "xy"},
      {"\xED\xA0\x80z", "z", "z"},  // a surrogate is not UTF-8
      {"\xC0\xAFz", "z", "z"},      // nor an overlong form
      {"line\\\nnext", "line\nnext", "line\\\nnext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescape(c.in), c.unescaped) << c.in;
    EXPECT_EQ(clean(c.in), c.cleaned) << c.in;
  }
}

TEST(Text, TrimAndUpper) {
  EXPECT_EQ(trimSpace("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(trimSpace("  "), "");
  EXPECT_EQ(upper("vevent"), "VEVENT");
  EXPECT_EQ(upper("\xC5\xBF\xC3\xA9"), "S\xC3\x89");  // long s and é
}

TEST(ParseICS, BOMAndLineEndings) {
  std::string body = wrap("BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:Hi\r\nEND:VEVENT\r\n");
  std::string lf = body;
  std::erase(lf, '\r');
  for (const auto& b : {body, "\xEF\xBB\xBF" + body, lf}) {
    auto ics = parseICS(b);
    ASSERT_TRUE(ics.found);
    const auto& ev = only(ics, "VEVENT");
    ASSERT_EQ(ev.props.size(), 2u);
    EXPECT_EQ(ev.props[1].value, "Hi");
  }
  auto bom = parseICS("\xEF\xBB\xBF");
  EXPECT_FALSE(bom.found);
  EXPECT_TRUE(bom.roots.empty());
  EXPECT_FALSE(parseICS("not a calendar").found);
  EXPECT_FALSE(parseICS("BEGIN:VEVENT\nUID:1\nEND:VEVENT\n").found);  // no VCALENDAR
}

TEST(ParseICS, KeptAndSkipped) {
  auto ics = parseICS(wrap(
      "X-WR-CALNAME:Work\r\nX-WR-TIMEZONE:Europe/Berlin\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Custom\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETTO:+0100\r\n"
      "TZNAME:CET\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:e1\r\nCATEGORIES:x\r\nDESCRIPTION:event\r\n"
      "BEGIN:VALARM\r\nDESCRIPTION:alarm\r\nBEGIN:X-A\r\nEND:X-A\r\nEND:VEVENT\r\nSUMMARY:after alarm\r\nEND:VALARM\r\n"
      "LOCATION:here\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nSUMMARY:todo\r\nEND:VTODO\r\n"
      "BEGIN:VCALENDAR\r\nX-WR-CALNAME:inner\r\nEND:VCALENDAR\r\n"));
  ASSERT_EQ(ics.roots.size(), 1u);
  const auto& cal = ics.roots[0];
  ASSERT_EQ(cal.props.size(), 1u);
  EXPECT_EQ(cal.props[0].value, "Work");
  ASSERT_EQ(cal.children.size(), 2u);
  const auto& tz = cal.children[0];
  EXPECT_EQ(tz.name, "VTIMEZONE");
  ASSERT_EQ(tz.children.size(), 1u);
  EXPECT_EQ(tz.children[0].props.size(), 2u);  // TZNAME dropped
  const auto& ev = cal.children[1];
  // The alarm's DESCRIPTION never reaches the event; its inner END:VEVENT
  // only closes the alarm, so what follows is the event's again.
  std::vector<std::string> got;
  for (const auto& p : ev.props) got.push_back(p.name + "=" + p.value);
  EXPECT_EQ(got, (std::vector<std::string>{"UID=e1", "DESCRIPTION=event", "SUMMARY=after alarm", "LOCATION=here"}));
  EXPECT_TRUE(ev.children.empty());
}

TEST(ParseICS, NestingAndEnds) {
  // A VEVENT at top level is skipped with its content; two calendars give two roots.
  auto ics = parseICS("BEGIN:VEVENT\nUID:x\nEND:VEVENT\nBEGIN:VCALENDAR\nEND:VCALENDAR\nBEGIN:VCALENDAR\nX-WR-CALNAME:b\n"
                      "END:VCALENDAR\n");
  ASSERT_EQ(ics.roots.size(), 2u);
  EXPECT_EQ(ics.roots[1].props.size(), 1u);

  // END:VEVENT closes the components opened inside it; END:VTODO changes nothing.
  ics = parseICS(
      "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nBEGIN:STANDARD\nEND:VTODO\nTZOFFSETTO:+0100\nEND:VTIMEZONE\n"
      "X-WR-CALNAME:cal\nEND:VCALENDAR\n");
  ASSERT_EQ(ics.roots.size(), 1u);
  EXPECT_EQ(ics.roots[0].props.size(), 1u);
  EXPECT_EQ(ics.roots[0].children[0].children[0].props.size(), 1u);

  // Four open components: a fifth BEGIN is skipped with its content.
  ics = parseICS(
      "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nBEGIN:STANDARD\nBEGIN:DAYLIGHT\nBEGIN:VEVENT\nUID:deep\nEND:VEVENT\n"
      "TZOFFSETTO:+0200\nEND:DAYLIGHT\nEND:STANDARD\nEND:VTIMEZONE\nEND:VCALENDAR\n");
  const auto& day = ics.roots[0].children[0].children[0].children[0];
  EXPECT_EQ(day.name, "DAYLIGHT");
  EXPECT_TRUE(day.children.empty());
  ASSERT_EQ(day.props.size(), 1u);
  EXPECT_EQ(day.props[0].value, "+0200");

  // A missing END keeps what was read.
  ics = parseICS("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:open");
  ASSERT_TRUE(ics.found);
  EXPECT_EQ(only(ics, "VEVENT").props.size(), 1u);
}

TEST(ParseICS, FoldSplitsAUTF8Character) {
  // "é" is C3 A9; folding between the two bytes still gives the character.
  auto ics = parseICS(wrap("BEGIN:VEVENT\r\nSUMMARY:caf\xC3\r\n \xA9 au lait\r\nEND:VEVENT\r\n"));
  const auto& ev = only(ics, "VEVENT");
  ASSERT_EQ(ev.props.size(), 1u);
  EXPECT_EQ(ev.props[0].value, "caf\xC3\xA9 au lait");
}

TEST(ParseICS, PropertyCaps) {
  std::string inner = "BEGIN:VEVENT\r\n";
  for (int i = 0; i < 60; ++i) inner += fmt::format("SUMMARY:{}\r\n", i);
  inner += "ORGANIZER:mailto:o@x\r\n";
  for (int i = 0; i < 250; ++i) inner += fmt::format("ATTENDEE:mailto:{}@x\r\n", i);
  inner += "END:VEVENT\r\n";
  auto ics = parseICS(wrap(inner));
  const auto& ev = only(ics, "VEVENT");
  EXPECT_EQ(ev.attendees, 250);
  EXPECT_EQ(ev.held, 200);
  EXPECT_EQ(ev.props.size(), 250u);
  EXPECT_EQ(ev.props[49].value, "49");
  EXPECT_TRUE(ev.identitiesIncomplete);

  // Without a dropped ORGANIZER the list stays complete as far as the reader knows.
  ics = parseICS(wrap("BEGIN:VEVENT\r\nORGANIZER:mailto:o@x\r\nSUMMARY:x\r\nEND:VEVENT\r\n"));
  EXPECT_FALSE(only(ics, "VEVENT").identitiesIncomplete);
}

TEST(ParseICS, FeedWideAttendeeBudget) {
  // 300 events of 200 attendees: the first 10 of each are always kept; the
  // rest come from one budget of 50,000 for the whole feed.
  std::string inner;
  for (int e = 0; e < 300; ++e) {
    inner += "BEGIN:VEVENT\n";
    for (int i = 0; i < 200; ++i) inner += "ATTENDEE:mailto:a@x\n";
    inner += "END:VEVENT\n";
  }
  auto ics = parseICS(wrap(inner));
  ASSERT_FALSE(ics.tooLarge);
  int held = 0;
  for (const auto& ev : ics.roots[0].children) {
    EXPECT_EQ(ev.attendees, 200);
    EXPECT_GE(ev.held, 10);
    held += ev.held;
  }
  EXPECT_EQ(held, 300 * 10 + kAttendeeBudget);
  EXPECT_EQ(ics.roots[0].children[0].held, 200);
  EXPECT_EQ(ics.roots[0].children[299].held, 10);
}

TEST(ParseICS, DroppedLineMarksEveryComponent) {
  std::string big = "DESCRIPTION:" + std::string(kMaxLine, 'x');
  auto ics = parseICS(wrap("BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nBEGIN:VTIMEZONE\r\nTZID:z\r\nEND:VTIMEZONE\r\n"
                           "BEGIN:VEVENT\r\n" + big + "\r\nEND:VEVENT\r\n"));
  ASSERT_TRUE(ics.found);
  EXPECT_TRUE(ics.roots[0].identitiesIncomplete);
  for (const auto& c : ics.roots[0].children) {
    EXPECT_TRUE(c.identitiesIncomplete) << c.name;
    for (const auto& p : c.props) EXPECT_NE(p.name, "DESCRIPTION");
  }
}

TEST(ParseICS, ComponentAndPropertyLimits) {
  // 100,000 kept components read; one more stops the read.
  std::string events;
  events.reserve(30u * kMaxComponents);
  for (int i = 1; i < kMaxComponents; ++i) events += "BEGIN:VEVENT\nEND:VEVENT\n";
  auto ics = parseICS(wrap(events));
  EXPECT_FALSE(ics.tooLarge);
  EXPECT_EQ(ics.roots[0].children.size(), std::size_t(kMaxComponents - 1));
  ics = parseICS(wrap(events + "BEGIN:VEVENT\nEND:VEVENT\n"));
  EXPECT_TRUE(ics.tooLarge);
  EXPECT_TRUE(ics.found);

  // 500,000 counted properties read; the 500,001st stops the read. Each
  // event holds 10 kept lines, and attendees beyond the 10th do not count.
  std::string props;
  std::string ev = "BEGIN:VEVENT\n";
  for (int i = 0; i < 10; ++i) ev += "ATTENDEE:a\n";
  for (int i = 0; i < 5; ++i) ev += "ATTENDEE:b\n";  // uncounted
  ev += "END:VEVENT\n";
  for (int i = 0; i < kMaxProps / 10; ++i) props += ev;
  ics = parseICS(wrap(props));
  EXPECT_FALSE(ics.tooLarge);
  ics = parseICS(wrap(props + "BEGIN:VEVENT\nUID:x\nEND:VEVENT\n"));
  EXPECT_TRUE(ics.tooLarge);
}

TEST(ParseICS, JunkIsHarmless) {
  // Random bytes, lone quotes, unterminated parameters and invalid UTF-8
  // never fail and never reach the tree outside a component.
  std::string junk = "BEGIN:VCALENDAR\n\xFF\xFE\n;;;\n:::\nX;\"\n\"\nBEGIN\nEND\nBEGIN:\nEND:\n"
                     "SUMMARY;CN=\"unterminated:x\nUID;A=:ok\nEND:VCALENDAR\nSUMMARY:outside\n";
  auto ics = parseICS(junk);
  ASSERT_EQ(ics.roots.size(), 1u);
  EXPECT_TRUE(ics.roots[0].props.empty());
}

}  // namespace
}  // namespace velmo::calendar
