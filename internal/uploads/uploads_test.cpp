/*
 * Drives the upload store end to end against a real SQLite database and a temporary directory, and
 * checks rows, returned errors and files on disk together. The fixture builds a fresh store for
 * each of its tests, and small generators make pictures whose bytes depend just on their
 * arguments, so equal arguments give equal content and different sizes give different content.
 * Transactions are run to commit or deliberately failed, after which the counts of files in
 * `files` and `tmp` show what was kept, shared or removed. The plain tests at the end and in the
 * middle exercise the free functions without a store.
 */
#include "uploads/uploads.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "api/errors.hpp"
#include "api/recorder_test.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "pdfthumb/testpdf_test.hpp"
#include "testutil/testutil.hpp"
#include "valid/valid.hpp"

namespace velmo::uploads {
namespace {

namespace fs = std::filesystem;

// A request body read in large pieces.
struct StringBody : api::testing::StringBody {
  explicit StringBody(std::string d) : api::testing::StringBody(std::move(d)) { chunk = 1 << 16; }
};

using api::testing::Recorder;

// Red rises from left to right and green from top to bottom, with blue fixed at 60, so a corner's
// colour tells how the picture has been turned: top left is (0, 0, 60), bottom right (255, 255,
// 60). The max(1, …) keeps a picture one pixel wide or high from dividing by zero, which PNG(1,
// 5000) needs.
images::RGBA Picture(int w, int h) {
  images::RGBA img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      std::uint8_t* p = img.Row(y) + x * 4;
      p[0] = std::uint8_t(x * 255 / std::max(1, w - 1)), p[1] = std::uint8_t(y * 255 / std::max(1, h - 1)), p[2] = 60, p[3] = 255;
    }
  return img;
}

// With orientation 1 the encoder's output is returned as it is. Any other value is written into a
// minimal big-endian TIFF block with one entry, tag 0x0112 (orientation), while the pixels stay
// unturned. The literals carry explicit lengths because they hold zero bytes, at which a plain C
// string would end.
std::string JPEG(int w, int h, int orientation = 1) {
  std::string j = *images::EncodeJPEG(Picture(w, h), 85);
  if (orientation == 1) return j;
  // An APP1 Exif segment right after the start of image.
  std::string tiff = std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) + char(orientation) + std::string(6, '\0');
  std::string seg = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker: 6 bytes of Exif header
  // and 26 of TIFF make 32, so 34 is written, high byte first.
  std::uint16_t len = std::uint16_t(seg.size() + 2);
  return j.substr(0, 2) + "\xFF\xE1" + char(len >> 8) + char(len & 0xff) + seg + j.substr(2);
}

std::string PNG(int w, int h) {
  images::RGBA img = Picture(w, h);
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = png_uint_32(w), p.height = png_uint_32(h), p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes the bytes and
  // sets the size really used, to which the string is then cut.
  png_image_write_to_memory(&p, nullptr, &size, 0, img.pix.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&p, out.data(), &size, 0, img.pix.data(), 0, nullptr);
  out.resize(size);
  return out;
}

