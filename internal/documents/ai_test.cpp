/*
 * Runs the number parser over a table of written amounts, then takes analysis and image requests
 * through the fixture's database: open a request, read its stamp back, fail it with that stamp or
 * another, and look at the stored row. A stamp has to be read after the request it belongs to,
 * because asking again raises it.
 */
#include <gtest/gtest.h>

#include "documents/fixture_test.hpp"

namespace velmo::documents::testing {
namespace {

// The table fixes how separators are read: 1,250 is a thousand while 12,50 is a fraction, and in
// 1.234,56 the later mark is the decimal one. Reading stops at what doesn't fit, so 1e999 gives 1
// rather than an overflow.
TEST(ParseNumber, Cases) {
  struct Case {
    std::string in;
    std::optional<double> want;
  } cases[] = {
      {"1.234,56", 1234.56}, {"12,50 €", 12.5},      {"€ 1,5", 1.5},        {"1,250", 1250},
      {"1,234.56", 1234.56}, {"USD 1,234,567", 1234567}, {"-3.5 kg", -3.5}, {"total: .75", 0.75},
      {"12", 12},            {"no number", std::nullopt}, {"1.234.567", 1.234}, {"3,5,", 3.5},
      {"1e999", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNumber(c.in), c.want) << c.in;
}

class AITest : public DocumentsTest {
 protected:
  // Drops the bool, so a document that isn't ready passes here without an error and shows only in
  // the stored rows.
  static Status queue(const db::Tx& tx, const std::string& id) {
    TRY(QueueAnalysis(tx, id));
    return {};
  }
  std::string readyDoc(std::string_view status = "ready") {
    std::string id = pdf();
    EXPECT_TRUE(exec(fmt::format("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES "
                                 "('{}', '{}', '{}', zeroblob(32), 0)",
                                 id, status, status == "ready" ? "some text" : "")));
    return id;
  }
};

TEST_F(AITest, BlankFailureTextsGetAFixedMessage) {
  std::string id = readyDoc();
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status { return queue(tx, id); }));
  auto stamp = kStart;
  EXPECT_TRUE(has(get(id).body, R"("status":"pending")"));
  // Both texts are empty once trimmed, so each takes the fallback. Each round queues again because
  // FailAnalysis only touches a pending row.
  for (std::string message : {"", "   "}) {
    ASSERT_TRUE(write([&](db::Tx& tx) -> Status { return queue(tx, id); }));
    stamp = count("SELECT updated_at FROM document_analyses");
    auto st = write([&](db::Tx& tx) { return FailAnalysis(tx, id, stamp, message); });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(one<std::string>("SELECT error FROM document_analyses"), "The analysis failed.");
  }
  EXPECT_TRUE(has(get(id).body, R"("status":"failed")"));
  // A stale stamp changes nothing.
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status { return queue(tx, id); }));
  // The stamp is from the loop's last round and the request queued since has a higher one, so the
  // UPDATE matches no row, yet the call still succeeds.
  ASSERT_TRUE(write([&](db::Tx& tx) { return FailAnalysis(tx, id, stamp, "old"); }));
  EXPECT_EQ(one<std::string>("SELECT status FROM document_analyses"), "pending");
  EXPECT_GT(count("SELECT updated_at FROM document_analyses"), stamp);
}

TEST_F(AITest, ImageFailureReleasesTheText) {
  std::string id = readyDoc();
  std::vector<std::string> ready;
  store_.Hooks.TextReady.Add([&](const db::Tx&, const std::string& d) -> Status {
    ready.push_back(d);
    return {};
  });
  ASSERT_TRUE(write([&](db::Tx& tx) { return HoldImage(tx, id); }));
  EXPECT_TRUE(has(get(id).body, R"("status":"reading")"));
  std::int64_t stamp = count("SELECT requested_at FROM document_images");
  // One above the real stamp is enough to make FailImage return before it writes or runs the hook.
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.FailImage(tx, id, stamp + 1, "stale"); }));
  EXPECT_TRUE(ready.empty());
  auto st = write([&](db::Tx& tx) { return store_.FailImage(tx, id, stamp, " "); });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(one<std::string>("SELECT error FROM document_images"), "The image couldn't be read.");
  // The text was ready all along; the failed image no longer holds it back, so TextReady runs once
  // for this document.
  EXPECT_EQ(ready, std::vector<std::string>{id});
  // No ready text, nothing to analyse.
  std::string empty = readyDoc("no_text");
  // Starts as true so that the false below can only come from QueueAnalysis.
  bool queued = true;
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
    queued = TRY(QueueAnalysis(tx, empty));
    return {};
  }));
  EXPECT_FALSE(queued);
}

}  // namespace
}  // namespace velmo::documents::testing
