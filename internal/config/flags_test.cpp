/*
 * Runs argument lists through a small fixture that registers two text flags and two switches on
 * its own variables and captures the output in a string stream. Each table row gets a new fixture,
 * because targets and given marks last from one Parse to the next. Successful parses must print
 * nothing, failures the message and then the usage text, and help the usage text alone.
 */
#include "config/flags.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace velmo::config {
namespace {

struct Set {
  std::string listen, data;
  bool dev = false, e2e = false;
  std::ostringstream out;
  // Holds pointers to the members above. A FlagSet cannot be copied, so neither can a Set, and the
  // pointers stay right.
  FlagSet fs{"run"};
  Set() {
    fs.String(&listen, "listen", "127.0.0.1:4000", "address to listen on (VELMO_LISTEN)");
    fs.String(&data, "data", "", "data directory (VELMO_DATA)");
    fs.Bool(&dev, "dev", false, "development mode (VELMO_DEV)");
    // On by default, so that the usage test sees "(default true)".
    fs.Bool(&e2e, "e2e", true, "e2e");
    fs.SetOutput(&out);
  }
  // The vector dies on return, which is fine because Parse copies values and positional arguments
  // into strings of their own.
  Status Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

TEST(FlagSet, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool dev;
    // What Args() must return. After "restore" even "--listen" lands here, and listen keeps its
    // default.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "127.0.0.1:4000", false, {}},
      {{"-listen", ":1"}, ":1", false, {}},
      {{"--listen", ":1"}, ":1", false, {}},
      {{"--listen=:1", "-dev"}, ":1", true, {}},
      {{"-listen=", "--dev=false"}, "", false, {}},
      {{"--listen", "-dev"}, "-dev", false, {}},  // a text flag takes the next argument whatever it is
      {{"--dev=T", "restore", "--listen", ":2"}, "127.0.0.1:4000", true, {"restore", "--listen", ":2"}},
      {{"--dev", "--", "-listen", ":3"}, "127.0.0.1:4000", true, {"-listen", ":3"}},
      {{"-", "-dev"}, "127.0.0.1:4000", false, {"-", "-dev"}},
      {{"-listen", ":1", "-listen", ":2"}, ":2", false, {}},
  };
  for (const auto& c : cases) {
    Set s;
    auto r = s.Parse(c.args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(s.listen, c.listen) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(s.dev, c.dev);
    EXPECT_EQ(s.fs.Args(), c.rest);
    EXPECT_EQ(s.out.str(), "");
  }
}

TEST(FlagSet, Given) {
  Set s;
  // The empty value equals the default of data, so Given is the one way to tell that the flag was
  // passed.
  ASSERT_TRUE(s.Parse({"--data="}));
  EXPECT_TRUE(s.fs.Given("data"));
  EXPECT_FALSE(s.fs.Given("listen"));
}

TEST(FlagSet, FailuresPrintTheMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"--dev=yes"}, "invalid boolean value \"yes\" for -dev: parse error"},
      {{"---dev"}, "bad flag syntax: ---dev"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Set s;
    auto r = s.Parse(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    // The usage text can be built after the parse, since it depends on registered names, help and
    // defaults and not on current values.
    EXPECT_EQ(s.out.str(), c.want + "\n" + s.fs.UsageText());
  }
}

TEST(FlagSet, HelpWritesUsage) {
  // The fixture registers neither name, so all four spellings reach the built-in help case.
  for (std::string h : {"-h", "--h", "-help", "--help"}) {
    Set s;
    auto r = s.Parse({h});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHelp())) << h;
    EXPECT_EQ(r.error().Text(), "flag: help requested");
    EXPECT_EQ(s.out.str(), s.fs.UsageText());
  }
}

TEST(FlagSet, UsageTextSortedWithDefaults) {
  Set s;
  // Registered as listen, data, dev, e2e but printed by name. The empty default of data and the
  // off default of dev are left out.
  EXPECT_EQ(s.fs.UsageText(),
            "Usage of run:\n"
            "  -data string\n"
            "    \tdata directory (VELMO_DATA)\n"
            "  -dev\n"
            "    \tdevelopment mode (VELMO_DEV)\n"
            "  -e2e\n"
            "    \te2e (default true)\n"
            "  -listen string\n"
            "    \taddress to listen on (VELMO_LISTEN) (default \"127.0.0.1:4000\")\n");
}

TEST(ParseBool, Words) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // "tRUE" and " true" pin down that words match exactly, without case folding or trimming.
  for (auto bad : {"", "yes", "on", "tRUE", " true"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velmo::config