class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::DB::Open(tmp / "velmo.db");
    ASSERT_TRUE(d) << d.error().Text();
    database = std::move(*d);
    ASSERT_TRUE(database->Migrate({}));
    auto s = Service::New({}, database.get(), tmp.path());
    ASSERT_TRUE(s) << s.error().Text();
    svc = std::move(*s);
  }

  // Each call wraps the bytes in a new body, since a body is used up by reading it. The empty
  // default name lets the store choose one.
  Result<Upload> Store(std::string bytes, std::int64_t limit = 20 << 20, std::vector<std::string_view> extra = {}, std::string name = "") {
    StringBody b(std::move(bytes));
    return svc->Store({}, b, name, limit, extra);
  }

  // Gives the bare refusal message, without the "upload refused: " prefix. A success or another
  // kind of error comes back as text too, so a failed comparison shows what really happened.
  std::string RefusalOf(const Result<Upload>& r) {
    if (r) return "(stored)";
    const Refused* ref = AsRefused(r.error());
    return ref ? ref->Message : r.error().Text();
  }

  // Reads the variant straight from its content path, not through the service. A missing file
  // yields no bytes, which fails the decode, marks the test as failed and gives the caller an
  // empty image.
  images::RGBA Variant(const Upload& u, std::string_view name) {
    std::ifstream f(svc->Path(u.Digest, name), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), {});
    auto img = images::DecodeWebP(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    EXPECT_TRUE(img) << name;
    return img ? *img : images::RGBA();
  }

  // Counts regular files only, as directories under `files` may outlive their contents. The
  // iterator throws when `files` itself is missing.
  std::size_t FileCount() {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(tmp / "files"))
      if (e.is_regular_file()) n++;
    return n;
  }
  std::size_t TmpCount() { return std::size_t(std::distance(fs::directory_iterator(tmp / "tmp"), {})); }

  // Runs f in one write transaction: a successful status commits, a failed one rolls back, which
  // the rollback tests use by returning Fail on purpose.
  template <class F>
  Status Write(F f) {
    return database->Write({}, [&](db::Tx& tx) -> Status { return f(tx); });
  }

  // The order of these members matters: they are destroyed in reverse, so the service goes before
  // the database it points to, and the directory goes last.
  testutil::TempDir tmp;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<Service> svc;
};

TEST_F(UploadsTest, StoresAnImageWithItsVariants) {
  auto u = Store(JPEG(100, 50), 20 << 20, {"wide"});
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->ContentType, "image/jpeg");
  EXPECT_EQ(u->Filename, "image.jpg");
  EXPECT_EQ(u->Width, 100);
  EXPECT_FALSE(u->UsedAt);
  EXPECT_EQ(u->Token.size(), 32u);
  // The filling variants have their exact size even from a smaller source, so 100x50 becomes
  // 128x128 and 256x256. The fitting ones keep the shape and don't enlarge, so preview and wide
  // stay 100x50.
  struct Case {
    std::string_view v;
    int w, h;
  } cases[] = {{"thumb", 128, 128}, {"large", 256, 256}, {"preview", 100, 50}, {"wide", 100, 50}};
  for (auto c : cases) {
    auto img = Variant(*u, c.v);
    EXPECT_EQ(img.width, c.w) << c.v;
    EXPECT_EQ(img.height, c.h) << c.v;
  }
  EXPECT_EQ(TmpCount(), 0u);

  // Fitting 1x5000 into 1024x768 scales by 768/5000, which would make the width about 0.15; it
  // must be held at 1 pixel. This store doesn't ask for "wide", so no such file may appear.
  auto tall = Store(PNG(1, 5000));
  ASSERT_TRUE(tall) << tall.error().Text();
  EXPECT_EQ(tall->ContentType, "image/png");
  auto p = Variant(*tall, "preview");
  EXPECT_EQ(p.width, 1);
  EXPECT_EQ(p.height, 768);
  EXPECT_FALSE(fs::exists(svc->Path(tall->Digest, "wide")));
}

TEST_F(UploadsTest, TurnsJPEGsUpright) {
  // Orientation 6 means the picture is shown after a quarter turn clockwise, so 40x20 becomes
  // 20x40.
  auto u = Store(JPEG(40, 20, 6));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Width, 20);
  EXPECT_EQ(u->Height, 40);
  auto prev = Variant(*u, "preview");
  EXPECT_EQ(prev.width, 20);
  EXPECT_EQ(prev.height, 40);
  // The source's top-left corner (dark red and green) is now at the top right.
  const std::uint8_t* tr = prev.Row(0) + 19 * 4;
  // The exact colour there would be 0 for red and green; the margin up to 60 allows for the losses
  // of JPEG and WebP. Unturned, the top right corner would have red near 255.
  EXPECT_LT(tr[0], 60);
  EXPECT_LT(tr[1], 60);
  std::FILE* f = std::fopen(svc->Path(u->Digest, "original").c_str(), "rb");
  auto in = Inspect(f);
  std::fclose(f);
  EXPECT_TRUE(in.ok);
  EXPECT_EQ(in.width, 20);
}

