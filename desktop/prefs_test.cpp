/*
 * Pins down how the Prefs record is read, written, loaded, saved and checked, through its public
 * functions alone. The parsing and validation tests run over tables of cases in memory; the state
 * file tests each work in a temporary folder of their own, so nothing passes from one to the next.
 * The round trip leans on both reader and writer, while the two tests before it hold each of them
 * to fixed expectations. The kill test forks a child that saves without end and has the parent
 * look at what is left on disk.
 */
#include "desktop/prefs.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

// Fixes the prefix, so that a test gets its folder with a plain declaration and builds its paths
// from d.path.
struct PrefsTempDir : testing::TempDir {
  PrefsTempDir() : testing::TempDir("velmo-prefs") {}
};

using testing::Slurp;

TEST(Prefs, ReadingTakesDefaultsAndRefusesWrongForms) {
  // A refused case has no check to run; `check` is then null and is tested before it is called.
  struct Case {
    std::string json;
    bool ok;
    std::function<void(const Prefs&)> check;
  } cases[] = {
      {"{}", true, [](const Prefs& p) { EXPECT_EQ(p, DefaultPrefs()); }},
      {R"({"automatic_updates":null})", false, nullptr},
      {R"({"mode":"Local"})", false, nullptr},
      {R"({"mode":"remote","mode":"remote"})", false, nullptr},
      {R"({"mode":null,"server_url":null,"data_folder":"/d"})", true,
       [](const Prefs& p) {
         // Null stands for absence in the optional members. `automatic_updates` is a plain bool
         // with no such state, so its null above is refused.
         EXPECT_FALSE(p.mode);
         EXPECT_EQ(p.data_folder, fs::path("/d"));
       }},
      {R"({"screenshots":{"shortcut":null}})", true,
       [](const Prefs& p) {
         // Null clears the shortcut, which would otherwise be Shift+Super+Digit6. The members not
         // named keep their defaults: `library` stays true rather than falling to false.
         EXPECT_FALSE(p.screenshots.shortcut);
         EXPECT_FALSE(p.screenshots.save_to_folder);
         EXPECT_TRUE(p.screenshots.library);
         EXPECT_EQ(p.screenshots.after, AfterScreenshot::QuickSort);
       }},
      {R"({"window":{"x":1,"y":2,"width":3}})", false, nullptr},
      {R"({"window":{"x":1,"y":2.5,"width":3,"height":4e2,"other":[1]}})", true,
       [](const Prefs& p) {
         // 4e2 reads as 400, and the unknown member is skipped with its array. A missing
         // `fullscreen` falls back to false, but a missing `height`, as in the case above, refuses
         // the whole text.
         EXPECT_EQ(p.window, (WindowState{1, 2.5, 3, 400, false}));
       }},
      {R"({"help_window":{"width":3}})", false, nullptr},
      {R"({"ports":{"/a":70000}})", false, nullptr},
      {R"({"ports":{"/a":-1}})", false, nullptr},
      {R"({"ports":{"/a":41.5}})", false, nullptr},
      {R"({"ports":null})", false, nullptr},
      {R"({"ports":{"/a":4100,"/a":4200,"/b":0}})", true,
       [](const Prefs& p) {
         // A key repeated inside `ports` takes its last value, 4200 here, whereas a repeated
         // member of the record, such as `mode` above, is an error. Port 0 is accepted; 70000 does
         // not fit the 16 bits of the value.
         EXPECT_EQ(p.ports.at("/a"), 4200);
         EXPECT_EQ(p.ports.at("/b"), 0);
       }},
      {R"({"last_check_at":-1})", false, nullptr},
      {R"({"last_check_at":1765000000000,"unknown":{"deep":[1,2]}})", true,
       [](const Prefs& p) { EXPECT_EQ(p.last_check_at, 1765000000000u); }},
      {R"({"quick_entry":{"shortcut":"Ctrl+KeyQ"}})", true,
       [](const Prefs& p) {
         EXPECT_EQ(p.quick_entry.shortcut, "Ctrl+KeyQ");
         EXPECT_EQ(p.quick_entry.note_shortcut, "Ctrl+Alt+Super+KeyN");
       }},
      {R"({"channel":"beta","error_reports":true})", true,
       [](const Prefs& p) {
         EXPECT_EQ(p.channel, Channel::Beta);
         EXPECT_TRUE(p.error_reports);
       }},
      {R"({"screenshots":{"after":"Open"}})", false, nullptr},
      {R"({} x)", false, nullptr},
      {R"([])", false, nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefs(c.json);
    // The failure text is added only when there is one, since error() may not be asked of a result
    // that holds a value.
    ASSERT_EQ(p.has_value(), c.ok) << c.json << (p ? "" : " " + p.error().Text());
    if (p && c.check) c.check(*p);
  }
  auto bad = ParsePrefs("{\n  \"mode\": \"lokal\"\n}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("line 2"), std::string::npos) << bad.error().Text();
}

// Compared byte for byte, so the order of members, the indentation, null for what is absent, the
// empty map and the closing line feed all count. A new member or a changed default needs this text
// changed too.
TEST(Prefs, WritingTheDefaultsGivesEveryMember) {
  EXPECT_EQ(*WritePrefs(DefaultPrefs()), R"({
  "mode": null,
  "data_folder": null,
  "server_url": null,
  "ports": {},
  "window": null,
  "channel": "stable",
  "automatic_updates": true,
  "last_check_at": null,
  "resume_path": null,
  "updated_from": null,
  "help_window": null,
  "error_reports": false,
  "backup_folder": null,
  "screenshots": {
    "shortcut": "Shift+Super+Digit6",
    "save_to_folder": false,
    "folder": null,
    "clipboard": false,
    "library": true,
    "after": "quick_sort"
  },
  "quick_entry": {
    "shortcut": "Ctrl+Alt+Super+KeyT",
    "note_shortcut": "Ctrl+Alt+Super+KeyN",
    "search_shortcut": "Ctrl+Alt+Super+KeyK"
  }
}
)");
}

TEST(Prefs, WhatIsWrittenReadsBack) {
  Prefs p;
  p.mode = ServerMode::Remote;
  p.server_url = "https://notes.example.com";
  // Given out of order, with a quote mark in one key and the largest 16-bit port, to try sorting,
  // escaping and range at once.
  p.ports = {{"/b", 2}, {"/a\"x", 65535}};
  p.window = WindowState{0.1, -5, 1280, 800, true};
  p.help_window = HelpSize{600.5, 700};
  // The largest 64-bit value. Passed through a double it would be rounded and the comparison below
  // would fail.
  p.last_check_at = 18446744073709551615u;
  p.data_folder = "/home/ann/Velmo data";
  auto text = WritePrefs(p);
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("\"/a\\\"x\""), text->find("\"/b\""));  // keys in byte order
  EXPECT_EQ(*ParsePrefs(*text), p);
  // The byte FF never occurs in UTF-8, so this path has no text form and the write must fail
  // rather than store a changed path.
  p.backup_folder = fs::path("/bad\xFF");
  EXPECT_FALSE(WritePrefs(p));
}

