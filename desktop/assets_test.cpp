#include "desktop/assets.hpp"

#include <regex>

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
  for (std::sregex_iterator it(doc->bytes.begin(), doc->bytes.end(), ref), end; it != end; ++it, ++refs)
    EXPECT_TRUE(LookupAsset("/" + (*it)[1].str())) << (*it)[1];
  EXPECT_EQ(refs, 2);
  EXPECT_EQ(doc->bytes.find("<script>"), std::string::npos);

  for (const auto& a : ShellAssets()) {
    auto got = LookupAsset(a.path);
    ASSERT_TRUE(got) << a.path;
    EXPECT_LT(a.brotli.size(), got->bytes.size()) << a.path;
  }
  EXPECT_EQ(LookupAsset("/assets/desktop.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(LookupAsset("/nope.html"), std::nullopt);
  EXPECT_EQ(LookupAsset("index.html"), std::nullopt);
}

TEST(Assets, ABrokenOrCutFileIsNotServed) {
  auto whole = ShellAssets().front();
  std::string cut(whole.brotli.substr(0, whole.brotli.size() / 2));
  std::string junk = "not brotli at all";
  std::string extra = std::string(whole.brotli) + "x";
  PackedAsset table[] = {{"/cut", cut}, {"/junk", junk}, {"/extra", extra}};
  for (const auto& a : table) EXPECT_EQ(LookupAsset(a.path, table), std::nullopt) << a.path;
}

}  // namespace
}  // namespace velmo::desktop
