/*
 * Checks how pictures are sized and flattened for the model, which names count as given by a
 * camera, and what applying a model's result does to a document. The plain cases call the
 * functions directly, while the others use a store with a database. Those go the way of a real
 * reading: upload an image, give it OCR text, hold it, then apply a result with the stamp of that
 * request. A hook on the store records which documents had their text announced, so a test can
 * tell a held text from a released one.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "base/encoding.hpp"
#include "documents/fixture_test.hpp"

namespace velmo::documents::testing {
namespace {

// The name must consist of listed words and digits, with at least one of either, so a single
// foreign word such as "bill" is enough to fail.
TEST(GenericImageName, Cases) {
  struct Case {
    std::string name;
    bool generic;
  } cases[] = {
      {"Screenshot 2024-05-01 at 10.32.11", true},
      {"IMG_20240501_103211", true},
      {"PXL_20240501_103211123.MP", false},  // "mp" is no camera word
      {"DSC01234", true},
      {"WhatsApp Image 2024-05-01 at 10.32.11 PM", true},
      {"Photo 12 May 2024 (copy)", true},
      {"Gas bill", false},
      {"---", false},
      {"", false},
      {"2024", true},
      {"Скриншот 1", false},  // letters of any script are words
      {"SCREENSHOT", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GenericImageName(c.name), c.generic) << c.name;
}

// The narrow pictures show that a side never reaches 0: for 1569 × 1, 1 × 1568 / 1569 truncates to
// 0 and is raised to 1. 3136 isn't halved, as only larger sides are.
TEST(ModelPicture, Sizes) {
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {
      {10000, 100, 1568, 15},  // halved twice to 2500 × 25, then scaled
      {1568, 1000, 1568, 1000},
      {1569, 1, 1568, 1},
      {3136, 3136, 1568, 1568},
      {3137, 10, 1568, 5},  // halved once to 1568 × 5
      {1, 7000, 1, 1568},
  };
  for (const auto& c : cases) {
    auto [w, h] = modelSize(c.w, c.h);
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
  }
}

TEST(ModelPicture, HalveRoundsAndDropsTheOddColumn) {
  images::RGBA src(3, 1);
  const std::uint8_t px[] = {10, 0, 255, 255, 11, 1, 0, 0, 200, 200, 200, 200};
  // Three pixels of four bytes fill the 3 × 1 picture exactly.
  std::copy(std::begin(px), std::end(px), src.pix.begin());
  auto out = halve(src);
  ASSERT_EQ(out.width, 1);
  // The third pixel, all 200, leaves no trace in the result. Alpha is averaged like the colours:
  // (255 + 0 + 255 + 0 + 2) / 4 = 128.
  ASSERT_EQ(out.height, 1);
  // Rows clamp to the only row: (10+11+10+11+2)/4, (0+1+0+1+2)/4, ...
  EXPECT_EQ(std::vector<int>(out.pix.begin(), out.pix.end()), (std::vector<int>{11, 1, 128, 128}));
}

class ImagesTest : public DocumentsTest {
 protected:
  void SetUp() override {
    DocumentsTest::SetUp();
    // Runs within the store's own transaction and only notes the id, so it can't make the tested
    // call fail.
    store_.Hooks.TextReady.Add([this](const db::Tx&, const std::string& d) -> Status {
      ready_.push_back(d);
      return {};
    });
  }
  // An image document with its OCR text, held for the model's reading;
  // gives the id and the request stamp.
  std::pair<std::string, std::int64_t> held(const std::string& filename, std::string_view ocr = "OCR words") {
    auto a = upload({{"file", filename, JPEGBytes(320, 240)}});
    EXPECT_EQ(a.status, 201) << a.body;
    std::string id = member(a.body, "id");
    // The text row is written directly in place of an OCR run; an empty text gets the status that
    // goes with it.
    EXPECT_TRUE(exec(fmt::format("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES "
                                 "('{}', '{}', '{}', zeroblob(32), 0)",
                                 id, ocr.empty() ? "no_text" : "ready", ocr)));
    // Holding opens the pending request, without which ImageForProcessing gives nothing and
    // ApplyImage refuses the result.
    EXPECT_TRUE(write([&](db::Tx& tx) { return HoldImage(tx, id); }));
    return {id, count("SELECT requested_at FROM document_images WHERE document_id = ?", id)};
  }
  template <class F>
  Status read(F f) {
    return db_->Read(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
  }
  // Keeps two outcomes apart: an error comes back as a failed Result, a refused stamp as a Result
  // holding false. ASSERT_TRUE on the Result checks only the first, so the value needs a look of
  // its own.
  Result<bool> apply(const std::string& id, std::int64_t stamp, const ImageResult& r) {
    bool applied = false;
    TRY(write([&](db::Tx& tx) -> Status {
      applied = TRY(store_.ApplyImage(tx, id, stamp, r));
      return {};
    }));
    return applied;
  }
  // Status and body in one string, such as "ready:OCR words" or "no_text:", so that one comparison
  // covers both.
  std::string text(const std::string& id) { return one<std::string>("SELECT status || ':' || body FROM document_texts WHERE document_id = ?", id); }
  std::string name(const std::string& id) { return one<std::string>("SELECT name FROM documents WHERE id = ?", id); }
  // The ids announced since the last clear, in order.
  std::vector<std::string> ready_;
};

// The same document is asked for twice, before and after its request is cancelled, so only the
// pending state makes the difference.
TEST_F(ImagesTest, ForProcessingOnlyWhilePending) {
  auto [id, stamp] = held("IMG_1.jpg");
  std::optional<ImageSource> src;
  ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
    src = TRY(store_.ImageForProcessing(tx, id));
    return {};
  }));
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Name, "IMG_1");
  EXPECT_EQ(src->Filename, "IMG_1.jpg");
  EXPECT_EQ(src->OCRText, "OCR words");
  EXPECT_EQ(src->Requested, stamp);
  EXPECT_EQ(src->Upload.Width, 320);
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.CancelImage(tx, id); }));
  ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
    src = TRY(store_.ImageForProcessing(tx, id));
    return {};
  }));
  EXPECT_FALSE(src);
  // A PDF has no image reading.
  std::string doc = pdf();
  // The pending row is forced in, which leaves the document's kind as the only reason to refuse
  // it.
  ASSERT_TRUE(exec(fmt::format("INSERT INTO document_images (document_id, status, requested_at) VALUES ('{}', "
                               "'pending', 1)",
                               doc)));
  ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
    src = TRY(store_.ImageForProcessing(tx, doc));
    return {};
  }));
  EXPECT_FALSE(src);
}

// The OCR text is kept in ocr_body whenever the model read the picture, even if both texts agree.
// The text is announced if there is any, also when the model's own was ignored; an empty one is
// not.
TEST_F(ImagesTest, ApplyKeepsOrReplacesTheText) {
  struct Case {
    std::string label;
    ImageResult result;
    std::string wantText;
    std::optional<std::string> wantOCRBody;
    bool wantReady;
  } cases[] = {
      {"same text", {"  OCR words \n", "A bill.", "", true, "m"}, "ready:OCR words", "OCR words", true},
      {"better text", {"Gas bill 12.50", "", "", true, "m"}, "ready:Gas bill 12.50", "OCR words", true},
      {"empty text", {"  ", "", "", true, "m"}, "no_text:", "OCR words", false},
      {"not read", {"ignored", "", "", false, "m"}, "ready:OCR words", std::nullopt, true},
  };
  for (auto& c : cases) {
    // Cleared before the upload, so the count below also shows that uploading and holding announce
    // nothing.
    ready_.clear();
    auto [id, stamp] = held("Scan.jpg");
    auto applied = apply(id, stamp, c.result);
    ASSERT_TRUE(applied) << c.label << ": " << applied.error().Text();
    EXPECT_TRUE(*applied) << c.label;
    EXPECT_EQ(text(id), c.wantText) << c.label;
    EXPECT_EQ(one<std::optional<std::string>>("SELECT ocr_body FROM document_images WHERE document_id = ?", id),
              c.wantOCRBody)
        << c.label;
    EXPECT_EQ(one<std::string>("SELECT status FROM document_images WHERE document_id = ?", id), "done") << c.label;
    EXPECT_EQ(ready_.size(), c.wantReady ? 1u : 0u) << c.label;
  }
}

// A late answer to an older request must leave everything as it was: the text stays, nothing is
// announced and the newer request goes on waiting.
TEST_F(ImagesTest, ApplyOnlyForThePendingRequest) {
  auto [id, stamp] = held("Scan.jpg");
  ASSERT_TRUE(write([&](db::Tx& tx) { return HoldImage(tx, id); }));  // a newer request
  auto applied = apply(id, stamp, {"new", "d", "", true, "m"});
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(text(id), "ready:OCR words");
  EXPECT_TRUE(ready_.empty());
  EXPECT_EQ(one<std::string>("SELECT status FROM document_images"), "pending");
}

TEST_F(ImagesTest, ApplyCutsDescriptionAndModel) {
  auto [id, stamp] = held("Scan.jpg");
  std::string longWords;
  // The double blanks shrink to single ones, which leaves 300 × 5 - 1 = 1499 characters, still
  // enough to be cut.
  for (int i = 0; i < 300; i++) longWords += "word  ";
  ASSERT_TRUE(apply(id, stamp, {"", longWords, "", false, std::string(250, 'm')}));
  auto description = one<std::string>("SELECT description FROM document_images");
  EXPECT_EQ(RuneCount(description), 999u);  // 1000 characters end on a blank, trimmed
  EXPECT_EQ(description.find("  "), std::string::npos);
  EXPECT_EQ(one<std::string>("SELECT model FROM document_images"), std::string(200, 'm'));
  // The description is searchable.
  auto found = read([&](db::Tx& tx) -> Status {
    auto hits = TRY(SearchContent(tx, "word", std::nullopt, 5));
    EXPECT_EQ(hits.size(), 1u);
    return {};
  });
  ASSERT_TRUE(found) << found.error().Text();
  // A blank description and model are stored as none.
  auto [other, otherStamp] = held("Other.jpg");
  ASSERT_TRUE(apply(other, otherStamp, {"", " \n ", "", false, ""}));
  // The first document has both a description and a model, so only the second one counts.
  EXPECT_EQ(count("SELECT count(*) FROM document_images WHERE description IS NULL AND model IS NULL"), 1);
}

// A rename needs a suggestion, a name still equal to the file's and nothing but camera words in
// it. "Gas meter" fails the last condition. "IMG_2" consists of camera words but no longer matches
// "IMG_1.jpg", so it stays.
TEST_F(ImagesTest, RenamesOnlyCameraNamesNobodyChose) {
  struct Case {
    std::string filename, rename, suggestion, want;
  } cases[] = {
      {"IMG_20240501_103211.jpg", "", "  Gas   bill ", "Gas bill"},
      {"Screenshot 2024-05-01 at 10.32.11.jpg", "", "", "Screenshot 2024-05-01 at 10.32.11"},
      {"Gas meter.jpg", "", "Meter reading", "Gas meter"},
      {"IMG_1.jpg", "IMG_2", "Receipt", "IMG_2"},  // the owner renamed it
  };
  for (const auto& c : cases) {
    auto [id, stamp] = held(c.filename);
    // Renamed through the API, as an owner would do it, while the reading is pending.
    if (!c.rename.empty()) { ASSERT_EQ(update(id, fmt::format(R"({{"name":"{}"}})", c.rename)).status, 200); }
    ASSERT_TRUE(apply(id, stamp, {"", "", c.suggestion, false, "m"}));
    EXPECT_EQ(name(id), c.want) << c.filename;
  }
  // The new name is found by the name search.
  auto st = read([&](db::Tx& tx) -> Status {
    // Fails if the rename changes the document's row but leaves the search index behind.
    auto hits = TRY(Search(tx, "gas bill", std::nullopt, 5));
    EXPECT_FALSE(hits.empty());
    if (!hits.empty()) {
      EXPECT_EQ(hits.front().Name, "Gas bill");
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();
}

TEST_F(ImagesTest, PictureForTheModelIsOnWhite) {
  // A transparent WebP, 4000 × 300: halved once, then scaled to 1568 wide.
  images::RGBA img(4000, 300);
  // Alpha is set to 0 throughout, so any colour in the result comes from the white underneath.
  for (std::size_t i = 0; i < img.pix.size(); i += 4) img.pix[i + 3] = 0;
  auto webp = images::EncodeWebP(img);
  ASSERT_TRUE(webp);
  auto a = upload({{"file", "clear.webp", *webp}});
  ASSERT_EQ(a.status, 201) << a.body;
  std::string upload = one<std::string>("SELECT upload_id FROM documents");
  uploads::Upload u;
  ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
    u = TRY(uploads_->Get(tx, upload));
    return {};
  }));
  auto jpeg = store_.ImageJPEG(ctx_, u);
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  // Decode reads from a FILE, so the JPEG bytes are opened as one in memory; jpeg must outlive f.
  std::FILE* f = fmemopen(jpeg->data(), jpeg->size(), "rb");
  ASSERT_NE(f, nullptr);
  auto back = images::Decode(f, "jpeg");
  // Closed before the assertion, which would leave the test early on failure.
  std::fclose(f);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->width, 1568);
  EXPECT_EQ(back->height, 117);  // 150 × 1568 / 2000
  // JPEG is lossy, so white is accepted from 250 up.
  EXPECT_GE(back->pix[0], 250);
  // The green value at column 700 of row 60, well inside the picture, in case only the edge came
  // out white.
  EXPECT_GE(back->pix[std::size_t(back->width * 60 + 700) * 4 + 1], 250);
}

}  // namespace
}  // namespace velmo::documents::testing