TEST(StateFile, ABrokenFileIsMovedAsideAndShortcutsAreNotRepeated) {
  PrefsTempDir d;
  fs::path file = d.path / "desktop.json";
  EXPECT_EQ(LoadStateFile(file), DefaultPrefs());  // absent
  // An earlier broken file is already there; the new one has to replace it, as the Slurp below
  // shows. Each temporary stream closes at the end of its statement, so the bytes are on file
  // before the load.
  std::ofstream(d.path / "desktop.json.broken") << "old";
  std::ofstream(file) << R"({"mode":"sideways"})";
  EXPECT_EQ(LoadStateFile(file), DefaultPrefs());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Slurp(d.path / "desktop.json.broken"), R"({"mode":"sideways"})");

  std::ofstream(file) << R"({"screenshots":{"shortcut":"Ctrl+KeyA"},
    "quick_entry":{"shortcut":"Ctrl+KeyA","note_shortcut":"Ctrl+KeyB","search_shortcut":"ctrl+keyb"}})";
  Prefs p = LoadStateFile(file);
  // Of two equal shortcuts the screenshot one stays and the quick entry one is cleared. Ctrl+KeyB
  // and ctrl+keyb differ in letter case, so they don't count as equal and both stay.
  EXPECT_EQ(p.screenshots.shortcut, "Ctrl+KeyA");
  EXPECT_FALSE(p.quick_entry.shortcut);
  EXPECT_EQ(p.quick_entry.note_shortcut, "Ctrl+KeyB");
  EXPECT_EQ(p.quick_entry.search_shortcut, "ctrl+keyb");
}

// A state file that is there but cannot be read is not broken: nothing is
// moved aside.
TEST(StateFile, AFileThatCannotBeReadGivesTheDefaultsAndStays) {
  PrefsTempDir d;
  fs::path file = d.path / "desktop.json";
  // A directory in the file's place can't be read as a file even by root, whom permission bits
  // would not stop.
  fs::create_directory(file);
  EXPECT_EQ(LoadStateFile(file), DefaultPrefs());
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_FALSE(fs::exists(d.path / "desktop.json.broken"));
}

