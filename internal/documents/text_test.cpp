// The text and thumbnail jobs against the real engines, checked against
// the command-line tools that read the same files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "documents/fixture_test.hpp"
#include "ocr/ocr.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "testutil/testutil.hpp"

namespace velmo::documents::testing {
namespace {

// A file that can't be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at white space, so comparing two word lists ignores differences in line breaks and
// spacing between the engines.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The page headings the engine writes are left out.
std::vector<std::string> bodyWords(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("--- Page "))
      for (auto& w : words(line)) out.push_back(w);
  return out;
}

// The OCR worker as the composition root adapts it.
class workerReader final : public ImageReader {
 public:
  // Public, so that SetUp can set the worker's time limit and command.
  ocr::Worker w;
  Result<std::string> Text(const Context& ctx, const images::RGBA& img) override {
    auto got = w.Text(ctx, img);
    // Puts the worker's errors into the terms readImage tests for: an unreadable image ends as
    // status "unreadable", and a read timeout as one more attempt. Other errors pass through
    // unchanged.
    if (!got && got.error().Is(ocr::ErrUnreadable())) return Fail(Errorf("{}: {}", got.error(), ErrUnreadableImage()));
    if (!got && got.error().Is(ocr::ErrReadTimeout())) return Fail(Errorf("{}: {}", got.error(), ErrDeadlineExceeded()));
    return got;
  }
};

class TextTest : public DocumentsTest {
 protected:
  // Sets both engines before a test uploads anything, since the enqueue functions look at these
  // pointers. A test that wants an engine to fail or be absent changes it afterwards.
  void SetUp() override {
    DocumentsTest::SetUp();
    pdfs_.Command = [] { return std::vector<std::string>{PDFTHUMB_TESTWORKER, "pdf-worker"}; };
    // The engines' production limits are for the server's own machine, not
    // a loaded sanitizer build.
    pdfs_.Timeout = std::chrono::hours(1);
    ocr_.w.Timeout = std::chrono::hours(1);
    ocr_.w.Command = [](const Context& ctx) {
      auto args = ocr::WorkerArgs(ctx, {});
      // WorkerArgs supplies the arguments alone, so the program to start goes in front.
      args.insert(args.begin(), OCR_TESTWORKER);
      return args;
    };
    store_.Pages = &pdfs_;
    store_.OCR = &ocr_;
    // The hooks only note the ids they are given, which lets a test check both which documents
    // they ran for and how often.
    store_.Hooks.TextReady.Add([this](const db::Tx&, const std::string& id) -> Status {
      ready.push_back(id);
      return {};
    });
    store_.Hooks.ImageRead.Add([this](const db::Tx&, const std::string& id) -> Status {
      imageRead.push_back(id);
      return {};
    });
  }
  std::string status(const std::string& id) {
    return one<std::string>("SELECT status FROM document_texts WHERE document_id = ?", id);
  }
  pdfthumb::Renderer pdfs_;
  workerReader ocr_;
  // Ids in the order the hooks ran; a document announced twice would appear twice.
  std::vector<std::string> ready, imageRead;
};

TEST_F(TextTest, PDFTextMatchesPdftotext) {
  std::string path = std::string(DOCUMENTS_TESTDATA) + "/text.pdf";
  auto a = upload({{"file", "garden.pdf", readFile(path)}});
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = member(a.body, "id");
  // The upload queues one job of each kind. No runner works on them here: the test calls the
  // Store's methods itself.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'extract_document_text'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'render_document_thumbnail'"), 1);
  auto st = store_.Extract(ctx_, id, false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(status(id), "ready");
  std::string body = one<std::string>("SELECT body FROM document_texts WHERE document_id = ?", id);
  // Without the command-line tool only this comparison is left out; the checks after it still run.
  if (testutil::Have("pdftotext")) {
    EXPECT_EQ(bodyWords(body), words(testutil::Shell("pdftotext '" + path + "' -")));
    // The sed expression prints only the number from the "Pages:" line, so that stoll can read it.
    auto info = testutil::Shell("pdfinfo '" + path + "' | sed -n 's/^Pages: *//p'");
    EXPECT_EQ(count("SELECT page_count FROM document_texts WHERE document_id = ?", id), std::stoll(info));
  }
  EXPECT_EQ(ready, std::vector<std::string>{id});
  EXPECT_EQ(count("SELECT count(*) FROM documents_content_fts WHERE documents_content_fts MATCH 'wheelbarrow'"), 1);
  // The text is read once.
  ASSERT_TRUE(store_.Extract(ctx_, id, false));
  // The second call finds the text row and returns before the engine, so the hook hasn't run
  // again.
  EXPECT_EQ(ready.size(), 1u);
  auto text = call("GET", "/x", "", [&](auto& w, auto& r) { handlers_.GetDocumentText(w, r, id); });
  EXPECT_TRUE(has(text.body, R"("read_by":"pdf")")) << text.body;
  EXPECT_TRUE(has(text.body, "treasurer of the allotment")) << text.body;

  // The first page becomes the thumbnail.
  st = store_.RenderThumbnail(ctx_, id, false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(member(get(id).body, "thumbnail_url"), "https://velmo.test/api/v1/documents/" + id + "/thumbnail");
  auto thumb = call("GET", "/x", "", [&](auto& w, auto& r) { handlers_.GetDocumentThumbnail(w, r, id); });
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.header.Get("Content-Type"), "image/jpeg");
  // FF D8 are the two bytes a JPEG file begins with.
  EXPECT_TRUE(thumb.body.starts_with("\xff\xd8")) << thumb.body.size();
}

TEST_F(TextTest, ImageTextMatchesTesseract) {
  // The expected words come from the tool itself, so without it the whole test is skipped.
  if (!testutil::Have("tesseract")) GTEST_SKIP() << "tesseract missing";
  std::string path = std::string(DOCUMENTS_TESTDATA) + "/scan.png";
  auto a = upload({{"file", "scan.png", readFile(path)}});
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = member(a.body, "id");
  // Both engines are set, so this shows that an image gets no thumbnail job even when PDFs could
  // be rendered.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'render_document_thumbnail'"), 0);
  auto st = store_.Extract(ctx_, id, false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(status(id), "ready");
  // The tool's messages on stderr are dropped; only the recognised words are compared.
  EXPECT_EQ(words(one<std::string>("SELECT body FROM document_texts WHERE document_id = ?", id)),
            words(testutil::Shell("tesseract '" + path + "' - 2>/dev/null")));
  EXPECT_EQ(imageRead, std::vector<std::string>{id});
  // No document_images row is pending here, so Extract goes on from the ImageRead hooks to
  // TextReady.
  EXPECT_EQ(ready, std::vector<std::string>{id});
  EXPECT_EQ(count("SELECT count(*) FROM documents_content_fts WHERE documents_content_fts MATCH 'lawnmower'"), 1);
}

// Both a broken file and a crashing engine must end in a stored status with the call succeeding,
// so that the job isn't seen as failed.
TEST_F(TextTest, UnreadableInputIsStoredNotFailed) {
  struct Case {
    std::string what;
    std::vector<std::string> command;
  } cases[] = {
      {"not really a PDF", {PDFTHUMB_TESTWORKER, "pdf-worker"}},
      {"an engine that crashes", {"/bin/sh", "-c", "head -c 1 >/dev/null; kill -SEGV $$"}},
  };
  for (const auto& c : cases) {
    // The case is captured by value because c is a reference to a loop element, while the command
    // stays set in the fixture.
    pdfs_.Command = [c] { return c.command; };
    // The content has a PDF's first bytes but none of its structure, so the upload succeeds and
    // the trouble only shows in the engine.
    auto a = upload({{"file", "x.pdf", "%PDF-1.7\nthis is no PDF at all\n"}});
    ASSERT_EQ(a.status, 201) << a.body;
    std::string id = member(a.body, "id");
    auto st = store_.Extract(ctx_, id, false);
    ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
    EXPECT_EQ(status(id), "unreadable") << c.what;
    // The digest is stored as the 32 raw bytes of SHA-256, not as 64 hex digits, and is present
    // for unreadable documents too.
    EXPECT_EQ(count("SELECT length(digest) FROM document_texts WHERE document_id = ?", id), 32);
    EXPECT_TRUE(has(get(id).body, R"("status":"unreadable")")) << c.what;
    st = store_.RenderThumbnail(ctx_, id, false);
    ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
    // The render that gave no picture is recorded on the upload as 0.
    EXPECT_EQ(count("SELECT page_thumbnail FROM uploads u JOIN documents d ON d.upload_id = u.id WHERE d.id = ?", id), 0);
  }
  EXPECT_TRUE(ready.empty());
}

TEST_F(TextTest, HangingEngineGetsOneRetry) {
  std::string id = pdf();
  // Removes the jobs the upload queued, so the row read below can only be the one Extract adds
  // after the timeout.
  ASSERT_TRUE(exec("DELETE FROM jobs"));
  // With exec, sleep takes over the shell's process, so ending the child ends the sleep as well.
  pdfs_.Command = [] { return std::vector<std::string>{"/bin/sh", "-c", "exec sleep 60"}; };
  // Far shorter than the 60 seconds of sleep, so the time limit is what ends the engine.
  pdfs_.Timeout = std::chrono::milliseconds(300);
  auto st = store_.Extract(ctx_, id, false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(count("SELECT count(*) FROM document_texts"), 0);
  EXPECT_EQ(one<std::string>("SELECT args FROM jobs WHERE kind = 'extract_document_text'"),
            R"({"document_id":")" + id + R"(","timed_out":true})");
  // Times are in milliseconds, so this is the 60 second delay counted from the fixture's start
  // time.
  EXPECT_EQ(count("SELECT run_at FROM jobs WHERE kind = 'extract_document_text'"), kStart + 60000);
  // Passing true plays the second run: this timeout is final and is stored.
  st = store_.Extract(ctx_, id, true);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(status(id), "unreadable");
}

// Covers the early returns of both jobs, which must succeed and leave no row behind.
TEST_F(TextTest, PurgedOrEngineLessDocumentsWriteNothing) {
  auto st = store_.Extract(ctx_, std::string(kMissing), false);
  EXPECT_TRUE(st);
  // Cleared before the upload, so no job is queued. The direct calls below then stand for jobs
  // that were queued while the engine was still there.
  store_.Pages = nullptr;
  std::string id = pdf();
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_TRUE(store_.Extract(ctx_, id, false));
  EXPECT_TRUE(store_.RenderThumbnail(ctx_, id, false));
  EXPECT_EQ(count("SELECT count(*) FROM document_texts"), 0);
}

}  // namespace
}  // namespace velmo::documents::testing
