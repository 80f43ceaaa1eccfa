/*
 * Checks what LookupAsset and ProgramIcon hand out: the page's document with the files it refers
 * to, the full table from ShellAssets, the icon, and damaged input. Most checks use the built-in
 * table; the last test passes its own, so broken entries never have to be packed into the program.
 */
#include "desktop/assets.hpp"

#include <algorithm>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(Assets, ThePageIsCarriedCompressedAndServedWhole) {
  auto doc = LookupAsset("/index.html");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->content_type, "text/html; charset=utf-8");
  EXPECT_NE(doc->bytes.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(doc->bytes.find(R"(<html lang="en">)"), std::string::npos);
  // Every file the document names is in the table, and no script is inline.
  std::regex ref(R"re((?:src|href)="([^"]+)")re");
  int refs = 0;
  // The document names its files without a leading slash, while the table's paths have one, so it
  // is added before the lookup.
  for (std::sregex_iterator it(doc->bytes.begin(), doc->bytes.end(), ref), end; it != end; ++it, ++refs)
    EXPECT_TRUE(LookupAsset("/" + (*it)[1].str())) << (*it)[1];
  // The count guards the loop above, which would pass without a single check if the pattern
  // matched nothing.
  EXPECT_EQ(refs, 2);
  EXPECT_EQ(doc->bytes.find("<script>"), std::string::npos);

  // The document, its script and style sheet, and the six fonts the
  // style sheet names; nothing else is served.
  std::vector<std::string_view> paths;
  for (const auto& a : ShellAssets()) {
    paths.push_back(a.path);
    auto got = LookupAsset(a.path);
    ASSERT_TRUE(got) << a.path;
    if (!a.path.ends_with(".woff2")) {  // fonts are compressed already
      EXPECT_LT(a.brotli.size(), got->bytes.size()) << a.path;
    }
  }
  // Sorted first, so the comparison doesn't depend on the order of the table.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string_view>{
                       "/assets/bricolage-grotesque-latin-ext-opsz-normal.woff2",
                       "/assets/bricolage-grotesque-latin-opsz-normal.woff2",
                       "/assets/desktop.css",
                       "/assets/desktop.js",
                       "/assets/hanken-grotesk-latin-ext-wght-italic.woff2",
                       "/assets/hanken-grotesk-latin-ext-wght-normal.woff2",
                       "/assets/hanken-grotesk-latin-wght-italic.woff2",
                       "/assets/hanken-grotesk-latin-wght-normal.woff2",
                       "/index.html",
                   }));
  std::string css = LookupAsset("/assets/desktop.css")->bytes;
  for (auto p : paths)
    if (p.ends_with(".woff2")) {
      // substr(8) drops "/assets/", since the style sheet names the fonts relative to itself.
      EXPECT_NE(css.find("url(" + std::string(p.substr(8)) + ")"), std::string::npos) << p;
      auto font = LookupAsset(p);
      EXPECT_EQ(font->content_type, "font/woff2");
      EXPECT_TRUE(font->bytes.starts_with("wOF2")) << p;
    }
  EXPECT_EQ(LookupAsset("/assets/desktop.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(LookupAsset("/nope.html"), std::nullopt);
  // A path must match in full, its leading slash included.
  EXPECT_EQ(LookupAsset("index.html"), std::nullopt);
}

TEST(Assets, TheProgramIconIsCarriedBesideThePage) {
  auto icon = ProgramIcon();
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->starts_with("<svg ")) << icon->substr(0, 20);
  EXPECT_EQ(LookupAsset("/icons/velmo.svg"), std::nullopt);
  EXPECT_EQ(LookupAsset("/velmo.svg"), std::nullopt);
}

TEST(Assets, ABrokenOrCutFileIsNotServed) {
  auto whole = ShellAssets().front();
  // Three kinds of damage: a stream cut in half, bytes that were never compressed, and a whole
  // stream with one byte after its end.
  std::string cut(whole.brotli.substr(0, whole.brotli.size() / 2));
  std::string junk = "not brotli at all";
  std::string extra = std::string(whole.brotli) + "x";
  // The entries only view these strings, which therefore have to outlive the table.
  PackedAsset table[] = {{"/cut", cut}, {"/junk", junk}, {"/extra", extra}};
  for (const auto& a : table) EXPECT_EQ(LookupAsset(a.path, table), std::nullopt) << a.path;
}

}  // namespace
}  // namespace velmo::desktop
