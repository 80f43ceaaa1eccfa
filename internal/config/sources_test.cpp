/*
 * Runs ReadPhotoHost and ReadUpdateKey over tables of settings without touching the process
 * environment: each row's variables become an Env through envOf, and the outcome is compared with
 * what the row expects. A row with an empty err must succeed with the listed values. In the other
 * rows the call must fail with exactly that text, and the remaining columns aren't looked at.
 */
#include "config/sources.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmo::config {
namespace {

// The lambda owns the map, so the Env outlives the caller's vars. An unset name reads as an empty
// string, so the code under test can't tell unset from empty.
Env envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(PhotoHost, ReadsTheHostAndItsAuthorities) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string host, ca, err;
  };
  // An accepted host is lowered and loses its closing slash. Plain http, a path or a user name is
  // refused, and the message quotes the value as it was given.
  const Case cases[] = {
      {{}, "", "", ""},
      {{{"VELMO_UNSPLASH_IMAGES", "https://Images.Example.com:8443/"}, {"VELMO_UNSPLASH_IMAGES_CA", "/ca.pem"}},
       "images.example.com:8443", "/ca.pem", ""},
      {{{"VELMO_UNSPLASH_IMAGES", "https://127.0.0.1:9443"}}, "127.0.0.1:9443", "", ""},
      {{{"VELMO_UNSPLASH_IMAGES", "http://127.0.0.1:9000"}}, "", "",
       "VELMO_UNSPLASH_IMAGES must look like https://host[:port], got \"http://127.0.0.1:9000\""},
      {{{"VELMO_UNSPLASH_IMAGES", "https://img.example.com/photos"}}, "", "",
       "VELMO_UNSPLASH_IMAGES must look like https://host[:port], got \"https://img.example.com/photos\""},
      {{{"VELMO_UNSPLASH_IMAGES", "https://u@img.example.com"}}, "", "",
       "VELMO_UNSPLASH_IMAGES must look like https://host[:port], got \"https://u@img.example.com\""},
      {{{"VELMO_UNSPLASH_IMAGES_CA", "ca.pem"}}, "", "", "VELMO_UNSPLASH_IMAGES_CA must be a full path, got \"ca.pem\""},
  };
  for (const auto& c : cases) {
    auto got = ReadPhotoHost(envOf(c.vars));
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->CAFile, c.ca);
  }
}

// A dry run's key trusts releases from this machine only.
TEST(UpdateKey, OnlyWithReleasesFromThisMachine) {
  struct Case {
    std::string key, url, wantURL, err;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"", "https://releases.example.com", "https://releases.example.com", ""},
      {"/k.pub", "", std::string(kDryRunUpdateURL), ""},
      {"/k.pub", "http://[::1]:8099", "http://[::1]:8099", ""},
      {"/k.pub", "http://localhost:9000", "http://localhost:9000", ""},
      {"k.pub", "", "", "VELMO_UPDATE_KEY must be a full path, got \"k.pub\""},
      {"/k.pub", "https://releases.example.com", "",
       "VELMO_UPDATE_KEY is for dry runs: releases then come only from this machine, not \"https://releases.example.com\""},
      {"/k.pub", "https://10.0.0.1", "",
       "VELMO_UPDATE_KEY is for dry runs: releases then come only from this machine, not \"https://10.0.0.1\""},
  };
  for (const auto& c : cases) {
    // ReadUpdateKey may rewrite the URL it is given, so each row hands it a copy.
    std::string url = c.url;
    auto got = ReadUpdateKey(envOf({{"VELMO_UPDATE_KEY", c.key}}), url);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.key);
    EXPECT_EQ(url, c.wantURL);
  }
}

}  // namespace
}  // namespace velmo::config