TEST_F(UploadsTest, Refusals) {
  std::string jpeg = JPEG(8, 8);
  EXPECT_EQ(RefusalOf(Store("")), "can't be blank");
  EXPECT_EQ(RefusalOf(Store("just text, no picture")), "must be a JPEG, PNG, WebP or GIF image");
  // The limit is inclusive: one byte below the file's size refuses it, exactly its size accepts
  // it. The message counts whole mebibytes, so a limit of a few hundred bytes reads as 0 MB.
  EXPECT_EQ(RefusalOf(Store(jpeg, std::int64_t(jpeg.size()) - 1)), "must be 0 MB or smaller");
  EXPECT_TRUE(Store(jpeg, std::int64_t(jpeg.size())));
  EXPECT_EQ(TooLarge(10 << 20).Text(), "upload refused: must be 10 MB or smaller");
  EXPECT_EQ(TmpCount(), 0u);
}

// A body that gives some bytes and then fails its read.
struct FailingBody : http::Body {
  Error err;
  bool sent = false;
  explicit FailingBody(Error e) : err(std::move(e)) {}
  // The first read succeeds with up to 100 bytes and the next one fails, so the store meets the
  // error with part of the body already taken in.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (sent) return Fail(err);
    sent = true;
    std::fill_n(buf.data(), std::min<std::size_t>(buf.size(), 100), 'x');
    return std::min<std::size_t>(buf.size(), 100);
  }
};

TEST_F(UploadsTest, ABodyThatStopsIsTheClientsFault) {
  struct Case {
    std::string name;
    Error read;
    int status;  // as the API answers the store's error
  } cases[] = {
      {"the read deadline passed (a stalled upload)", http::ErrTimeout(), 499},
      {"the body ended early", http::ErrUnexpectedEOF(), 499},
      {"broken chunking", Errorf("{}: bad chunk", http::ErrMalformedBody()), 400},
  };
  for (const auto& c : cases) {
    FailingBody body(c.read);
    auto u = svc->Store({}, body, "", 20 << 20, {});
    ASSERT_FALSE(u) << c.name;
    auto r = api::testing::MakeRequest("POST", "/api/v1/uploads");
    Recorder w;
    // Passes the store's error through the API's own error answer, so the test covers the mapping
    // as well: the read error must still be recognisable in the chain, even when wrapped as in the
    // chunking case.
    api::Fail(w, r, u.error());
    EXPECT_EQ(w.status, c.status) << c.name << ": " << u.error().Text();
    EXPECT_EQ(TmpCount(), 0u) << c.name;
  }
}

TEST_F(UploadsTest, SharesFilesByContentAndReleasesThem) {
  auto a = Store(JPEG(30, 30));
  auto b = Store(JPEG(30, 30));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Token, b->Token);
  // Two rows with tokens of their own share one set of files: the original plus thumb, large and
  // preview. Releasing the first row must leave all 4, as the second still needs them.
  EXPECT_EQ(FileCount(), 4u);
  EXPECT_EQ(TmpCount(), 0u);
  ASSERT_TRUE(Write([&](db::Tx& tx) { return svc->Release(tx, a->ID); }));
  EXPECT_EQ(FileCount(), 4u);
  // A rolled-back release keeps the files.
  EXPECT_FALSE(Write([&](db::Tx& tx) -> Status {
    TRY(svc->Release(tx, b->ID));
    return Fail("changed my mind");
  }));
  EXPECT_EQ(FileCount(), 4u);
  ASSERT_TRUE(Write([&](db::Tx& tx) { return svc->Release(tx, b->ID); }));
  EXPECT_EQ(FileCount(), 0u);
  // Releasing an id that has no row is a success, not an error.
  ASSERT_TRUE(Write([&](db::Tx& tx) { return svc->Release(tx, "00000000000000000000000000"); }));
}

