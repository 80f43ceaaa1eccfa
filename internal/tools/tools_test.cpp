/*
 * Builds small tools from described argument structs and checks the path of a call: the schema
 * text made from the struct, registration, hooks, argument decoding, the handler's transaction,
 * and the JSON or error that comes out. The fixture opens a database for its test and builds a
 * registry of three tools, two of which echo their arguments, so the result text shows what the
 * decoder produced. Tests of schemas, start-up errors and the free helpers for messages, limits,
 * ids and stripped results do without the fixture. Errors are mostly compared by exact text, so a
 * reworded message fails here.
 */
#include "tools/tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "testutil/testutil.hpp"
#include "valid/valid.hpp"

namespace velmo::tools {

struct SearchArgs {
  std::string query;
  // Omittable keeps a member out of the schema's "required" list. Null counts as left out, and the
  // echoed result then drops the member altogether.
  api::Omittable<std::vector<std::string>> types;
  api::Omittable<std::int64_t> limit;
};
// The empty first list is for base classes, the second for members. Reflection sees just the
// members listed here, in this order, so a new field must be added to both the struct and this
// line.
BOOST_DESCRIBE_STRUCT(SearchArgs, (), (query, types, limit))

struct GetArgs {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetArgs, (), (id))

struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

namespace {

// The keys must match the members of SearchArgs one for one, each with a non-empty text; New
// throws on a missing, empty or surplus entry.
const ArgDescriptions kSearchArgs = {
    {"query", "Words to find."}, {"types", "Kinds of record."}, {"limit", "How many."}};

// Tools that answer their decoded arguments.
Tool searchTool() {
  return New<SearchArgs>("search", "Search", "Finds records.", kSearchArgs,
                         [](const Context&, const db::Tx&, const SearchArgs& a) -> Result<SearchArgs> { return a; });
}
Tool getTool() {
  return New<GetArgs>("get_note", "Get a note", "One note.", {{"id", "The note's id."}},
                      [](const Context&, const db::Tx&, const GetArgs& a) -> Result<GetArgs> { return a; });
}
Tool todayTool() {
  // An empty description map is accepted because NoArgs has no members to describe.
  return New<NoArgs>("today", "Today", "The day.", {},
                     [](const Context&, const db::Tx& tx, const NoArgs&) -> Result<api::RawJSON> {
                       // Starts at 0 so that {"ran":1} can appear only if the query really ran in
                       // the transaction handed to the tool.
                       std::int64_t one = 0;
                       TRY(tx.QueryRow("SELECT 1").Scan(one));
                       return api::RawJSON("{\"ran\":" + std::to_string(one) + "}");
                     });
}

class ToolsTest : public ::testing::Test {
 protected:
  // No migration is needed, since the one statement these tools run, SELECT 1, touches no table. A
  // fatal assertion here makes gtest skip the test body, so db_ is not dereferenced while empty.
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
  }

  // The extra tools follow the three standard ones and must not reuse the names search, today or
  // get_note, because a repeated name makes NewRegistry throw.
  Registry registry(std::vector<Tool> extra = {}) {
    std::vector<Tool> list{searchTool(), todayTool(), getTool()};
    list.insert(list.end(), extra.begin(), extra.end());
    return NewRegistry(*db_, std::move(list));
  }

  // The call's result text, or its error as "<status> <code>: <message>".
  std::string call(const Registry& reg, std::string_view name, std::string_view args) {
    auto out = reg.Call(ctx_, name, args);
    if (out) return out->text;
    // AsError yields nothing for an error that has no API form; its plain text is then returned
    // without status or code.
    auto e = api::AsError(out.error());
    return e ? e->Text() : out.error().Text();
  }

