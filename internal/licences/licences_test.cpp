/*
 * Checks the notices document carried in the program and the handler that serves it. Each test
 * parses the document afresh into the local structs below, which mirror its JSON. One test checks
 * that packages and licence texts refer to each other without gaps, two look for particular
 * packages and ids, and the last runs the handler against an in-memory writer and compares the
 * bytes sent with the document.
 */
#include "licences/licences.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include <boost/describe/class.hpp>

#include "api/json.hpp"

namespace velmo::licences {
namespace {

struct Package {
  std::string name, version, licence, url, licence_id;
};
BOOST_DESCRIBE_STRUCT(Package, (), (name, version, licence, url, licence_id))
struct Group {
  std::string key, label;
  // Optional so that a null list can be told from an empty one.
  std::optional<std::vector<Package>> packages;
};
BOOST_DESCRIBE_STRUCT(Group, (), (key, label, packages))
struct Licence {
  std::string id, text;
};
BOOST_DESCRIBE_STRUCT(Licence, (), (id, text))
struct Notices {
  std::vector<Group> groups;
  std::vector<Licence> licences;
};
BOOST_DESCRIBE_STRUCT(Notices, (), (groups, licences))

// The licence expression in lower case, other runs as "-".
std::string Slug(std::string_view expr) {
  std::string out;
  for (char c : expr) {
    char l = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    // A run of other characters gives one dash, and none at either end: "CC0-1.0 OR Apache-2.0"
    // becomes "cc0-1-0-or-apache-2-0".
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))
      out += l;
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

TEST(Document, Shape) {
  Notices doc;
  ASSERT_TRUE(api::json::Unmarshal(Document(), doc).has_value());
  // Stops the test on a wrong count, since the loop below indexes all four groups.
  ASSERT_EQ(doc.groups.size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"web", "Web app"}, {"server", "Server"}, {"desktop", "Desktop app"}, {"assets", "Fonts, icons and emoji"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(doc.groups[i].key, want[i].first);
    EXPECT_EQ(doc.groups[i].label, want[i].second);
    EXPECT_TRUE(doc.groups[i].packages.has_value()) << "packages is an array, never null";
  }

  std::map<std::string, std::string> texts;
  for (const auto& l : doc.licences) {
    EXPECT_TRUE(texts.emplace(l.id, l.text).second) << "duplicate id " << l.id;
    EXPECT_FALSE(l.text.empty()) << l.id;
  }
  std::set<std::string> distinct_texts;
  for (const auto& [id, text] : texts) EXPECT_TRUE(distinct_texts.insert(Slug(id) + text).second) << id;

  std::set<std::string> names, used;
  const std::regex hex("-[0-9a-f]{10}$");
  for (const auto& g : doc.groups) {
    for (const auto& p : g.packages.value_or(std::vector<Package>{})) {
      SCOPED_TRACE(p.name);
      names.insert(p.name);
      EXPECT_FALSE(p.version.empty());
      EXPECT_FALSE(p.licence.empty());
      EXPECT_TRUE(p.url.starts_with("https://")) << p.url;
      EXPECT_TRUE(texts.contains(p.licence_id)) << p.licence_id;
      // Fatal because the next line takes 11 characters off the id, a dash and ten hex digits, and
      // a shorter id would wrap the length. "mit-0123456789" has 14, leaving "mit".
      ASSERT_TRUE(std::regex_search(p.licence_id, hex)) << p.licence_id;
      EXPECT_EQ(p.licence_id.substr(0, p.licence_id.size() - 11), Slug(p.licence));
      used.insert(p.licence_id);
    }
  }
  // Each used id was looked up in texts above, so equal sizes mean no text is left without a
  // package.
  EXPECT_EQ(used.size(), texts.size()) << "every licence text belongs to a package";
  for (const char* n : {"SQLite", "Boost", "{fmt}", "date", "OpenSSL", "utf8proc", "Argon2", "zlib"})
    EXPECT_TRUE(names.contains(n)) << n;
}

TEST(Document, TheDesktopGroupListsWhatTheShellShips) {
  Notices doc;
  ASSERT_TRUE(api::json::Unmarshal(Document(), doc).has_value());
  std::set<std::string> names;
  // Index 2 is the desktop group, by the order the Shape test fixes.
  for (const auto& p : doc.groups[2].packages.value_or(std::vector<Package>{})) names.insert(p.name);
  for (const char* n : {"WebKitGTK", "GTK", "GLib", "libnotify", "Keybinder", "curl", "OpenSSL", "Libidn2", "Brotli"})
    EXPECT_TRUE(names.contains(n)) << n;
}

TEST(Document, LicenceIdsTellTextsApart) {
  Notices doc;
  ASSERT_TRUE(api::json::Unmarshal(Document(), doc).has_value());
  // Looking up a name the document lacks gives an empty Package through operator[], so the
  // comparisons on its licence below fail rather than crash.
  std::map<std::string, Package> by_name;
  for (const auto& p : doc.groups[1].packages.value()) by_name[p.name] = p;
  // Both MIT, but with different copyright holders: two texts, two ids.
  EXPECT_EQ(by_name["date"].licence, "MIT");
  EXPECT_EQ(by_name["utf8proc"].licence, "MIT");
  EXPECT_NE(by_name["date"].licence_id, by_name["utf8proc"].licence_id);
  EXPECT_TRUE(by_name["date"].licence_id.starts_with("mit-"));
  EXPECT_EQ(by_name["SQLite"].licence, "Public Domain");
  EXPECT_TRUE(by_name["Argon2"].licence_id.starts_with("cc0-1-0-or-apache-2-0-")) << by_name["Argon2"].licence_id;
}

class Recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status stands: the 200 implied by Write has no effect once a handler has set
    // another.
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return {};
  }
  Status Flush() override { return {}; }
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

TEST(GetLicences, AnswersTheDocumentAsData) {
  Recorder rec;
  http::Request r;
  r.method = "GET";
  r.path = "/api/v1/licences";
  Handlers{}.GetLicences(rec, r);
  EXPECT_EQ(rec.status_, 200);
  EXPECT_EQ(rec.header_.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.body_, "{\"data\":" + std::string(Document()) + "}\n");
  // The body reads back as the document.
  std::string_view body = rec.body_;
  ASSERT_TRUE(body.starts_with("{\"data\":"));
  Notices doc;
  // Drops the 8 bytes of {"data": in front and the closing brace and newline behind, 10 in all.
  ASSERT_TRUE(api::json::Unmarshal(body.substr(8, body.size() - 10), doc).has_value());
  EXPECT_EQ(doc.groups.size(), 4u);
}

}  // namespace
}  // namespace velmo::licences
