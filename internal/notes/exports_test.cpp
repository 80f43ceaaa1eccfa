#include <gtest/gtest.h>

#include <date/tz.h>

#include <latch>
#include <mutex>
#include <thread>

#include "notes/fixture_test.hpp"

namespace velmo::notes::testing {
namespace {

// A layout engine that records what it was given; Make can be held until
// the test lets it go, or fail with the engine's time-out.
class fakeMaker : public PDFMaker {
 public:
  Result<PDFImage> Image(const images::RGBA& p) const override { return PDFImage{"jpeg", p.width, p.height}; }
  Result<std::string> Make(const Context&, const Printable& p) const override {
    {
      std::lock_guard lock(mu);
      made.push_back({p.Title, p.Meta, p.FileName});
    }
    if (hold) hold->wait();
    if (timeout) return Fail(Errorf("notepdf: {}", ErrPDFTimeout()));
    return std::string("%PDF-1.7 fake");
  }
  struct call {
    std::string title, meta, file;
  };
  mutable std::mutex mu;
  mutable std::vector<call> made;
  std::latch* hold = nullptr;
  bool timeout = false;
};

class ExportsTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    if (HasFatalFailure()) return;
    store_.Pages = &maker_;
    handlers_.PDF = true;
  }
  Answer markdown(const std::string& id) {
    return call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetNoteMarkdown(w, r, id); });
  }
  Answer pdf(const std::string& id) {
    return call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetNotePdf(w, r, id); });
  }
  fakeMaker maker_;
};

TEST_F(ExportsTest, MarkdownDocuments) {
  struct Case {
    std::string note, text, file;
  } cases[] = {
      {R"({"title":"Plan","body_html":"<p>Hello</p>"})", "# Plan\n\nHello\n", "Plan.md"},
      {R"({"title":"Plan: a/b"})", "# Plan: a/b\n", "Plan- a-b.md"},
      {R"({"body_html":"<p>Just some words</p>"})", "Just some words\n", "Just some words.md"},
  };
  for (const auto& c : cases) {
    auto id = create(c.note);
    auto a = markdown(id);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, c.text);
    EXPECT_EQ(a.header.Get("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.text.size()));
    EXPECT_NE(a.header.Get("Content-Disposition").find("attachment; filename=\"" + c.file + "\""), std::string::npos)
        << a.header.Get("Content-Disposition");
  }
  auto id = create(R"({"title":"gone"})");
  ASSERT_EQ(del(id).status, 204);
  EXPECT_EQ(markdown(id).status, 404);
  EXPECT_EQ(pdf(id).status, 404);
  EXPECT_EQ(markdown(ID("00")).status, 404);
}

TEST_F(ExportsTest, PDFPartsAndImages) {
  ASSERT_TRUE(exec(fmt::format("INSERT INTO categories (id, name, name_key, color, position, created_at, updated_at) "
                               "VALUES ('{}', 'Quarry', 'quarry', 'red', 1, 0, 0)",
                               ID("c1"))));
  std::string missing = upload(ID("u1"));  // no file behind it: left out, logged
  // 2027-03-10 23:30 UTC is 11 March in Berlin.
  advance(11 * 3600000 + 1800000);
  auto id = create(R"({"title":"Plan","kind":"meeting","category_id":")" + ID("c1") +
                   R"(","body_html":"<velmo-image signed-id=\")" + missing + R"(\"></velmo-image>"})");
  auto a = pdf(id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "%PDF-1.7 fake");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/pdf");
  ASSERT_EQ(maker_.made.size(), 1u);
  EXPECT_EQ(maker_.made[0].meta, "Quarry \u00b7 Meeting \u00b7 10 March 2027");
  store_.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Europe/Berlin"); };
  ASSERT_EQ(pdf(id).status, 200);
  EXPECT_EQ(maker_.made[1].meta, "Quarry \u00b7 Meeting \u00b7 11 March 2027");
  EXPECT_EQ(store_.pdfBuilds.load(), 0);

  maker_.timeout = true;
  a = pdf(id);
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.body.find("\"timeout\""), std::string::npos) << a.body;
  EXPECT_EQ(store_.pdfBuilds.load(), 0);
}

TEST_F(ExportsTest, AThirdPDFAtOnceIsBusy) {
  auto id = create(R"({"title":"Plan"})");
  std::latch hold(1);
  maker_.hold = &hold;
  std::vector<std::thread> running;
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i) running.emplace_back([&, i] { statuses[std::size_t(i)] = pdf(id).status; });
  while (store_.pdfBuilds.load() < 2) std::this_thread::yield();
  auto a = pdf(id);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header.Get("Retry-After"), "5");
  EXPECT_NE(a.body.find("\"busy\""), std::string::npos);
  hold.count_down();
  for (auto& t : running) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  maker_.hold = nullptr;
  EXPECT_EQ(pdf(id).status, 200);
}

TEST_F(ExportsTest, NoEngineKeepsThePDFUnserved) {
  handlers_.PDF = false;
  auto id = create(R"({"title":"Plan"})");
  EXPECT_EQ(pdf(id).status, 501);
}

}  // namespace
}  // namespace velmo::notes::testing