  // Members are destroyed in reverse order, so db_ goes before the directory that holds its file.
  testutil::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  Context ctx_ = Context::Background();
};

TEST(Schema, PropertiesInMemberOrder) {
  Tool t = searchTool();
  // Comparing the whole text pins the order of the properties as well as their content. Just query
  // is required, the other two being Omittable.
  EXPECT_EQ(
      t.Schema->JSON,
      R"({"type":"object","properties":{"query":{"type":"string","description":"Words to find."},)"
      R"("types":{"type":["null","array"],"description":"Kinds of record.","items":{"type":"string"}},)"
      R"("limit":{"type":"integer","description":"How many."}},"required":["query"],"additionalProperties":false})");
  // With no arguments the "required" key is absent rather than an empty list, while "properties"
  // stays as an empty object.
  EXPECT_EQ(todayTool().Schema->JSON, R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Schema, EnumReplacesTheValuesOfOneProperty) {
  Tool t = searchTool();
  // Enum leaves the tool it is called on alone and returns a changed one: t keeps no values, a has
  // x and y, and b has open alone, because a second call replaces the list instead of adding to
  // it.
  Tool a = t.Enum("query", {"x", "y"});
  Tool b = a.Enum("query", {"open"});
  EXPECT_EQ(t.Schema->Find("query")->Enum, std::vector<std::string>{});
  EXPECT_EQ(a.Schema->Find("query")->Enum, (std::vector<std::string>{"x", "y"}));
  EXPECT_NE(b.Schema->JSON.find(R"("query":{"type":"string","description":"Words to find.","enum":["open"]})"),
            std::string::npos)
      << b.Schema->JSON;
  // Copying a Tool shares the schema object, so both copies point to the same one.
  Tool copy = b;
  EXPECT_EQ(copy.Schema.get(), b.Schema.get());
}

TEST(StartUp, ProgrammingErrorsThrow) {
  auto fn = [](const Context&, const db::Tx&, const GetArgs&) -> Result<api::RawJSON> { return api::RawJSON("{}"); };
  // Returns the exception's text as a string of its own, since what() points into an exception
  // that is gone after the handler. Another exception type is not caught here and fails the test.
  auto message = [](auto f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message([&] { New<GetArgs>("get_note", "", "d", {}, fn); }),
            "tools: get_note: the argument id has no description");
  // An empty description is treated exactly like a missing one.
  EXPECT_EQ(message([&] {
              New<GetArgs>("get_note", "", "d", {{"id", ""}}, fn);
            }),
            "tools: get_note: the argument id has no description");
  // The check also runs the other way: ids is described but GetArgs has no such member, which
  // catches a misspelt key.
  EXPECT_EQ(message([&] {
              New<GetArgs>("get_note", "", "d", {{"id", "x"}, {"ids", "y"}}, fn);
            }),
            "tools: get_note: no argument ids to describe");
  EXPECT_EQ(message([&] { getTool().Enum("status", {"a"}); }), R"(tools: get_note has no argument "status")");

  testutil::TempDir dir;
  auto database = db::DB::Open(dir / "velmo.db");
  ASSERT_TRUE(database);
  // The fields are blanked on finished tools, so that it is NewRegistry and not New that has to
  // refuse them.
  auto unnamed = getTool();
  unnamed.Name.clear();
  auto undescribed = getTool();
  undescribed.Description.clear();
  EXPECT_EQ(message([&] { NewRegistry(**database, {unnamed}); }),
            R"(tools: "" is unnamed, undescribed or registered twice)");
  EXPECT_EQ(message([&] { NewRegistry(**database, {undescribed}); }),
            R"(tools: "get_note" is unnamed, undescribed or registered twice)");
  // The two get_note tools are kept apart by another one, so comparing neighbours would not be
  // enough to find the repeat.
  EXPECT_EQ(message([&] {
              NewRegistry(**database, {getTool(), todayTool(), getTool()});
            }),
            R"(tools: "get_note" is unnamed, undescribed or registered twice)");
}

TEST_F(ToolsTest, ToolsKeepTheirOrder) {
  auto reg = registry();
  auto list = reg.Tools();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "search");
  EXPECT_EQ(list[0].Title, "Search");
  EXPECT_EQ(list[1].Name, "today");
  EXPECT_EQ(list[2].Name, "get_note");
}

TEST_F(ToolsTest, DecodesArguments) {
  auto reg = registry();
  const std::string nulText = "can't contain a null character";
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      // Nothing at all is the empty object.
      {"today", "", R"({"ran":1})"},
      {"today", " \n\t ", R"({"ran":1})"},
      {"today", "null", R"({"ran":1})"},
      {"today", " null ", R"({"ran":1})"},
      {"today", "{}", R"({"ran":1})"},
      {"today", R"({"x":1})", "422 invalid_arguments: Invalid arguments: x isn't an argument of this tool."},
      // Values decode into the record; an optional member may be null.
      {"search", R"({"query":"a","types":["x","y"],"limit":5})", R"({"query":"a","types":["x","y"],"limit":5})"},
      {"search", R"({"query":"a","types":null,"limit":null})", R"({"query":"a"})"},
      // Names are compared exactly.
      {"search", R"({"Query":"a"})", "422 invalid_arguments: Invalid arguments: Query isn't an argument of this tool."},
      // Required members.
      {"get_note", R"({"id":null})", "422 invalid_arguments: Invalid arguments: id is required."},
      {"get_note", R"({})", "422 invalid_arguments: Invalid arguments: id is required."},
      {"get_note", "", "422 invalid_arguments: Invalid arguments: id is required."},
      {"get_note", " \n ", "422 invalid_arguments: Invalid arguments: id is required."},
      {"get_note", "null", "422 invalid_arguments: Invalid arguments: id is required."},
      {"search", R"({"limit":5})", "422 invalid_arguments: Invalid arguments: query is required."},
      // Wrong kinds.
      {"search", R"({"query":"a","limit":"5"})",
       "422 invalid_arguments: Invalid arguments: limit must be a whole number."},
      {"search", R"({"query":"a","limit":2.5})",
       "422 invalid_arguments: Invalid arguments: limit must be a whole number."},
      {"search", R"({"query":"a","limit":1e30})",
       "422 invalid_arguments: Invalid arguments: limit must be a whole number."},
      {"get_note", R"({"id":5})", "422 invalid_arguments: Invalid arguments: id must be a string."},
      {"search", R"({"query":"a","types":"x"})", "422 invalid_arguments: Invalid arguments: types must be a list."},
      {"search", R"({"query":"a","types":[1]})", "422 invalid_arguments: Invalid arguments: types must be a string."},
      {"search", R"({"query":{}})", "422 invalid_arguments: Invalid arguments: query must be a string."},
      // NUL characters, at any depth, before the unknown-member check.
      {"search", R"({"query":"a\u0000"})", "422 invalid_arguments: Invalid arguments: query " + nulText + "."},
      {"search", R"({"query":"a","types":["x","\u0000"]})",
       "422 invalid_arguments: Invalid arguments: types " + nulText + "."},
      {"search", R"({"zz":{"k":["\u0000"]}})", "422 invalid_arguments: Invalid arguments: zz " + nulText + "."},
      {"search", R"({"query":{"\u0000":1}})", "422 invalid_arguments: Invalid arguments: query " + nulText + "."},
      {"search", R"({"a\u0000":"x","query":"a"})", "422 invalid_arguments: Invalid arguments: " + nulText + "."},
      {"search", R"({"b\u0000":"x","a":"\u0000"})", "422 invalid_arguments: Invalid arguments: a " + nulText + "."},
      {"today", R"({"a":"\u0000"})", "422 invalid_arguments: Invalid arguments: a " + nulText + "."},
      // Anything but an object.
      {"today", "[]", "422 invalid_arguments: Invalid arguments: The arguments must be a JSON object."},
      {"today", R"("x")", "422 invalid_arguments: Invalid arguments: The arguments must be a JSON object."},
      {"today", "5", "422 invalid_arguments: Invalid arguments: The arguments must be a JSON object."},
      {"today", "{", "422 invalid_arguments: Invalid arguments: The arguments must be a JSON object."},
      {"today", R"({"a":})", "422 invalid_arguments: Invalid arguments: The arguments must be a JSON object."},
      {"today", "{} {}", "422 invalid_arguments: Invalid arguments: The arguments must be a JSON object."},
      // The first failing step decides.
      {"get_note", R"({"x":1})", "422 invalid_arguments: Invalid arguments: x isn't an argument of this tool."},
      {"search", R"({"limit":"x"})", "422 invalid_arguments: Invalid arguments: query is required."},
  };
  // The tool and its input are printed on failure, as the rows carry no name of their own.
  for (const auto& c : cases) EXPECT_EQ(call(reg, c.tool, c.args), c.want) << c.tool << " " << c.args;
}

