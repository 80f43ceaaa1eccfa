/*
 * Checks the wording and structure of validation errors through the public calls. Tables pair
 * field names with their words and lists of Add calls with the finished sentence. The last test
 * keeps one error while its collector goes on changing, to tell a copied detail from a live view.
 */
#include "valid/valid.hpp"

#include <gtest/gtest.h>

namespace velmo::valid {
namespace {

using Strings = std::vector<std::string>;

// "_id" loses its whole text while "id" keeps it, as the suffix includes the underscore; the
// accented row covers a first letter longer than one byte.
TEST(Humanize, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"title", "Title"},
      {"deadline_on", "Deadline on"},
      {"time_zone_id", "Time zone"},
      {"project_id", "Project"},
      {"_id", ""},
      {"id", "Id"},
      {"1st", "1st"},
      {"élan_vital", "Élan vital"},
      {"items[1].name", "Items[1].name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Humanize(c.in), c.want) << c.in;
}

TEST(Errors, EmptyIsSuccess) {
  Errors errs;
  EXPECT_FALSE(errs.Any());
  EXPECT_TRUE(errs.Err());
  EXPECT_TRUE(errs.FullDetails().empty());
}

// The message joins every phrase in the order of each field's first Add.
TEST(Errors, MessageSentences) {
  // In the fourth case d gets its second message after c, yet both its phrases come first, because
  // Err goes field by field. The last case adds one phrase twice, so two parts remain and are
  // joined without a comma.
  struct Case {
    std::vector<std::pair<std::string, std::string>> adds;
    std::string want;
  } cases[] = {
      {{{"title", "can't be blank"}, {"deadline_on", "is invalid"}},
       "Title can't be blank and Deadline on is invalid."},
      {{{"project_id", "must be an id"}, {"name", "can't be blank"}, {"base", "can't contain a null character"}},
       "Project must be an id, Name can't be blank, and can't contain a null character."},
      {{{"base", "can't contain a null character"}}, "Can't contain a null character."},
      {{{"d", "is x"}, {"c", "is y"}, {"d", "is z"}, {"b", "is w"}},
       "D is x, D is z, C is y, and B is w."},
      {{{"base", "A closed task can't be worked on"}, {"title", "can't be blank"}, {"title", "can't be blank"}},
       "A closed task can't be worked on and Title can't be blank."},
  };
  for (const auto& c : cases) {
    Errors errs;
    for (const auto& [f, m] : c.adds) errs.Add(f, m);
    auto r = errs.Err();
    // Asserted, not expected: the lines below read the error, which a success doesn't have.
    ASSERT_FALSE(r);
    const auto* e = r.error().As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, c.want);
    EXPECT_EQ(r.error().Text(), "validation failed: " + c.want);
  }
}

TEST(Errors, DetailsAreACopyWithoutRepeats) {
  Errors errs;
  errs.Add("title", "can't be blank");
  errs.Add("title", "can't be blank");
  errs.Add("title", "is too long");
  errs.Add("base", "A closed task can't be worked on");
  auto r = errs.Err();
  ASSERT_FALSE(r);
  // Added after Err, so these must be missing from the details checked below but present in
  // FullDetails, which reads the collector as it is now.
  errs.Add("name", "is invalid");
  errs.Add("title", "is odd");

  const auto& details = r.error().As<Error>()->Details;
  EXPECT_EQ(details.size(), 2u);
  EXPECT_EQ(details.at("title"), (Strings{"can't be blank", "is too long"}));
  EXPECT_EQ(details.at("base"), (Strings{"A closed task can't be worked on"}));

  auto full = errs.FullDetails();
  EXPECT_EQ(full.at("title"), (Strings{"Title can't be blank", "Title is too long", "Title is odd"}));
  EXPECT_EQ(full.at("base"), (Strings{"A closed task can't be worked on"}));
  EXPECT_EQ(full.at("name"), (Strings{"Name is invalid"}));
}

}  // namespace
}  // namespace velmo::valid
