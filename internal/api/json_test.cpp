/*
 * Checks the JSON writer, reader and binder, and the time and date types, by comparing exact
 * output text, decoded values and error details. Small described records go through Marshal and
 * Unmarshal, so the binder picks a reader or writer from each member's type. Lower-level helpers
 * such as AppendJsonString, NulPath and MergeObjects are called directly. Most tests loop over a
 * table of cases and print the failing input; they share only the record types, no state.
 */
#include "api/json.hpp"

#include <gtest/gtest.h>

#include "api/time.hpp"

namespace velmo::api {
namespace {

struct InputItem {
  std::string name;
  std::int64_t qty = 0;
};
// The binder sees only the members listed here, and the list order is the order they are written
// in.
BOOST_DESCRIBE_STRUCT(InputItem, (), (name, qty))

struct Input {
  std::string title;
  Opt<std::int64_t> position;
  Opt<std::string> name;
  // Opt consumes a null before its inner type sees it, so here null sets the Null flag and leaves
  // the raw text empty.
  Opt<RawJSON> accent;
  std::vector<InputItem> items;
  std::optional<std::string> note;
  std::map<std::string, std::int64_t> counts;
  // Without the Opt wrapper, a null is kept as the four-character text "null".
  RawJSON extra;
  bool done = false;
  std::string default_;  // a keyword, JSON name "default"
};
BOOST_DESCRIBE_STRUCT(Input, (), (title, position, name, accent, items, note, counts, extra, done, default_))

struct Out {
  // Declared before `a` so that declaration order and sorted order give different output.
  std::string b;
  std::optional<std::string> a;
  Omittable<std::int64_t> c;
  std::vector<std::string> list;
  std::map<std::string, std::vector<std::string>> details;
  RawJSON raw;
};
BOOST_DESCRIBE_STRUCT(Out, (), (b, a, c, list, details, raw))

TEST(JsonWrite, MembersInDeclarationOrderNullsAndOmissions) {
  Out o;
  o.b = "x";
  // The empty optional `a` is written as null, while the empty Omittable `c` loses its key as
  // well.
  EXPECT_EQ(*json::Marshal(o), R"({"b":"x","a":null,"list":[],"details":{},"raw":null})");
  o.a = "y";
  o.c = 3;
  o.list = {"p", "q"};
  // The map is filled with "z" first but holds its keys sorted, so "a" is written first.
  o.details = {{"z", {"1"}}, {"a", {"2", "3"}}};
  // White space between tokens is dropped on writing; the space inside the string "a b" belongs to
  // the value and stays.
  o.raw = RawJSON(R"( { "k" : [1, 2 ,"a b"] } )");
  EXPECT_EQ(*json::Marshal(o),
            R"({"b":"x","a":"y","c":3,"list":["p","q"],"details":{"a":["2","3"],"z":["1"]},"raw":{"k":[1,2,"a b"]}})");
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\b\f")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
      {"Überblick 😀", "\"Überblick 😀\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWrite, NumbersAndFailures) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1, "1"}, {1.5, "1.5"}, {-0.25, "-0.25"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.0, "123456789"}};
  for (const auto& c : cases) EXPECT_EQ(*json::Marshal(c.v), c.want);
  // A value with no JSON form makes the whole Marshal call fail, so no partial text is returned.
  EXPECT_FALSE(json::Marshal(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(json::Marshal(RawJSON("{bad")));
}

// "TITLE" and "title" resolve to the same member, so text order decides, not the exactness of the
// match: swapped, the value of "TITLE" would remain.
TEST(JsonRead, Rules) {
  Input in;
  auto st = json::Unmarshal(R"({
    "TITLE": "exact wins later?", "title": "t", "Position": 4, "unknown": {"deep": [1, 2]},
    "name": null, "items": [{"name": "a", "qty": 1}, {"NAME": "b"}], "note": "n", "counts": {"x": 1},
    "extra": {"keep" :  "spacing"}, "done": true, "default": "d"
  })",
                            in);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(in.title, "t");  // read twice, in order: the later wins
  EXPECT_TRUE(in.position.Set);
  EXPECT_EQ(in.position.Value, 4);
  EXPECT_TRUE(in.name.Set && in.name.Null);
  EXPECT_FALSE(in.accent.Set);
  ASSERT_EQ(in.items.size(), 2u);
  EXPECT_EQ(in.items[1].name, "b");
  EXPECT_EQ(in.note, "n");
  EXPECT_EQ(in.counts.at("x"), 1);
  EXPECT_EQ(in.extra.text, R"({"keep" :  "spacing"})");
  EXPECT_TRUE(in.done);
  EXPECT_EQ(in.default_, "d");

  // Null leaves plain members alone and empties nullable ones.
  ASSERT_TRUE(json::Unmarshal(R"({"title": null, "note": null, "items": null, "extra": null})", in));
  EXPECT_EQ(in.title, "t");
  EXPECT_FALSE(in.note);
  EXPECT_TRUE(in.items.empty());
  EXPECT_EQ(in.extra.text, "null");
}

TEST(JsonRead, OptAbsentNullSet) {
  struct Case {
    const char* body;
    bool set, null;
    std::string value;
  } cases[] = {
      {R"({})", false, false, ""},
      {R"({"name": null})", true, true, ""},
      {R"({"name": "x"})", true, false, "x"},
      {R"({"name": "x", "name": null})", true, true, "x"},  // Value stays as it was
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since flags set by an earlier read would persist.
    Input in;
    ASSERT_TRUE(json::Unmarshal(c.body, in)) << c.body;
    EXPECT_EQ(in.name.Set, c.set) << c.body;
    EXPECT_EQ(in.name.Null, c.null) << c.body;
    EXPECT_EQ(in.name.Value, c.value) << c.body;
  }
  Input in;
  ASSERT_TRUE(json::Unmarshal(R"({"accent": {"a" : 1}})", in));
  EXPECT_EQ(in.accent.Value.text, R"({"a" : 1})");
}

// Paths grow from the inside out: "name" fails, the list adds [1] because one element is already
// stored, then the record adds "items". Opt adds no step of its own. Integers must be plain
// digits, so 1e2 is refused although it equals 100, and the twenty nines overflow 64 bits at the
// last digit.
TEST(JsonRead, TypeErrorsNameThePath) {
  struct Case {
    const char* body;
    const char* path;
  } cases[] = {
      {R"({"title": 5})", "title"},
      {R"({"position": "3"})", "position"},
      {R"({"position": 1.5})", "position"},
      {R"({"position": 1e2})", "position"},
      {R"({"position": 99999999999999999999})", "position"},
      {R"({"items": [{"name": "a"}, {"name": 7}]})", "items[1].name"},
      {R"({"items": {"name": "a"}})", "items"},
      {R"({"counts": {"k": true}})", "counts.k"},
      {R"({"done": "yes"})", "done"},
      {R"({"items": [1]})", "items[0]"},
  };
  for (const auto& c : cases) {
    Input in;
    auto st = json::Unmarshal(c.body, in);
    ASSERT_FALSE(st) << c.body;
    auto* te = st.error().As<json::TypeError>();
    ASSERT_NE(te, nullptr) << st.error().Text();
    EXPECT_EQ(te->path, c.path) << c.body;
  }
}

// Some bodies, such as "[1 2]" and "01", also have the wrong type for a record. Unmarshal rescans
// the text after a failed read, so the syntax error takes precedence. In "{} {}" the first value
// reads well and the leftover text fails.
TEST(JsonRead, SyntaxErrors) {
  for (const char* body : {"", "{", R"({"a":})", R"({"a":1,})", "[1 2]", R"({"a":"\x"})", "01", "1.", "-",
                           "{\"a\":\"\x01\"}", "tru", "{} {}", "\"\\ud800"}) {
    Input in;
    auto st = json::Unmarshal(body, in);
    ASSERT_FALSE(st) << body;
    EXPECT_NE(st.error().As<json::SyntaxError>(), nullptr) << body;
  }
}

// A valid surrogate pair joins into one character; a lone surrogate or a bad byte becomes U+FFFD,
// here as its three UTF-8 bytes.
TEST(JsonRead, StringsAndNul) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\u00fc\ud83d\ude00")", "ü😀"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},  // lone surrogate
      {"\"bad\xff\xfe\"", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(json::Unmarshal(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(JsonRead, SkipKeepsExactText) {
  json::Reader r(R"(  {"a": [1, {"b": "}\"]"}], "c" : -1.5e3}  )");
  std::string_view raw;
  ASSERT_TRUE(r.Skip(&raw));
  // The outer white space is excluded and the inner spacing kept; the brackets and escaped quote
  // inside the string do not end the value early.
  EXPECT_EQ(raw, R"({"a": [1, {"b": "}\"]"}], "c" : -1.5e3})");
  EXPECT_TRUE(r.Finish());
  std::string deep(20000, '[');
  // The brackets balance, so only the nesting depth can cause the refusal.
  EXPECT_FALSE(json::Valid(deep + std::string(20000, ']')));
  EXPECT_TRUE(json::Valid(std::string(100, '[') + std::string(100, ']')));
}