TEST_F(ToolsTest, ArgumentProblemsCarryTheirDetails) {
  auto reg = registry();
  // The offending name itself can't be repeated in the answer, so the problem is filed under
  // "base", which stands for the arguments as a whole and is left out of the message.
  auto out = reg.Call(ctx_, "search", R"({"a\u0000":1})");
  ASSERT_FALSE(out);
  auto e = api::AsError(out.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 422);
  EXPECT_EQ(e->Details, (api::FieldDetails{{"base", {"can't contain a null character"}}}));
}

TEST_F(ToolsTest, UnknownToolsAndNamesInAnotherCase) {
  auto reg = registry();
  // Names are matched exactly, so Search doesn't find search. The empty arguments would be refused
  // for search itself, but the lookup error is what comes back.
  for (std::string name : {"Search", "nope", ""}) {
    auto out = reg.Call(ctx_, name, "");
    ASSERT_FALSE(out) << name;
    EXPECT_TRUE(out.error().Is(ErrNoSuchTool())) << out.error().Text();
    EXPECT_EQ(out.error().Text(), "tools: no such tool");
  }
}

TEST_F(ToolsTest, BeforeHooksRunFirstAndTheirErrorsWin) {
  auto reg = registry();
  std::vector<std::string> ran;
  reg.Before = {[&](const Context&) -> Status {
                  ran.push_back("first");
                  return {};
                },
                [&](const Context&) -> Status {
                  ran.push_back("second");
                  return {};
                }};
  // The arguments are deliberately wrong: the error shows decoding failed, and the list of names
  // shows that both hooks had run by then, in order.
  EXPECT_EQ(call(reg, "get_note", "[]"),
            "422 invalid_arguments: Invalid arguments: The arguments must be a JSON object.");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  // Static, so that the hook below can use it without a capture.
  static const Error stop = Error::New("sweep failed");
  bool later = false;
  // Assigning replaces the two earlier hooks. The first one now fails, and the second records
  // whether it was reached.
  reg.Before = {[](const Context&) -> Status { return Fail(stop); },
                [&](const Context&) -> Status {
                  later = true;
                  return {};
                }};
  // Both bad and good arguments give the hook's error, which places the hooks before decoding and
  // before the tool.
  for (std::string args : {"[]", R"({"id":"x"})"}) {
    auto out = reg.Call(ctx_, "get_note", args);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Same(stop)) << out.error().Text();
  }
  EXPECT_FALSE(later);
}