TEST_F(UploadsTest, AFailedInsertLeavesNoFiles) {
  auto u = Store(JPEG(30, 30), 20 << 20, {}, std::string(256, 'n'));  // the row's CHECK refuses the name
  ASSERT_FALSE(u);
  EXPECT_EQ(FileCount(), 0u);
  EXPECT_EQ(TmpCount(), 0u);
}

TEST_F(UploadsTest, SignedIDsAndClaims) {
  auto u = Store(JPEG(20, 20));
  ASSERT_TRUE(u);
  std::string sid = svc->SignedID(*u);
  EXPECT_EQ(sid.size(), 78u);
  // The bad ids are one with a changed character, one cut short, one with an extra character and
  // the bare unsigned id. Image answers each with an empty result and no error, while Claim
  // refuses it.
  std::string flipped = sid;
  flipped[70] = flipped[70] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, sid.substr(0, 77), sid + "A", u->ID}) {
    ASSERT_TRUE(database->Read({}, [&](db::Tx& tx) -> Status {
      EXPECT_FALSE(TRY(svc->Image(tx, bad))) << bad;
      return {};
    }));
    auto c = Write([&](db::Tx& tx) -> Status { TRY(svc->Claim(tx, bad, 20 << 20)); return {}; });
    ASSERT_FALSE(c);
    EXPECT_EQ(AsRefused(c.error())->Message, "isn’t a new upload");
  }
  // A claim refused for its size must leave the upload new, since the next claim with a larger
  // limit has to succeed. That one uses the upload up, so a third is refused like a bad id.
  auto tooBig = Write([&](db::Tx& tx) -> Status { TRY(svc->Claim(tx, sid, 10)); return {}; });
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(AsRefused(tooBig.error())->Message, "must be 0 MB or smaller");
  ASSERT_TRUE(Write([&](db::Tx& tx) -> Status { TRY(svc->Claim(tx, sid, 20 << 20)); return {}; }));
  auto again = Write([&](db::Tx& tx) -> Status { TRY(svc->Claim(tx, sid, 20 << 20)); return {}; });
  ASSERT_FALSE(again);
  EXPECT_EQ(AsRefused(again.error())->Message, "isn’t a new upload");
}

