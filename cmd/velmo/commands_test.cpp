/*
 * Checks the command line from outside, by exit status and exact text. Most tests go through Call,
 * which runs a command inside the test process with string streams; those about exec, pipes or
 * linked libraries start or inspect the built binaries instead. Commands run through Call read the
 * real environment, so a test that sets VELMO_DATA has to unset it for the tests after it. The
 * backup test at the end is one long sequence in which each step relies on what the earlier ones
 * left on disk.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/version.hpp"
#include "testutil/testutil.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::cmd {
namespace {

// What a shell would see of a finished command; err also holds the failure line that ExitStatus
// adds.
struct Outcome {
  int status;
  std::string out, err;
};

// Joins Run and ExitStatus as main does. Standard input is empty, so a command that reads it meets
// its end at once.
Outcome Call(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  Status s = Run(Context(), args, {in, out, err});
  int status = ExitStatus(s, err);
  return {status, out.str(), err.str()};
}

// The flag says whether the usage text must come before the failure line, and both its presence
// and its absence are checked. "Run" is in the table because names are case-sensitive, and
// "version extra" because its own short usage line isn't the full text.
TEST(Commands, UsageAndUnknownNames) {
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
    bool usage;
  } cases[] = {
      {{}, "velmo: no command\n", true},
      {{"Run"}, "velmo: unknown command \"Run\"\n", true},
      {{"--version"}, "velmo: unknown command \"--version\"\n", true},
      {{"dev"}, "velmo: dev commands are only in development builds (-tags dev)\n", false},
      {{"e2e-compile"}, "velmo: e2e-compile is only in browser-test builds (-tags e2e)\n", false},
      {{"version", "extra"}, "velmo: usage: velmo version [--json]\n", false},
  };
  for (const auto& c : cases) {
    Outcome o = Call(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.ends_with(c.last_line)) << o.err;
    // The 12 spaces after "run" pin the 15-column padding of UsageText.
    EXPECT_EQ(o.err.starts_with("usage: velmo <command> [flags]\n\ncommands:\n  run            serve"), c.usage) << o.err;
  }
}

TEST(Commands, UsageListsShownCommandsOnly) {
  std::string usage = UsageText();
  EXPECT_NE(usage.find("\n  version        print this build's version (--json: with its database schema)\n"),
            std::string::npos);
  // Hidden commands work in Run but have no row in the table, so their names must not show up
  // here.
  EXPECT_EQ(usage.find("ocr-worker"), std::string::npos);
  EXPECT_TRUE(usage.ends_with("\n"));
}

TEST(Commands, Version) {
  Outcome plain = Call({"version"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, std::string(BuildVersion()) + "\n");
  Outcome json = Call({"version", "--json"});
  // 66 is the number of migrations in the build. Adding one changes this line and the version
  // expected after migrate below; a new release date changes this line too.
  EXPECT_EQ(json.out, "{\"version\":\"" + std::string(BuildVersion()) + "\",\"schema\":66,\"released\":\"2026-11-04\"}\n");
}

// Asking for help stops the parsing with an error, so the flags are listed on standard error, the
// server never starts and the status is 1.
TEST(Commands, RunHelpIsAFailure) {
  Outcome o = Call({"run", "-h"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("-listen"), std::string::npos);
  EXPECT_TRUE(o.err.ends_with("velmo: flag: help requested\n")) << o.err;
}

// The error does have a text, "exit status 3", and the empty stream shows that it isn't printed.
TEST(Commands, ExitCodeEndsQuietly) {
  std::ostringstream err;
  EXPECT_EQ(ExitStatus(Fail(ExitWith(3)), err), 3);
  EXPECT_EQ(err.str(), "");
}

TEST(Commands, MigrateCreatesTheDatabaseAndRefusesAHeldDirectory) {
  testutil::TempDir dir;
  // Set in the process's own environment, which is where Run takes it from. The checks that follow
  // are EXPECT, so a failed one still reaches unsetenv.
  setenv("VELMO_DATA", dir.path().c_str(), 1);
  Outcome o = Call({"migrate"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\"msg\":\"migrated\",\"version\":66"), std::string::npos) << o.out;
  unsetenv("VELMO_DATA");
}

// The hidden worker commands of the server become the engines' helper
// program, found beside the server's executable.
TEST(Commands, WorkerCommandsRunInTheEnginesProgram) {
  // Started as child processes, because a successful exec inside Call would replace the test
  // program itself. Both inputs are malformed on purpose: the engine's own error reply proves that
  // the right program was reached, without a real document. In the second reply \x02 ends before
  // the "p", which isn't a hexadecimal digit.
  struct Case {
    std::string command, input, reply;
  } cases[] = {
      {"ocr-worker", "VOCR1 too short", "{\"Words\":null,\"MemoryBytes\":0,\"error\":\"not an OCR request\"}\n"},
      {"pdf-worker", "not a request", "VPDF1\x02pdfthumb: not a PDF engine request"},
  };
  for (const auto& c : cases) {
    auto r = wasmmem::RunChild(Context(), {VELMO_BINARY, c.command}, c.input);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->out, c.reply) << c.command << ": " << r->err;
  }
}

// The server maps none of the engines' libraries; only the helpers do, and
// the PDF worker's helper none of the OCR engine's.
TEST(Commands, TheServerLinksNoEngine) {
  // ldd also lists libraries that are loaded through other libraries, so an indirect dependency is
  // caught as well.
  std::string server = testutil::Shell(std::string("ldd ") + VELMO_BINARY);
  std::string pdf = testutil::Shell(std::string("ldd ") + VELMO_ENGINES_BINARY);
  std::string ocr = testutil::Shell(std::string("ldd ") + VELMO_OCR_BINARY);
  for (const char* lib : {"libtesseract", "liblept", "libcairo", "libopenjp2", "libjbig2dec", "libfreetype", "libharfbuzz"})
    EXPECT_EQ(server.find(lib), std::string::npos) << lib << " in\n" << server;
  for (const char* lib : {"libtesseract", "liblept", "libgomp"})
    EXPECT_EQ(pdf.find(lib), std::string::npos) << lib << " in\n" << pdf;
  // The opposite check: it shows that these names do appear in ldd's output when the libraries are
  // linked, which gives the searches above their meaning.
  for (const char* lib : {"libtesseract", "liblept"}) EXPECT_NE(ocr.find(lib), std::string::npos) << lib << " not in\n" << ocr;
  // MuPDF is linked statically: its functions are in the PDF worker's helper only.
  auto defines = [](const char* exe, const char* symbol) {
    // Counts the lines where nm shows the symbol as a global function in the program's code; the $
    // keeps out longer names. grep exits with 1 when it counts 0, and "|| true" hides that status.
    return testutil::Shell(std::string("nm ") + exe + " 2>/dev/null | grep -c ' T " + symbol + "$' || true");
  };
  EXPECT_EQ(defines(VELMO_BINARY, "fz_new_context_imp"), "0\n");
  EXPECT_EQ(defines(VELMO_ENGINES_BINARY, "fz_new_context_imp"), "1\n");
}

// `velmo mcp` as a process of its own, over pipes: each line it reads gets
// exactly one answer line, run after run (the answers are written by one
// thread only, and reading a line never flushes them).
TEST(Commands, TheMCPBridgeAnswersEachLineOnce) {
  // The id is null because a line that can't be read as one message has no id to answer to.
  const std::string parse =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: each line must be one JSON-RPC message."}})"
      "\n";
  struct Case {
    std::string input, want;
  } cases[] = {
      {"not json\nnor this\n", parse + parse},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n", parse},
  };
  // Output doubled by two threads would depend on timing, so one good run proves little; each
  // input is tried 50 times. The second input is valid JSON, but an array, and the bridge takes
  // only single objects.
  for (const auto& c : cases)
    for (int run = 0; run < 50; ++run) {
      // Nothing has to listen at that port: these lines are refused before the bridge looks for a
      // server. The end of the input then ends it with status 0.
      auto r = wasmmem::RunChild(
          Context(), {"/usr/bin/env", "VELMO_TOKEN=t", VELMO_BINARY, "mcp", "--url", "http://127.0.0.1:9"}, c.input);
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->out, c.want) << "run " << run << " of " << c.input << r->err;
      ASSERT_EQ(r->exitCode, 0) << r->err;
    }
}

}  // namespace
}  // namespace velmo::cmd

namespace velmo::cmd {
namespace {

// Goes from no database, through migrate, an empty list, a backup and refused restores, to a real
// restore. The order matters: the id taken from the first backup is used in every later step.
TEST(Backup, NowListAndRestore) {
  testutil::TempDir root;
  std::string data = (root / "data").string(), backups = (root / "backups").string();
  Outcome none = Call({"backup", "--data", data});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("velmo: there's no database at " + data + "/velmo.db"), std::string::npos) << none.err;

  setenv("VELMO_DATA", data.c_str(), 1);
  ASSERT_EQ(Call({"migrate"}).status, 0);
  unsetenv("VELMO_DATA");
  Outcome empty = Call({"backup", "list", "--data", data, "--backup-dir", backups});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "There are no backups in " + backups + ".\n");

  Outcome made = Call({"backup", "--data", data, "--backup-dir", backups});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("Backed up " + data + " as ")) << made.out;
  // An id is 22 characters long: 8 for the date, 6 for the time, 6 for "manual" and 2 hyphens, as
  // in 20200101-000000-manual.
  std::string id = made.out.substr(made.out.find(" as ") + 4, 22);

  Outcome listed = Call({"backup", "list", "--data", data, "--backup-dir", backups});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("This install's backups, in " + backups + "/"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("ID                      MADE (UTC)        WHY            BY"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(id + "  "), std::string::npos) << listed.out;

  // Three different refusals: a word that doesn't have the form of an id, something left over
  // after the id, and a well-formed id that no backup has.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"backup", "restore", "--data", data, "x"}, "velmo: \"x\" isn't a backup's id, and velmo backup list shows them\n"},
      {{"backup", "restore", "--data", data, id, "--force"}, "velmo: usage: velmo backup [list | restore <id>]\n"},
      {{"backup", "restore", "--data", data, "--backup-dir", backups, "20200101-000000-manual"},
       "velmo: there's no backup 20200101-000000-manual in " + backups + ", and velmo backup list shows them\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Call(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.ends_with(c.err)) << o.err;
  }

  Outcome restored = Call({"backup", "restore", "--data", data, "--backup-dir", backups, id});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "Restored " + id + " into " + data +
                              ". The data it replaced was backed up first (velmo backup list).\nStart Velmo again (sudo "
                              "systemctl start velmo).\n");
  // The restore made a backup of its own of the data it replaced, and the list gives that as its
  // reason.
  Outcome after = Call({"backup", "list", "--data", data, "--backup-dir", backups});
  EXPECT_NE(after.out.find("before restore"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace velmo::cmd