TEST_F(ToolsTest, ToolErrorsAreReported) {
  static const Error plain = Error::New("disk on fire");
  // Makes a tool whose handler fails with whatever the given function returns. The function is
  // captured by copy because the handler runs long after this parameter is gone.
  auto failing = [](std::string name, std::function<Status()> fail) {
    return New<NoArgs>(name, "", "Fails.", {},
                       [fail](const Context&, const db::Tx&, const NoArgs&) -> Result<api::RawJSON> {
                         TRY(fail());
                         return api::RawJSON("{}");
                       });
  };
  // Four sorts of failure: validation errors under a wrapper, a single bad parameter, a ready API
  // error, and an ordinary error with no API form.
  auto reg = registry({
      failing("validation",
              [] {
                valid::Errors errs;
                errs.Add("title", "can't be blank");
                errs.Add("base", "is wrong");
                return Status(Fail(errs.Err().error().Wrap("saving")));
              }),
      failing("parameter", [] { return Status(Fail(api::ParamError("cursor", "is invalid").ToError())); }),
      failing("missing",
              [] {
                return Status(Fail(api::Error{404, "not_found", "Not found.", {}, {}}.ToError()));
              }),
      failing("plain", [] { return Status(Fail(plain.Wrap("reading"))); }),
  });
  // The wrapping text "saving" doesn't show. Validation errors become the same 422 that bad
  // arguments give, with the "base" text standing without a name.
  EXPECT_EQ(call(reg, "validation", ""), "422 invalid_arguments: Invalid arguments: is wrong; title can't be blank.");
  auto v = reg.Call(ctx_, "validation", "");
  ASSERT_FALSE(v);
  EXPECT_EQ(api::AsError(v.error())->Details,
            (api::FieldDetails{{"base", {"is wrong"}}, {"title", {"can't be blank"}}}));
  EXPECT_EQ(call(reg, "parameter", ""), "422 invalid_arguments: Invalid arguments: cursor is invalid.");
  EXPECT_EQ(call(reg, "missing", ""), "404 not_found: Not found.");
  // An ordinary error stays recognisable through its wrapper but gains no API form, so a caller
  // can tell it from a problem with the request.
  auto p = reg.Call(ctx_, "plain", "");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(plain));
  EXPECT_FALSE(api::AsError(p.error()));
}

// Names sort by byte value, so Z comes before limit. A name with several messages is repeated for
// each: limit with a and b gives "limit a; limit b".
TEST(Invalid, MessageInNameOrder) {
  struct Case {
    api::FieldDetails details;
    std::string want;
  } cases[] = {
      {{{"to", {"must be a date, YYYY-MM-DD"}}, {"from", {"must be a date, YYYY-MM-DD"}}},
       "Invalid arguments: from must be a date, YYYY-MM-DD; to must be a date, YYYY-MM-DD."},
      {{{"base", {"The arguments must be a JSON object"}}}, "Invalid arguments: The arguments must be a JSON object."},
      {{{"limit", {"a", "b"}}, {"Z", {"c"}}}, "Invalid arguments: Z c; limit a; limit b."},
  };
  for (const auto& c : cases) {
    auto e = api::AsError(invalid(c.details));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, 422);
    EXPECT_EQ(e->Code, "invalid_arguments");
    EXPECT_EQ(e->Message, c.want);
    EXPECT_EQ(e->Details, c.details);
  }
}