// A first run takes the build's channel; a state file that is there, even
// a broken one, keeps the channel it gives.
TEST(StateFile, AFirstRunTakesTheChannelOfTheBuild) {
  struct Case {
    const char* file;  // none: no state file
    std::string version;
    Channel want;
  } cases[] = {
      {nullptr, "2026.11.1-beta.2", Channel::Beta},
      {nullptr, "2026.11.1", Channel::Stable},
      {"{}", "2026.11.1-beta.2", Channel::Stable},
      {R"({"channel":"beta"})", "2026.11.1", Channel::Beta},
      {"{broken", "2026.11.1-beta.2", Channel::Stable},
  };
  for (const auto& c : cases) {
    PrefsTempDir d;
    fs::path file = d.path / "desktop.json";
    // With a null `file` nothing is written, which makes this a first run. The "{broken" case ends
    // on Stable although the version is a beta: the file's presence decides, not whether it
    // parses.
    if (c.file) std::ofstream(file) << c.file;
    EXPECT_EQ(LoadPrefsAtStart(file, c.version).channel, c.want) << (c.file ? c.file : "(none)") << " " << c.version;
  }
}

TEST(StateFile, SavingReplacesTheFileWholeAndClearsAStaleTemporary) {
  PrefsTempDir d;
  // The folder "new" does not exist yet, so the save has to create it.
  fs::path file = d.path / "new" / "desktop.json";
  Prefs p;
  p.mode = ServerMode::Local;
  ASSERT_TRUE(SaveStateFile(p, file));
  EXPECT_EQ(LoadStateFile(file), p);
  EXPECT_EQ(Slurp(file), *WritePrefs(p));
  // A temporary file left with the name the next save takes: that save
  // fails and removes it, and the one after succeeds.
  std::vector<fs::path> left;
  // The number the next save will use is not known here, so the names 0 to 63 are all taken.
  for (int i = 0; i < 64; ++i)
    std::ofstream(left.emplace_back(d.path / "new" / ("desktop.json." + std::to_string(::getpid()) + "-" +
                                                       std::to_string(i) + ".tmp")))
        << "stale";
  p.mode = ServerMode::Remote;
  Status st;
  int tries = 0;
  // `tries` counts the failed saves. Its bound of 70 is above the 64 stale files, so even a run
  // that met each of them would still reach a free name.
  while (!(st = SaveStateFile(p, file)) && ++tries < 70) {
  }
  EXPECT_TRUE(st);
  // At least one failure shows that a stale name was really met.
  EXPECT_GE(tries, 1);
  EXPECT_EQ(LoadStateFile(file).mode, ServerMode::Remote);
  int remaining = 0;
  for (auto& f : left) remaining += fs::exists(f);
  EXPECT_LT(remaining, 64);
}

// A shell killed in the middle of saving leaves the old state file or
// the new one, never a part of one. A whole temporary file left behind
// shows a kill that came after the write and before the rename; the
// rounds go on until at least one did.
TEST(StateFile, AKillDuringSavesLeavesTheFileWhole) {
  PrefsTempDir d;
  fs::path file = d.path / "desktop.json";
  // A whole file is in place before the first child starts, so even a kill before its first save
  // leaves something to parse.
  Prefs first;
  first.mode = ServerMode::Local;
  ASSERT_TRUE(SaveStateFile(first, file));
  int beforeRename = 0;
  for (int round = 0; round < 12 || (beforeRename == 0 && round < 200); ++round) {
    pid_t pid = ::fork();
    // The child never leaves this loop and ends by SIGKILL alone; if it did leave, it would go on
    // running the parent's test.
    if (pid == 0) {
      Prefs p;
      p.mode = ServerMode::Local;
      // The counter wraps from 65535 to 0, and i % 50 keeps the map at no more than 50 folders
      // while the content changes with each save.
      for (std::uint16_t i = 0;; ++i) {
        p.ports["/folder/" + std::to_string(i % 50)] = i;
        (void)SaveStateFile(p, file);
      }
    }
    // The waits run from 5 to 82 ms (5 + 7 * 11), so the kills fall at different points of a save.
    // The waitpid that follows makes sure the child is gone before the folder is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * (round % 12)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Parsed directly: LoadStateFile would answer a torn file with the defaults and hide it.
    auto read = ParsePrefs(Slurp(file));
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().Text();
    EXPECT_EQ(read->mode, ServerMode::Local);
    for (const auto& e : fs::directory_iterator(d.path))
      if (e.path().filename().native().starts_with("desktop.json." + std::to_string(pid) + "-")) {
        // A half-written temporary file does not parse and adds 0; a whole one adds 1.
        beforeRename += ParsePrefs(Slurp(e.path())).has_value();
        fs::remove(e.path());
      }
  }
  EXPECT_GE(beforeRename, 1);
}