TEST_F(UploadsTest, PurgeSkipsUploadsStillReferredTo) {
  auto held = Store(JPEG(10, 10));
  ASSERT_TRUE(held);
  ASSERT_TRUE(Write([&](db::Tx& tx) -> Status {
    // A foreign key from another table is all that protects this upload: it was never claimed, so
    // by age alone it would be purged.
    TRY(tx.Exec("CREATE TABLE holders (upload_id TEXT REFERENCES uploads (id)) STRICT"));
    TRY(tx.Exec("INSERT INTO holders VALUES (?)", held->ID));
    return {};
  }));
  std::vector<Upload> olds;
  // The different widths give each upload its own content, so no two share files.
  for (int i = 0; i < 3; i++) olds.push_back(*Store(JPEG(12 + i, 12)));
  auto fresh = Store(JPEG(16, 16));
  ASSERT_TRUE(Write([&](db::Tx& tx) -> Status {
    auto old = tx.Now() - std::chrono::days(30);
    TRY(tx.Exec("UPDATE uploads SET created_at = ? WHERE id <> ?", old, fresh->ID));
    // Makes the held upload the oldest, at 31 days. A purge that goes by age meets it first and
    // must carry on to the three at 30 days; the fresh one, at 6 days, is still within the 7
    // allowed. So 3 go and 2 stay.
    TRY(tx.Exec("UPDATE uploads SET created_at = ? WHERE id = ?", old - std::chrono::days(1), held->ID));
    TRY(tx.Exec("UPDATE uploads SET created_at = ? WHERE id = ?", tx.Now() - std::chrono::days(6), fresh->ID));
    return {};
  }));
  auto n = svc->PurgeUnused({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  ASSERT_TRUE(database->Read({}, [&](db::Tx& tx) -> Status {
    std::int64_t left = 0;
    TRY(tx.QueryRow("SELECT count(*) FROM uploads").Scan(left));
    EXPECT_EQ(left, 2);
    return {};
  }));
}

TEST(IsPDF, Heads) {
  struct Case {
    std::string head;
    bool pdf;
  } cases[] = {
      {"%PDF-1.7\n", true},
      {"\xEF\xBB\xBF%PDF-1.4", true},
      {std::string(100, 'a') + "%PDF-1.4", true},
      {"<!DOCTYPE html><html></html>%PDF-1.4", false},
      {std::string(600, 'a') + "%PDF-1.4", false},
      {"%PDF", false},
  };
  // The marker may follow a byte order mark or 100 bytes of other text, but not 600, and a head
  // that starts as HTML is no PDF even with the marker in it. "%PDF" without the dash isn't
  // enough.
  for (const auto& c : cases) EXPECT_EQ(LooksLikePDF(c.head), c.pdf) << c.head.substr(0, 40);
  Spooled empty;
  EXPECT_EQ(empty.Problem(50 << 20), "can't be blank");
  Spooled big;
  // One byte over 50 MiB (50 * 1,048,576 = 52,428,800). The head is a valid PDF start, so the size
  // is the only thing to object to.
  big.Size = 52'428'801;
  big.head = "%PDF-1.7";
  EXPECT_EQ(big.Problem(52'428'800), "must be 50 MB or smaller");
}

TEST_F(UploadsTest, PDFRowsAndTheirRollback) {
  StringBody body("%PDF-1.7\nnot much of a pdf");
  auto s = svc->Spool(body, 50 << 20);
  ASSERT_TRUE(s);
  EXPECT_FALSE(Write([&](db::Tx& tx) -> Status {
    // The insert takes the spooled file into the store, so the rollback has to undo a change on
    // disk as well as the row. The second half spools a new body instead of reusing this one.
    TRY(svc->InsertPDF(tx, *s, "", false));
    return Fail("no");
  }));
  EXPECT_EQ(FileCount(), 0u);
  s->Remove();

  StringBody body2("%PDF-1.7\nnot much of a pdf");
  auto s2 = svc->Spool(body2, 50 << 20);
  auto u = svc->StorePDF({}, *s2, "");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Filename, "document.pdf");
  EXPECT_EQ(FileCount(), 1u);
  ASSERT_TRUE(Write([&](db::Tx& tx) -> Status {
    // An empty path records that the PDF has no page picture. The result counts as settled from
    // then on, so the second call changes nothing and gives false.
    EXPECT_TRUE(TRY(svc->SetPage(tx, u->ID, "")));
    EXPECT_FALSE(TRY(svc->SetPage(tx, u->ID, "")));
    return {};
  }));

  StringBody mail("From: a@b\r\n\r\nhi");
  auto m = svc->Spool(mail, 50 << 20);
  ASSERT_TRUE(Write([&](db::Tx& tx) -> Status {
    auto e = TRY(svc->InsertEmail(tx, *m, ""));
    EXPECT_EQ(e.Filename, "email.eml");
    // An e-mail is stored as used from the moment it is created, so it never waits for a claim.
    EXPECT_EQ(e.UsedAt, e.CreatedAt);
    return {};
  }));
}

TEST_F(UploadsTest, FirstPageOfAPDF) {
  std::string pdf = pdfthumb::testing::MakePDF({{595.28, 841.89, "Roof repair", "0.2 0.4 0.8 rg 60 300 400 250 re f"}});
  auto store = [&] {
    StringBody b(pdf);
    auto s = svc->Spool(b, 50 << 20);
    EXPECT_TRUE(s);
    auto u = svc->StorePDF({}, *s, "roof.pdf");
    s->Remove();
    EXPECT_TRUE(u) << u.error().Text();
    return *u;
  };
  Upload u = store();
  // Records the page in a committed transaction and then deletes the temporary JPEG if it is still
  // there; removing a path that is already gone is no error. An empty path has no file to delete.
  auto record = [&](const std::string& path) {
    bool recorded = false;
    EXPECT_TRUE(Write([&](db::Tx& tx) -> Status {
      recorded = TRY(svc->SetPage(tx, u.ID, path));
      return {};
    }));
    if (!path.empty()) fs::remove(path);
    return recorded;
  };

  // An engine that hangs is killed at its time-out and nothing is recorded,
  // so a later try renders again; one that crashes makes the PDF one that
  // can't be rendered. Either way this process carries on.
  pdfthumb::Renderer hang;
  hang.Timeout = std::chrono::milliseconds(200);
  // `exec` replaces the shell with sleep, so the process killed at the time-out is the sleeping
  // one itself and no child is left behind.
  hang.Command = [] { return std::vector<std::string>{"/bin/sh", "-c", "exec sleep 60"}; };
  auto late = svc->RenderPage({}, hang, u);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(pdfthumb::ErrRenderTimeout())) << late.error().Text();
  EXPECT_EQ(TmpCount(), 0u);

  pdfthumb::Renderer crash;
  // The shell waits for a byte, or the end, of its standard input before it sends itself SIGSEGV,
  // so it dies during the job and not at once.
  crash.Command = [] { return std::vector<std::string>{"/bin/sh", "-c", "head -c 1 >/dev/null; kill -SEGV $$"}; };
  auto none = svc->RenderPage({}, crash, u);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, "");

  pdfthumb::Renderer engine;
  engine.Timeout = std::chrono::hours(1);  // room for a loaded sanitizer build
  engine.Command = [] { return std::vector<std::string>{PDFTHUMB_TESTWORKER, "pdf-worker"}; };
  auto page = svc->RenderPage({}, engine, u);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_FALSE(page->empty());
  EXPECT_TRUE(record(*page));
  EXPECT_FALSE(record(""));  // recorded once
  auto f = svc->OpenPage(u);
  ASSERT_TRUE(f) << f.error().Text();
  std::string jpeg(std::size_t(f->size), '\0');
  ASSERT_EQ(::pread(f->fd, jpeg.data(), jpeg.size(), 0), f->size);
  EXPECT_EQ(images::Sniff(jpeg), "image/jpeg");
  EXPECT_EQ(FileCount(), 2u);  // the PDF and its page

  // A second upload of the same bytes whose save rolls back keeps the page
  // that the first one placed.
  Upload again = store();
  auto second = svc->RenderPage({}, engine, again);
  ASSERT_TRUE(second && !second->empty());
  EXPECT_FALSE(Write([&](db::Tx& tx) -> Status {
    // True because this row has no page recorded yet, although the picture for the same content is
    // already in place. The rollback may therefore remove only a file that this transaction placed
    // itself.
    EXPECT_TRUE(TRY(svc->SetPage(tx, again.ID, *second)));
    return Fail("rolled back");
  }));
  fs::remove(*second);
  EXPECT_TRUE(svc->OpenPage(u));
  EXPECT_EQ(FileCount(), 2u);
}

