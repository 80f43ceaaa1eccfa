/*
 * Checks the table of types, the locale look-up, the reading of replies and the normalising of
 * values, mostly as tables of input and expected output. Results are compared as compact JSON
 * text, so key order, number form and nulls all count. Values reach Normalise by two routes:
 * through ParseObject, where numbers arrive as strings, and through plain JSON parsing, where they
 * arrive as numbers. Both must give sensible results, so a change to one kind usually needs a case
 * on each route.
 */
#include "doctypes/doctypes.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>

namespace velmo::doctypes {
namespace {

namespace json = boost::json;

// Keys are matched exactly, so "Payslip" finds nothing although "payslip" does. The counts are
// fixed on purpose: adding a type or a common fact means changing them here too.
TEST(Types, TableShape) {
  EXPECT_EQ(Types().size(), 18u);
  EXPECT_EQ(Types().back().Key, "other");
  EXPECT_TRUE(Types().back().Fields.empty());
  EXPECT_EQ(Label("payslip"), "Payslip");
  EXPECT_EQ(Label("other"), "Document");
  EXPECT_EQ(Label("Payslip"), "");
  EXPECT_EQ(Label("nothing"), "");
  EXPECT_EQ(CommonFacts().size(), 8u);
  // Keys are unique within a list, lists have columns and nothing else does,
  // and only enums have values.
  std::set<std::string_view> kinds{"text", "date", "money", "number", "enum", "bool", "list"};
  for (const auto& t : Types()) {
    std::set<std::string_view> keys;
    for (const auto& f : t.Fields) {
      // insert reports false in `second` when the key is already there, which is how a duplicate
      // shows.
      EXPECT_TRUE(keys.insert(f.Key).second) << t.Key << "." << f.Key;
      EXPECT_TRUE(kinds.contains(f.Kind)) << t.Key << "." << f.Key;
      // The comparison works both ways: a list without columns fails, and so does any other kind
      // that has some. The next check does the same for enums and their values.
      EXPECT_EQ(f.Kind == "list", !f.Columns.empty()) << t.Key << "." << f.Key;
      EXPECT_EQ(f.Kind == "enum", !f.Values.empty()) << t.Key << "." << f.Key;
      for (const auto& c : f.Columns) EXPECT_NE(c.Kind, "list");
    }
  }
  const Type* energy = Find("energy_bill");
  ASSERT_NE(energy, nullptr);
  // Reaches the column by position, so a field put in before the fifth, or a column before the
  // eighth, breaks this line.
  EXPECT_EQ(energy->Fields[4].Columns[7].Unit, "kWh");
}

// Covers each step of the look-up: exact zones (Toronto, Dublin), zones of the United States by
// name and by prefix, then the continent prefixes. Mexico City shows that "America/" alone gives
// dollars but neither a country nor month-first dates, and UTC shows the last fallback.
TEST(Locales, ByZone) {
  struct Case {
    std::string zone, country, currency;
    bool monthFirst;
  } cases[] = {
      {"Europe/London", "the United Kingdom", "GBP", false},
      {"America/Indiana/Indianapolis", "the United States", "USD", true},
      {"America/New_York", "the United States", "USD", true},
      {"US/Pacific", "the United States", "USD", true},
      {"America/Mexico_City", "", "USD", false},
      {"America/Toronto", "Canada", "CAD", false},
      {"Australia/Sydney", "Australia", "AUD", false},
      {"Europe/Paris", "", "EUR", false},
      {"Europe/Dublin", "Ireland", "EUR", false},
      {"UTC", "", "GBP", false},
      {"Asia/Dubai", "", "GBP", false},
  };
  for (const auto& c : cases) {
    auto l = LocaleFor(c.zone);
    EXPECT_EQ(l.Country, c.country) << c.zone;
    EXPECT_EQ(l.Currency, c.currency) << c.zone;
    EXPECT_EQ(l.MonthFirst, c.monthFirst) << c.zone;
  }
}

// An object inside a thinking block doesn't count, and an unclosed block hides all that follows
// it. A brace that starts no valid JSON is passed over, and an array around the object is ignored,
// because the search looks for braces only.
TEST(Replies, FirstObject) {
  struct Case {
    std::string reply;
    std::string want;  // "" when it fails
  } cases[] = {
      {"Here it is: {\"a\": 1} and that's all {\"b\": 2}", R"({"a":"1"})"},
      {"<think>maybe {\"a\": 1}</think> {\"b\": 2}", R"({"b":"2"})"},
      {"<THINK>never closed {\"a\": 1}", ""},
      {"{not json} then {\"c\": [1, 2]}", R"({"c":["1","2"]})"},
      {R"({"n": {"m": [-2.50e-3, 18446744073709551616]}, "s": "x"})",
       R"({"n":{"m":["-2.50e-3","18446744073709551616"]},"s":"x"})"},
      {"[{\"inner\": true}]", R"({"inner":true})"},
      {"no brace at all", ""},
      {"```json\n{\"fenced\": \"yes\"}\n```", R"({"fenced":"yes"})"},
  };
  for (const auto& c : cases) {
    auto got = ParseObject(c.reply);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.reply;
      // Checks the identity of the error, so that callers can tell this failure from others.
      EXPECT_TRUE(got.error().Is(ErrNotAnObject()));
    } else {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(json::serialize(*got), c.want) << c.reply;
    }
  }
  // Only 20 candidates are tried.
  std::string many;
  // Twenty broken objects use up all the tries before the good one. Dropping the first five
  // characters, one "{bad ", leaves nineteen, and the good one becomes the twentieth and last try.
  for (int i = 0; i < 20; i++) many += "{bad ";
  EXPECT_FALSE(ParseObject(many + "{\"late\": 1}"));
  EXPECT_TRUE(ParseObject(many.substr(5) + "{\"late\": 1}"));
}

// A reply's numbers keep their text: a text field holds the digits as sent
// and the number and money kinds read that text, sign and exponent included.
TEST(Replies, NumbersKeepTheirText) {
  // One raw number is sent to a text, a number and a money field, to show that the text keeps its
  // digits while the others compute with it. For example 12.50 gives "12.50", 12.5 and 1250 minor
  // units.
  const std::vector<Field> fields{{"ref", "Ref", "text", "", "", {}, {}},
                                  {"qty", "Qty", "number", "", "", {}, {}},
                                  {"amount", "Amount", "money", "", "", {}, {}},
                                  {"rows", "Rows", "list", "", "", {}, {{"n", "N", "text", "", "", {}, {}}}}};
  // The limits differ by kind: the 23-digit number is a valid number but too large for money, and
  // 1e400 overflows to infinity and is null for both. "2.5e2 kWh" is 2.5, since text around the
  // number rules out the exponent, while "2.5e2" alone is 250.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"({"ref": 12.50, "qty": 12.50, "amount": 12.50})",
       R"({"ref":"12.50","qty":12.5,"amount":{"minor":1250,"currency":"GBP"},"rows":null})"},
      {R"({"ref": 12345678901234567890123, "qty": 12345678901234567890123, "amount": 12345678901234567890123})",
       R"({"ref":"12345678901234567890123","qty":1.2345678901234568e+22,"amount":null,"rows":null})"},
      {R"({"ref": -0.50, "qty": -0.50, "amount": -0.50})",
       R"({"ref":"-0.50","qty":-0.5,"amount":{"minor":-50,"currency":"GBP"},"rows":null})"},
      {R"({"ref": 1.5E+3, "qty": 1.5E+3, "amount": -1.5e3})",
       R"({"ref":"1.5E+3","qty":1500,"amount":{"minor":-150000,"currency":"GBP"},"rows":null})"},
      {R"({"ref": 1e400, "qty": 1e400, "amount": 1e400})", R"({"ref":"1e400","qty":null,"amount":null,"rows":null})"},
      {R"({"ref": 0, "qty": 0.0, "amount": 0.005, "rows": [{"n": 7.70}, {"n": 1.0}]})",
       R"({"ref":"0","qty":0,"amount":{"minor":1,"currency":"GBP"},"rows":[{"n":"7.70"},{"n":"1.0"}]})"},
      // Texts: a number in words goes by its first number, one written as a
      // JSON number by that number.
      {R"({"ref": " 12.50 ", "qty": "2.5e2 kWh", "amount": {"amount": 10.10, "currency": "EUR"}})",
       R"({"ref":"12.50","qty":2.5,"amount":{"minor":1010,"currency":"EUR"},"rows":null})"},
      {R"({"ref": "007", "qty": "2.5e2", "amount": " -1E2 "})",
       R"({"ref":"007","qty":250,"amount":{"minor":-10000,"currency":"GBP"},"rows":null})"},
  };
  for (const auto& c : cases) {
    auto raw = ParseObject(c.reply);
    ASSERT_TRUE(raw) << c.reply;
    EXPECT_EQ(Text(Normalise(fields, *raw, "GBP", false)), c.want) << c.reply;
  }
}