TEST(Limit, DefaultsAndBounds) {
  struct Case {
    std::int64_t n;
    int want;  // 0: refused
  } cases[] = {{0, 20}, {1, 1}, {50, 50}, {51, 0}, {-1, 0}, {std::int64_t(1) << 40, 0}};
  for (const auto& c : cases) {
    auto got = Limit(c.n);
    if (c.want) {
      ASSERT_TRUE(got) << c.n;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.n;
    auto e = api::AsError(got.error());
    EXPECT_EQ(e->Message, "Invalid arguments: limit must be a whole number from 1 to 50.");
    EXPECT_EQ(e->Details, (api::FieldDetails{{"limit", {"must be a whole number from 1 to 50"}}}));
  }
}

// The list alternates names and values. An empty value passes as not given, a last name without a
// value is ignored, and checking stops at the first bad value, so abc and def together report just
// person_id.
TEST(IDs, FirstBadValueAnswers) {
  const std::string good = "01hv8xk2m3n4p5q6r7s8t9vwxy";
  ASSERT_EQ(good.size(), 26u);
  struct Case {
    std::initializer_list<std::string_view> pairs;
    std::string want;  // the refused name, or empty
  };
  // Each copy differs from the good id in one character. The letters i, l, o and u and the capital
  // H are refused, though a small h is fine. The digit 8 is refused only in front; the good id has
  // one at index 4.
  std::string upper = good, i = good, l = good, o = good, u = good, eight = good;
  upper[5] = 'H';
  i[5] = 'i';
  l[5] = 'l';
  o[5] = 'o';
  u[5] = 'u';
  eight[0] = '8';
  // The pairs hold views into the strings above, which must therefore outlive this array.
  const Case cases[] = {
      {{"person_id", ""}, ""},
      {{"person_id", good, "project_id", good}, ""},
      {{"person_id", good, "trailing"}, ""},
      {{"person_id", upper}, "person_id"},
      {{"person_id", i}, "person_id"},
      {{"person_id", l}, "person_id"},
      {{"person_id", o}, "person_id"},
      {{"person_id", u}, "person_id"},
      {{"person_id", eight}, "person_id"},
      {{"person_id", std::string_view(good).substr(1)}, "person_id"},
      {{"person_id", "abc", "project_id", "def"}, "person_id"},
      {{"person_id", "", "project_id", "def"}, "project_id"},
  };
  for (const auto& c : cases) {
    auto st = IDs(c.pairs);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(api::AsError(st.error())->Details, (api::FieldDetails{{c.want, {"must be an id"}}}));
  }
}

struct Row {
  std::string id;
  std::string description_html;
  double score = 0;
  std::int64_t big = 0;
};
BOOST_DESCRIBE_STRUCT(Row, (), (id, description_html, score, big))

TEST(Strip, RemovesNamedMembers) {
  // The number is 2^53 + 1, which a double can't hold; it would come back ending in 992. Its exact
  // return shows that integers aren't passed through floating point.
  std::vector<Row> rows{{"a", "<p>x</p>", 1.5, 9007199254740993}, {"b", "", 0, 0}};
  auto list = Strip(rows, {"description_html", "score"});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->text, R"([{"id":"a","big":9007199254740993},{"id":"b","big":0}])");
  auto one = Strip(rows[0], {"description_html"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, R"({"id":"a","score":1.5,"big":9007199254740993})");
  // Names are matched against object members, not values, so a string equal to the name stays in
  // the list.
  auto texts = Strip(std::vector<std::string>{"description_html", "x"}, {"description_html"});
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->text, R"(["description_html","x"])");
  // Stripping reaches the top object or the objects directly in a top list, and no deeper: the
  // outer description_html goes, even though it is null, while the one inside a stays. Elements
  // that aren't objects pass unchanged.
  auto mixed =
      Strip(api::RawJSON(R"([1,{"a":{"description_html":1},"description_html":null},null])"), {"description_html"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->text, R"([1,{"a":{"description_html":1}},null])");
  auto scalar = Strip(std::string("x"), {"x"});
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->text, R"("x")");
  // JSON has no NaN, so encoding fails and the error is returned even with no names to remove.
  EXPECT_FALSE(Strip(std::numeric_limits<double>::quiet_NaN(), {}));
}

}  // namespace
}  // namespace velmo::tools