TEST(ValidatePrefs, TheFirstProblemInOrder) {
  const fs::path def = "/home/ann/.local/share/velmo";
  struct Case {
    // The values are in the order mode, data folder, server address, backup folder.
    Choice choice;
    // The backup folder already in the record. When the choice names none, this one is held
    // against the new data folder and the problem is put on `data_folder`; a blank choice clears
    // it instead.
    std::optional<fs::path> backupBefore;
    std::optional<FieldProblem> problem;
    std::function<void(const Prefs&)> check;
  } cases[] = {
      {{ServerMode::Remote, std::nullopt, "   ", std::nullopt}, std::nullopt,
       FieldProblem{"server_url", "Enter the server's address."}, nullptr},
      {{ServerMode::Local, std::nullopt, "ftp://x", std::nullopt}, std::nullopt, std::nullopt,
       [](const Prefs& p) { EXPECT_EQ(p.server_url, "https://old.example.com"); }},
      {{ServerMode::Local, "relative/path", "ftp://x", std::nullopt}, std::nullopt,
       FieldProblem{"data_folder", "Choose a folder with Change\u2026."}, nullptr},
      {{ServerMode::Remote, "relative/path", "notes.example.com", std::nullopt}, std::nullopt, std::nullopt,
       [](const Prefs& p) {
         EXPECT_EQ(p.data_folder, fs::path("/old"));
         EXPECT_EQ(p.server_url, "https://notes.example.com");
         EXPECT_EQ(p.mode, ServerMode::Remote);
       }},
      {{ServerMode::Local, " " + def.native() + "/ ", std::nullopt, std::nullopt}, std::nullopt, std::nullopt,
       [](const Prefs& p) { EXPECT_FALSE(p.data_folder); }},
      {{ServerMode::Local, "/data", std::nullopt, "/data"}, std::nullopt,
       FieldProblem{"backup_folder", "Choose a folder outside the data folder."}, nullptr},
      {{ServerMode::Local, "/data", std::nullopt, "/data/backups"}, std::nullopt,
       FieldProblem{"backup_folder", "Choose a folder outside the data folder."}, nullptr},
      {{ServerMode::Local, "/data", std::nullopt, "/database"}, std::nullopt, std::nullopt,
       [](const Prefs& p) { EXPECT_EQ(p.backup_folder, fs::path("/database")); }},
      {{ServerMode::Local, "/data", std::nullopt, "backups"}, std::nullopt,
       FieldProblem{"backup_folder", "Choose a folder with Change\u2026."}, nullptr},
      {{ServerMode::Local, "/data", std::nullopt, std::nullopt}, fs::path("/data/b"),
       FieldProblem{"data_folder",
                    "Your backup folder is inside this folder. Choose another folder, or change the Backup folder first."},
       nullptr},
      {{ServerMode::Remote, "/data", "notes.example.com", std::nullopt}, fs::path("/data/b"), std::nullopt, nullptr},
      {{ServerMode::Local, "/data", std::nullopt, "  "}, fs::path("/data/b"), std::nullopt,
       [](const Prefs& p) { EXPECT_FALSE(p.backup_folder); }},
  };
  for (const auto& c : cases) {
    Prefs p;
    // Each member starts with an old value, so that one left alone can be told from one cleared.
    p.data_folder = "/old";
    p.server_url = "https://old.example.com";
    p.backup_folder = c.backupBefore;
    Prefs before = p;
    auto problem = ValidatePrefs(p, c.choice, def);
    EXPECT_EQ(problem, c.problem) << c.choice.data_folder.value_or("-") << " " << (problem ? problem->message : "");
    // Comparing the whole record shows that a refused choice was not applied in part.
    if (problem) EXPECT_EQ(p, before);
    else if (c.check) c.check(p);
  }
}

TEST(Paths, SameFolderComparesWholeComponents) {
  EXPECT_TRUE(SameFolder("/a/b", "/a/b"));
  // The first path may lie deeper than the second, not the other way round: "/a" is not in "/a/b".
  // A trailing slash makes no difference.
  EXPECT_TRUE(SameFolder("/a/b/c", "/a/b/"));
  EXPECT_FALSE(SameFolder("/a/bc", "/a/b"));
  EXPECT_FALSE(SameFolder("/a", "/a/b"));
  EXPECT_FALSE(SameFolder("/A/b", "/a/b"));
  EXPECT_TRUE(SamePath(std::nullopt, std::nullopt));
  EXPECT_FALSE(SamePath(fs::path("/a"), std::nullopt));
  EXPECT_TRUE(SamePath(fs::path("/a/./b/"), fs::path("/a/b")));
  // The literals are split because b is a hex digit and would be taken into the escape before it.
  // The one bad byte becomes three, EF BF BD.
  EXPECT_EQ(PathText("/a\xFF" "b"), "/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace velmo::desktop