// The normalised value of one raw JSON value for a field of that kind, as text.
std::string norm(std::string_view kind, std::string_view raw, std::string_view currency = "GBP",
                 bool monthFirst = false, std::vector<std::string_view> values = {}) {
  // A single field "x" carries the kind under test, so each case needs only the raw JSON and the
  // expected text.
  Field f{"x", "X", kind, "", "", std::move(values), {}};
  json::object in;
  // Parsed by the library's own parser, so 42 arrives here as a real number and not as the string
  // ParseObject would make. This exercises the branches for numbers.
  in["x"] = json::parse(raw);
  return Text(Normalise({f}, in, currency, monthFirst)["x"]);
}

TEST(Normalise, Money) {
  struct Case {
    std::string raw, currency, want;
  } cases[] = {
      {R"("£1,234.50")", "EUR", R"({"minor":123450,"currency":"GBP"})"},
      {"\"(12.00)\"", "GBP", R"({"minor":-1200,"currency":"GBP"})"},
      {R"("12.00 CR")", "GBP", R"({"minor":-1200,"currency":"GBP"})"},
      {R"("-£5")", "EUR", R"({"minor":-500,"currency":"GBP"})"},
      {R"("¥1200")", "JPY", R"({"minor":1200,"currency":"JPY"})"},
      {R"({"amount": "10", "currency": "usd"})", "GBP", R"({"minor":1000,"currency":"USD"})"},
      {R"({"amount": null, "value": 2.5})", "EUR", R"({"minor":250,"currency":"EUR"})"},
      {R"("12,50 €")", "GBP", R"({"minor":1250,"currency":"EUR"})"},
      {R"(-3.333)", "", R"({"minor":-333,"currency":"GBP"})"},
      {R"(0.005)", "GBP", R"({"minor":1,"currency":"GBP"})"},  // halves away from zero
      {R"("1-2 items: 5")", "GBP", R"({"minor":100,"currency":"GBP"})"},  // a minus after a digit is no sign
      {R"("no digits")", "GBP", "null"},
      {R"(20000000000000)", "GBP", "null"},
      {R"({"currency": "USD"})", "GBP", "null"},
      {R"(true)", "GBP", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm("money", c.raw, c.currency), c.want) << c.raw;
}

// The monthFirst flag matters only for forms such as 03/04/2026; a year in front or a month in
// letters decides the order by itself. A timestamp keeps the date as written, whatever its offset.
// Null cases are a year before 1900, a day that doesn't exist, a single-digit month after a
// leading year, a lone day and a bare number.
TEST(Normalise, Dates) {
  struct Case {
    std::string raw;
    bool monthFirst;
    std::string want;
  } cases[] = {
      {R"("1st March 2026")", false, R"("2026-03-01")"},
      {R"("Sunday, 1 March 2026")", false, R"("2026-03-01")"},
      {R"("Sun 1 Mar 2026")", false, R"("2026-03-01")"},
      {R"("March 22nd, 2026")", false, R"("2026-03-22")"},
      {R"("mar 2 2026")", false, R"("2026-03-02")"},
      {R"("2026/03/04")", true, R"("2026-03-04")"},
      {R"("03/04/2026")", false, R"("2026-04-03")"},
      {R"("03/04/2026")", true, R"("2026-03-04")"},
      {R"("3/4/2026")", false, R"("2026-04-03")"},
      {R"("31.12.2026")", false, R"("2026-12-31")"},
      {R"("12-31-2026")", true, R"("2026-12-31")"},
      {R"("2026-03-04T10:00:00+01:00")", false, R"("2026-03-04")"},
      {R"("1850-01-01")", false, "null"},
      {R"("2026-02-30")", false, "null"},
      {R"("2026-3-4")", false, "null"},
      {R"("31st")", false, "null"},
      {R"(20260301)", false, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm("date", c.raw, "GBP", c.monthFirst), c.want) << c.raw;
}

// An enum answers in the spelling of its list, so "p60" becomes "P60". A bool accepts words but
// not 1, and a kind that isn't known gives null.
TEST(Normalise, TextNumbersChoices) {
  struct Case {
    std::string kind, raw, want;
    std::vector<std::string_view> values;
  } cases[] = {
      {"text", R"("  N/A  ")", "null", {}},
      {"text", R"("two\twords")", R"("two words")", {}},
      {"text", R"(1234)", R"("1234")", {}},
      {"text", R"("a\u0007b")", R"("a b")", {}},
      {"text", R"(["x"])", "null", {}},
      {"number", R"("1,234.5 kWh")", "1234.5", {}},
      {"number", R"(42)", "42", {}},
      {"number", R"("none")", "null", {}},
      {"enum", R"("Personal loan")", R"("personal_loan")", {"mortgage", "personal_loan"}},
      {"enum", R"("personal-loan")", R"("personal_loan")", {"mortgage", "personal_loan"}},
      {"enum", R"("p60")", R"("P60")", {"P60", "P45"}},
      {"enum", R"("car")", "null", {"P60", "P45"}},
      {"bool", R"("Yes")", "true", {}},
      {"bool", R"(" no ")", "false", {}},
      {"bool", R"(false)", "false", {}},
      {"bool", R"(1)", "null", {}},
      {"other", R"("x")", "null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(norm(c.kind, c.raw, "GBP", false, c.values), c.want) << c.kind << " " << c.raw;
  // Texts keep 500 characters.
  std::string longText(600, 'a');
  EXPECT_EQ(norm("text", "\"" + longText + "\""), "\"" + std::string(500, 'a') + "\"");
}

// Of 150 rows every fifth has a null name and is dropped, which leaves 120, more than the cap of
// 100. The first kept row is r1, since row 0 is one of the dropped.
TEST(Normalise, ListsAndEveryKey) {
  Field rows{"rows", "Rows", "list", "", "", {}, {{"name", "Name", "text", "", "", {}, {}}}};
  json::array raw;
  for (int i = 0; i < 150; i++) {
    json::object row;
    row["name"] = i % 5 == 0 ? json::value(nullptr) : json::value("r" + std::to_string(i));
    raw.push_back(row);
  }
  raw.push_back("not an object");
  json::object in;
  in["rows"] = raw;
  auto out = Normalise({rows, {"gone", "Gone", "text", "", "", {}, {}}}, in, "GBP", false);
  ASSERT_TRUE(out["rows"].is_array());
  EXPECT_EQ(out["rows"].as_array().size(), 100u);
  EXPECT_EQ(Text(out["rows"].as_array()[0]), R"({"name":"r1"})");
  // A field missing from the input still gets its key in the output, with null.
  EXPECT_TRUE(out["gone"].is_null());
  in["rows"] = json::parse(R"([{"name": null}, {"name": "n/a"}])");
  // When no row holds a value the whole list is null, not an empty array.
  EXPECT_TRUE(Normalise({rows}, in, "GBP", false)["rows"].is_null());
}

// "USDX" is no three-letter word and "$" names no single currency, so both give nothing. In "ABC
// EUR" the unknown word is passed over and the search goes on.
TEST(Currencies, FromText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10 usd", "USD"}, {"£5", "GBP"},    {"€5", "EUR"}, {"ABC EUR", "EUR"},
      {"USDX", ""},      {"$5", ""},       {"", ""},      {"price in chf", "CHF"},
  };
  for (const auto& c : cases) EXPECT_EQ(CurrencyFrom(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmo::doctypes