TEST_F(UploadsTest, ServesFileLinks) {
  auto u = Store(JPEG(64, 64), 20 << 20, {}, "photo.jpg");
  ASSERT_TRUE(u);
  // Calls the handler directly, setting the path values that routing would otherwise fill in.
  auto get = [&](std::string token, std::string variant, std::vector<http::Field> headers = {}) {
    http::Request r;
    r.method = "GET";
    r.SetPathValue("token", token);
    r.SetPathValue("variant", variant);
    for (auto& f : headers) r.header.Add(f.name, f.value);
    Recorder w;
    svc->ServeFile(w, r);
    return w;
  };
  auto thumb = get(u->Token, "thumb");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.h.Get("Content-Type"), "image/webp");
  EXPECT_EQ(thumb.h.Get("Content-Disposition"), "inline; filename*=UTF-8''photo-thumb.webp");
  EXPECT_EQ(images::Sniff(thumb.body), "image/webp");
  std::string etag = thumb.h.Get("ETag");
  EXPECT_EQ(get(u->Token, "thumb", {{"If-None-Match", etag}}).status, 304);
  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes.
  auto part = get(u->Token, "original", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  // All of these answer 404 alike: a variant not asked for when storing, the page picture of
  // something that isn't a PDF, and an unknown token. An upload made private joins them, although
  // its row and files remain.
  EXPECT_EQ(get(u->Token, "wide").status, 404);
  EXPECT_EQ(get(u->Token, "page").status, 404);
  EXPECT_EQ(get(std::string(32, 'x'), "original").status, 404);
  ASSERT_TRUE(Write([&](db::Tx& tx) { return svc->Private(tx, u->ID); }));
  EXPECT_EQ(get(u->Token, "original").body, "404 page not found\n");
}

