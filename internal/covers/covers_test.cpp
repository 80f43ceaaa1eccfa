/*
 * Exercises the part of covers that needs no database, request or upload service: covers are built
 * in place and passed straight to the functions. Broken rules are read by field through Details,
 * while a wrong shape carries one message, read through api::AsError. Many results hold an
 * optional inside a Result, so a false `*result` means the call succeeded and found no cover.
 */
#include "covers/covers.hpp"

#include <gtest/gtest.h>

#include "api/errors.hpp"
#include "valid/valid.hpp"

namespace velmo::covers {
namespace {

// Messages by field. An error of another type gives an empty map, so a later lookup fails its
// comparison instead of reading through a null pointer.
std::map<std::string, std::vector<std::string>> Details(const Error& e) {
  const auto* v = e.As<valid::Error>();
  return v ? v->Details : std::map<std::string, std::vector<std::string>>{};
}

TEST(Resolve, Rules) {
  Cover photo{"photo", "", Photo{"01hzzzzzzzzzzzzzzzzzzzzzzz", 800, 600, Credit{"Ann", "a", "b"}}, 30};
  Cover colour{"color", "dusk", std::nullopt, 70};
  // The input has no way to carry a photo or credit, so finding Ann afterwards shows they came
  // from the current cover.
  auto keep = Resolve("cover", Input{"photo", "", 10}, photo);
  ASSERT_TRUE(keep);
  EXPECT_EQ((*keep)->Position, 10);
  ASSERT_TRUE((*keep)->Photo);
  EXPECT_EQ((*keep)->Photo->Credit->Name, "Ann");
  // Same kind and no position given: the current 70 must stay, not the default 50.
  auto recolour = Resolve("cover", Input{"color", "lagoon", std::nullopt}, colour);
  EXPECT_EQ((*recolour)->Position, 70);
  auto noPhoto = Resolve("cover", Input{"photo", "", std::nullopt}, colour);
  ASSERT_FALSE(noPhoto);
  EXPECT_EQ(Details(noPhoto.error())["cover.kind"], std::vector<std::string>{"has no photo yet: upload one first"});
  // An unknown colour and a position one past the range must both be reported, each under its own
  // key.
  auto bad = Resolve("cover", Input{"color", "mauve", 101}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Details(bad.error()).size(), 2u);
  EXPECT_EQ(Details(Resolve("cover", Input{"x", "", std::nullopt}, std::nullopt).error())["cover.kind"], std::vector<std::string>{"must be color or photo"});
  // No input means no cover, even when there is a current one.
  EXPECT_FALSE(*Resolve("cover", std::nullopt, colour));
}

TEST(LeastUsed, PicksAmongTheLeastWorn) {
  std::map<std::string, int, std::less<>> counts;
  // These 29 colours at 1 and dusk at 2 leave two of the palette's 32 without a count. Those two
  // tie at 0, so choose is offered 2, and index 1 is the later one in palette order, ember.
  for (auto k : {"meadow", "slate", "saffron", "aurora", "peach", "ocean", "berry", "forest", "sunrise", "glacier", "dune", "twilight", "citrus",
                 "iris", "sky", "teal", "emerald", "amber", "rose", "violet", "graphite", "red", "orange", "lime", "blue", "indigo",
                 "fuchsia", "pink", "stone"})
    counts[k] = 1;
  counts["dusk"] = 2;
  int offered = 0;
  Cover c = LeastUsed(counts, [&](int n) {
    offered = n;
    return 1;
  });
  EXPECT_EQ(offered, 2);
  EXPECT_EQ(c.Color, "ember");
  EXPECT_EQ(c.Position, 50);
  // With no counts the whole palette ties at 0, so this number has to follow the palette's size.
  LeastUsed({}, [&](int n) { return offered = n, 0; });
  EXPECT_EQ(offered, 32);
}

TEST(StoredForm, RoundTripsAndRefusesNonsense) {
  Cover photo{"photo", "", Photo{"01hzzzzzzzzzzzzzzzzzzzzzzz", 800, 600, std::nullopt}, 30};
  auto text = Value(photo);
  // Compared as whole text, so the order of members counts, and so does leaving out the empty
  // color and the missing credit.
  EXPECT_EQ(*text, R"({"kind":"photo","photo":{"upload_id":"01hzzzzzzzzzzzzzzzzzzzzzzz","width":800,"height":600},"position":30})");
  EXPECT_TRUE(Same(Scan(text), photo));
  EXPECT_FALSE(Scan(std::string(R"({"kind":"photo","position":5})")));
  EXPECT_FALSE(Scan(std::string("nope")));
  EXPECT_FALSE(Same(Cover{"color", "dusk", std::nullopt, 30}, photo));
  EXPECT_FALSE(Value(std::nullopt));
}

TEST(Decode, Members) {
  EXPECT_FALSE(*Decode("cover", ""));
  EXPECT_FALSE(*Decode("cover", "null"));
  auto in = Decode("cover", R"({"kind":"color","color":"dusk","position":20})");
  ASSERT_TRUE(in && *in);
  EXPECT_EQ(*(*in)->Position, 20);
  auto bad = Decode("cover", "[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(api::AsError(bad.error())->Message, "cover must be an object with kind, and color or position.");
}

TEST(JSON, Renders) {
  Cover photo{"photo", "", Photo{"u1", 800, 600, Credit{"Ann", "https://unsplash.com/@ann", "https://unsplash.com/photos/x"}}, 30};
  auto j = JSON(photo, {{"u1", "TOKEN"}}, "https://h");
  ASSERT_TRUE(j && j->photo);
  EXPECT_EQ(j->photo->url, "https://h/files/TOKEN/wide");
  EXPECT_EQ(j->photo->thumb_url, "https://h/files/TOKEN/thumb");
  EXPECT_EQ(j->photo->credit->profile_url, "https://unsplash.com/@ann");
  EXPECT_FALSE(j->color);
  // No token for u1, so there is no cover at all.
  EXPECT_FALSE(JSON(photo, {}, "https://h"));
  EXPECT_EQ(UnsplashLink("https://evil.example/@ann"), "https://unsplash.com/?utm_source=velmo&utm_medium=referral");
  EXPECT_EQ(UnsplashLink("https://unsplash.com/@ann"), "https://unsplash.com/@ann");
}

}  // namespace
}  // namespace velmo::covers
