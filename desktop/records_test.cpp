/*
 * Checks the JSON that the writers in records.hpp produce and what the readers accept or refuse.
 * Writer output is compared with whole strings, so a renamed, reordered or omitted member fails
 * here. The readers run through tables of input with the outcome expected for each row, and a
 * report travels both ways, from struct to JSON and back. The folder checks use a real temporary
 * directory that gains entries step by step, so the order of their lines matters.
 */
#include "desktop/records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(UpdateStatus, EveryMemberInOrder) {
  UpdateStatus s;
  s.version = "1.2.3";
  EXPECT_EQ(WriteUpdateStatus(s),
            R"({"version":"1.2.3","channel":"stable","automatic":true,"can_update":false,"state":"never",)"
            R"("latest_version":null,"progress":null,"notes_url":null,"checked_at":null,"error":null,)"
            R"("error_detail":null,"replaced":false,"updated_from":null})");
  // 255 is the largest value the eight-bit field holds, and it has to come out as digits, not as
  // the single character such a type can print as.
  s.progress = 255;
  s.state = UpdateState::Unavailable;
  s.channel = Channel::Beta;
  std::string w = WriteUpdateStatus(s);
  EXPECT_NE(w.find(R"("progress":255)"), std::string::npos);
  EXPECT_NE(w.find(R"("state":"unavailable")"), std::string::npos);
}