TEST(FieldError, MakesAValidationError) {
  // The refusal sits inside a wrapping error and must be found through the chain. The "storing: "
  // prefix is dropped; the message becomes label, refusal and full stop, while the field's detail
  // keeps the bare refusal.
  Error e = FieldError(Errorf("storing: {}", MakeRefused("must be 40 megapixels or smaller")), "file", "Image");
  const auto* v = e.As<valid::Error>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Message, "Image must be 40 megapixels or smaller.");
  EXPECT_EQ(v->Details.at("file"), std::vector<std::string>{"must be 40 megapixels or smaller"});
  Error other = Error::New("disk full");
  EXPECT_TRUE(FieldError(other, "file", "Image").Same(other));
}

TEST(CheckRequest, Cases) {
  http::Request r;
  // The request is changed step by step, so each check is reached with the earlier ones passed:
  // first the type (415), then a missing length, given as -1 (411), then the size, where 100 of
  // 100 is accepted and 101 refused. The type matches regardless of case and parameters.
  r.header.Set("Content-Type", "text/plain");
  r.content_length = 5;
  auto st = CheckRequest(r, 100, "photo");
  ASSERT_FALSE(st);
  EXPECT_EQ(api::AsError(st.error())->Status, 415);
  EXPECT_EQ(api::AsError(st.error())->Message, "Send the photo as the request body, with Content-Type image/jpeg, image/png, image/webp, image/gif.");
  r.header.Set("Content-Type", "image/PNG; charset=x");
  r.content_length = -1;
  EXPECT_EQ(api::AsError(CheckRequest(r, 100, "photo").error())->Status, 411);
  r.content_length = 100;
  EXPECT_TRUE(CheckRequest(r, 100, "photo"));
  r.content_length = 101;
  EXPECT_EQ(AsRefused(CheckRequest(r, 100, "photo").error())->Message, "must be 0 MB or smaller");
}

TEST(IsHEIC, Brands) {
  auto check = [](std::string bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Flushing puts the bytes in the file itself. The position stays at the end, so IsHEIC has to
    // go back to the start on its own.
    std::fflush(f);
    bool r = IsHEIC(f);
    std::fclose(f);
    return r;
  };
  // Twelve bytes are the least that can decide: a 4-byte box size, "ftyp" and a 4-byte brand. The
  // literal is split because the "f" would otherwise be read as another digit of \x18. One byte
  // less, or the brand "isom", must give false.
  EXPECT_TRUE(check(std::string("\0\0\0\x18" "ftypmif1", 12)));
  EXPECT_FALSE(check(std::string("\0\0\0\x18" "ftypmif", 11)));
  EXPECT_FALSE(check(std::string("\0\0\0\x18" "ftypisom", 12)));
}

}  // namespace
}  // namespace velmo::uploads