// In the second case "b" comes first in the text, but "a" sorts first and its path is reported. In
// the escaped-backslash case, the text is a backslash followed by "u0000", which holds no NUL.
TEST(JsonNul, PathOfTheFirstNulInSortedOrder) {
  struct Case {
    std::string raw;
    std::optional<std::string> path;
  } cases[] = {
      {R"("a\u0000")", "m"},
      {R"({"b": "\u0000", "a": {"z": "\u0000"}})", "m.a.z"},
      {R"([{"x": 1}, ["ok", "\u0000"]])", "m[1][1]"},
      {R"({"k\u0000": 1})", "m"},
      {R"({"a": "\u0000", "a": "fine"})", std::nullopt},  // the later duplicate is what counts
      {R"("\\u0000")", std::nullopt},
      {R"({"a": )", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json::NulPath(c.raw, "m"), c.path) << c.raw;
  std::string deep = std::string(5000, '[') + R"("\u0000")" + std::string(5000, ']');
  auto p = json::NulPath(deep, "m");
  ASSERT_TRUE(p);
  // One character for "m" plus three for each of the 5000 "[0]" steps: 15001.
  EXPECT_EQ(p->size(), 1 + 5000 * 3);
}

TEST(JsonMerge, NestedObjectsSortedKeys) {
  // Inside "o", "a" survives, "b" is replaced and "c" is added. A null in the patch is stored as a
  // value and does not delete the key.
  auto m = json::MergeObjects(R"({"z":1,"o":{"a":1,"b":2},"s":"<&>"})", R"({"o":{"b":3,"c":[1]},"n":null})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->text, R"({"n":null,"o":{"a":1,"b":3,"c":[1]},"s":"<&>","z":1})");
  EXPECT_EQ(json::MergeObjects("", R"({"a":1})")->text, R"({"a":1})");
  EXPECT_FALSE(json::MergeObjects("{", "{}"));
}

TEST(Time, WriteAndBind) {
  Time t = Time::FromUnix(1741079107, 999900000, 0);  // 2025-03-04T09:05:07.9999Z
  // Fractions are cut to milliseconds, not rounded: .9999 gives .999, so the second never carries
  // over.
  EXPECT_EQ(t.Format(), "2025-03-04T09:05:07.999Z");
  Time zoned;
  ASSERT_TRUE(zoned.Bind("2025-03-04T11:05:07.12+02:00"));
  EXPECT_EQ(*json::Marshal(zoned), R"("2025-03-04T09:05:07.120Z")");
  // Output is in UTC, but the offset that was read is still remembered, in minutes.
  EXPECT_EQ(zoned.OffsetMinutes(), 120);

  // The year limit applies after conversion to UTC: 9999-12-31T23:59:59-00:01 lands in year 10000,
  // and midnight of year 0 at +00:01 falls a minute before that year.
  struct Case {
    const char* in;
    bool ok;
    const char* utc;
  } cases[] = {
      {"2025-01-02T10:00:00 02:00", true, "2025-01-02T08:00:00.000Z"},
      {"  2025-01-02T10:00:00Z ", true, "2025-01-02T10:00:00.000Z"},
      {"2025-01-02T10:00:00-01:30", true, "2025-01-02T11:30:00.000Z"},
      {"2025-01-02T10:00:00.123456789Z", true, "2025-01-02T10:00:00.123Z"},
      {"2025-01-02", false, ""},
      {"2025-01-02T10:00:00", false, ""},
      {"2025-02-30T10:00:00Z", false, ""},
      {"2025-01-02T24:00:00Z", false, ""},
      {"2025-01-02T10:00:00.Z", false, ""},
      // Only instants whose UTC form has a four-digit year.
      {"9999-12-31T23:59:59.999Z", true, "9999-12-31T23:59:59.999Z"},
      {"9999-12-31T23:59:59-00:01", false, ""},
      {"0000-01-01T00:00:00Z", true, "0000-01-01T00:00:00.000Z"},
      {"0000-01-01T00:30:00+00:30", true, "0000-01-01T00:00:00.000Z"},
      {"0000-01-01T00:00:00+00:01", false, ""},
  };
  for (const auto& c : cases) {
    Time v;
    auto st = v.Bind(c.in);
    EXPECT_EQ(bool(st), c.ok) << c.in;
    if (st) {
      EXPECT_EQ(v.Format(), c.utc) << c.in;
    }
  }
  // Negative milliseconds must round down to second -1 with 999 ms, not toward zero.
  Time from_ms(FromUnixMillis(-1));
  EXPECT_EQ(from_ms.Format(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(UnixMillis(from_ms.Millis()), -1);
}

TEST(Time, ReadJSON) {
  // Not described to the binder, so the members are read one by one and never as a whole record.
  struct T {
    Time at;
    std::optional<Time> maybe;
    Date day;
  };
  T v;
  ASSERT_TRUE(json::Unmarshal(R"("2025-01-02T10:00:00Z")", v.at));
  EXPECT_FALSE(json::Unmarshal("5", v.at));
  EXPECT_FALSE(json::Unmarshal(R"("yesterday")", v.at));
  ASSERT_TRUE(json::Unmarshal("null", v.maybe));
  EXPECT_FALSE(v.maybe);
  ASSERT_TRUE(json::Unmarshal(R"("2024-02-29")", v.day));
  EXPECT_EQ(*json::Marshal(v.day), R"("2024-02-29")");
  // 2023 is not a leap year, unlike 2024 above; the next case fails because the month has one
  // digit.
  EXPECT_FALSE(json::Unmarshal(R"("2023-02-29")", v.day));
  EXPECT_FALSE(json::Unmarshal(R"("2023-2-28")", v.day));
}

}  // namespace
}  // namespace velmo::api