TEST(PageWords, ChannelsAftersAndModes) {
  // The two optionals tell a refusal from an accepted null: the `null` row holds a filled outer
  // value with an empty inner one, while the std::nullopt rows expect an error.
  struct Case {
    std::string json;
    std::optional<std::optional<Channel>> channel;  // outer empty: fails
  } channels[] = {
      {"null", std::optional<Channel>{}},
      {R"("beta")", Channel::Beta},
      {R"({"stable":null})", Channel::Stable},
      {R"("Beta")", std::nullopt},
      {R"({"beta":true})", std::nullopt},
      {R"({"beta":null,"stable":null})", std::nullopt},
      {R"({})", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : channels) {
    auto r = ReadChannelArg(c.json);
    ASSERT_EQ(r.has_value(), c.channel.has_value()) << c.json;
    if (r) {
      EXPECT_EQ(*r, *c.channel) << c.json;
    }
  }
  EXPECT_EQ(*ReadAfterScreenshot(R"("quick_sort")"), AfterScreenshot::QuickSort);
  EXPECT_EQ(*ReadAfterScreenshot(R"({"quick_sort":null})"), AfterScreenshot::QuickSort);
  EXPECT_FALSE(ReadAfterScreenshot(R"({"quick_sort":true})"));
  // Null is refused here although ReadChannelArg takes it, because this result has no empty value
  // to return.
  EXPECT_FALSE(ReadAfterScreenshot("null"));
  EXPECT_EQ(*ReadServerMode(R"("remote")"), ServerMode::Remote);
  EXPECT_FALSE(ReadServerMode(R"("Remote")"));
  // The problem text and the default folder are members of ScreenshotView; the settings reader
  // skips them. `library` is left out and keeps its default, true.
  auto s = ReadScreenshotSettings(R"({"shortcut":null,"shortcut_problem":"x","default_folder":{},"after":"open"})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->shortcut);
  EXPECT_EQ(s->after, AfterScreenshot::Open);
  EXPECT_TRUE(s->library);
}

TEST(Folders, StatusChoiceAndInspection) {
  EXPECT_EQ(WriteFolderStatus({FolderState::Missing, true}), R"({"state":"missing","synced":true})");
  EXPECT_EQ(WriteFolderStatus({FolderState::Velmo, false}), R"({"state":"velmo","synced":false})");
  EXPECT_EQ(WriteFolderChoice(std::nullopt), "null");
  EXPECT_EQ(WriteFolderChoice(FolderChoice{"/d", "d", {FolderState::Velmo, false}}),
            R"({"path":"/d","display":"d","folder":{"state":"velmo","synced":false}})");

  // mkdtemp writes the final name over the six X characters, so it needs a buffer it may change.
  std::string t = (std::filesystem::temp_directory_path() / "velmo-folders-XXXXXX").native();
  std::filesystem::path d = ::mkdtemp(t.data());
  EXPECT_EQ(InspectFolderStatus(d / "none").state, FolderState::Missing);
  EXPECT_EQ(InspectFolderStatus(d).state, FolderState::Empty);
  std::ofstream(d / "desktop.ini") << "";
  std::ofstream(d / "Thumbs.db") << "";
  EXPECT_EQ(InspectFolderStatus(d).state, FolderState::Empty);
  // Names are compared by their exact bytes, so the capital D makes this a file that counts.
  std::ofstream(d / "Desktop.ini") << "";
  EXPECT_EQ(InspectFolderStatus(d).state, FolderState::Other);
  // A folder named velmo.db is no database; a plain file is no folder.
  std::filesystem::create_directory(d / "velmo.db");
  EXPECT_EQ(InspectFolderStatus(d).state, FolderState::Other);
  std::filesystem::remove(d / "velmo.db");
  std::ofstream(d / "velmo.db") << "";
  EXPECT_EQ(InspectFolderStatus(d).state, FolderState::Velmo);
  // The path exists but is no directory, which is told as Unwritable and not as Missing. The four
  // entries counted below are desktop.ini, Thumbs.db, Desktop.ini and velmo.db.
  EXPECT_EQ(InspectFolderStatus(d / "velmo.db").state, FolderState::Unwritable);
  // The write probe leaves nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d), std::filesystem::directory_iterator()), 4);
  // `d` plays the home folder, so Dropbox lies directly in it. The picked folder is two levels
  // down and still counts as synced, but only when the home is given.
  std::filesystem::create_directories(d / "Dropbox" / "notes");
  EXPECT_TRUE(InspectFolderStatus(d / "Dropbox" / "notes", d).synced);
  EXPECT_FALSE(InspectFolderStatus(d / "Dropbox" / "notes").synced);
  std::filesystem::remove_all(d);
}

TEST(Views, SettingsViewsWriteNullsAndFolders) {
  QuickEntryView q;
  q.note_shortcut = "Ctrl+KeyN";
  q.note_shortcut_problem = "taken";
  EXPECT_EQ(WriteQuickEntryView(q),
            R"({"available":false,"shortcut":null,"shortcut_problem":null,"note_shortcut":"Ctrl+KeyN",)"
            R"("note_shortcut_problem":"taken","search_shortcut":null,"search_shortcut_problem":null})");
  ScreenshotView s;
  s.default_folder = FolderPath{"/home/ann/Desktop", "Desktop"};
  EXPECT_EQ(WriteScreenshotView(s),
            R"({"available":false,"shortcut":null,"shortcut_problem":null,"save_to_folder":false,"folder":null,)"
            R"("default_folder":{"path":"/home/ann/Desktop","display":"Desktop"},"clipboard":false,"library":true,)"
            R"("after":"quick_sort"})");
}

TEST(Labels, MainWindows) {
  for (std::string ok : {"main", "main-2", "main-12"}) EXPECT_TRUE(IsMainWindowLabel(ok)) << ok;
  for (std::string no : {"main-", "main-2a", "mainx", "Main", "settings", "quick-entry"})
    EXPECT_FALSE(IsMainWindowLabel(no)) << no;
  // WindowKind gives back the label itself, so main-07 keeps its number and its leading zero.
  for (std::string kind : {"main", "main-07", "settings", "help", "quick-entry", "quick-sort"})
    EXPECT_EQ(WindowKind(kind), kind);
  for (std::string none : {"main-", "main-x", "Main", "quick-entry2", "help ", ""})
    EXPECT_EQ(WindowKind(none), std::nullopt) << none;
}

TEST(Reports, JSONFormAndFramesReader) {
  Report r;
  r.version = "1.0.0";
  r.kind = "panic";
  r.type = "panic";
  EXPECT_EQ(ReportToJSON(r),
            R"({"source":"shell","version":"1.0.0","os":"linux","arch":"amd64","kind":"panic","type":"panic",)"
            R"("message":"","frames":[],"fingerprint":"","occurred_at":""})");
  // The largest 32-bit line number would turn negative on its way through a signed 32-bit integer.
  // One more, 4294967296, is refused in the table below.
  r.frames = {{"f", "a.cpp", 4294967295u, 7}};
  std::string json = ReportToJSON(r);
  EXPECT_NE(json.find(R"("line":4294967295)"), std::string::npos);
  EXPECT_EQ(*ParseReport(json), r);
  // The array form holds the ten values in the struct's order and reads to the same report as the
  // object.
  auto array = ParseReport(R"(["shell","1.0.0","linux","amd64","panic","panic","",[["f","a.cpp",4294967295,7]],"",""])");
  ASSERT_TRUE(array) << array.error().Text();
  EXPECT_EQ(*array, r);
  EXPECT_FALSE(ParseReport(R"(["shell","1.0.0"])"));

  struct Case {
    std::string frames;
    bool ok;
    // Text the error has to contain when the row fails; empty when its wording is not checked.
    std::string mentions;
  } cases[] = {
      {"[]", true, ""},
      {"null", false, ""},
      {R"([{"function":"f","file":"x","line":1,"column":2,"extra":[1]}])", true, ""},
      {R"([{"function":"f","file":"x","line":1}])", false, "column"},
      {R"([{"function":"f","file":"x","file":"y","line":1,"column":2}])", false, "file"},
      {R"([["f","x",1,2]])", true, ""},
      {R"([["f","x",1]])", false, "length"},
      {R"([["f","x",1,2,3]])", false, ""},
      {R"([["f","x",-1,2]])", false, ""},
      {R"([["f","x",4294967296,2]])", false, ""},
      {R"([["f","x",1.5,2]])", false, ""},
  };
  for (const auto& c : cases) {
    // Only the frames vary from row to row. The other members are well formed, so a refusal comes
    // from the frames.
    std::string doc = R"({"source":"shell","version":"","os":"","arch":"","kind":"","type":"","message":"","frames":)" +
                      c.frames + R"(,"fingerprint":"","occurred_at":""})";
    auto got = ParseReport(doc);
    ASSERT_EQ(got.has_value(), c.ok) << c.frames << (got ? "" : " " + got.error().Text());
    if (!got && !c.mentions.empty()) {
      EXPECT_NE(got.error().Text().find(c.mentions), std::string::npos) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace velmo::desktop
