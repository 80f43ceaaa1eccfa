/*
 * Drives document uploads and downloads through the fixture and checks the answers, the stored
 * rows and the files left on disk. Uploads go through the whole create operation, while header
 * parsing, form digests and byte ranges are also tested by direct calls. File answers come from a
 * request built by hand, so that a browser session and a bearer token can be compared. Several
 * tests end by counting spool files, since each way out of an upload has to remove its temporary
 * file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "documents/fixture_test.hpp"

namespace velmo::documents::testing {
namespace {

// Searches the whole tree below root, so a leftover is found in whichever subdirectory the spool
// used. Other files, such as stored uploads, don't count.
std::int64_t spoolFiles(const std::filesystem::path& root) {
  std::int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename().string().starts_with("spool-")) n++;
  return n;
}

// Each case is refused at a different step: the content type, the multipart syntax, the value
// budget, the file part, the other fields, or the image checks.
TEST_F(DocumentsTest, FormRefusals) {
  // One byte more than all values together may have.
  std::string big(1'048'577, 'x');
  // An empty contentType lets upload() choose its own, with the matching boundary. Strings holding
  // zero bytes are given an explicit length, as they would otherwise end at the first one. The 63
  // × 1000 image has more than 40,000 pixels, so it is its width that gets it refused. The file
  // part comes before the oversized note, so that refusal has a spooled file to clean up.
  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::string contentType;
    int status;
    std::string want;
  } cases[] = {
      {"json", {{"file", "a.pdf", PDFBytes()}}, "application/json", 415, "multipart/form-data, in a `file` field."},
      {"no boundary", {{"file", "a.pdf", PDFBytes()}}, "multipart/form-data", 400,
       "file isn't in a readable multipart form."},
      {"other boundary", {{"file", "a.pdf", PDFBytes()}}, "multipart/form-data; boundary=other", 400,
       "file isn't in a readable multipart form."},
      {"no file", {{"name", "", "x"}}, "", 422, "File can't be blank."},
      {"file as text", {{"file", "", "x"}}, "", 422, "File must be a file."},
      {"empty file", {{"file", "a.pdf", ""}}, "", 422, "File can't be blank."},
      {"not a pdf", {{"file", "a.pdf", "hello there, this is text"}}, "", 422,
       "must be a PDF, or a PNG, JPEG or WebP image"},
      {"name with NUL", {{"name", "", std::string("a\0b", 3)}, {"file", "a.pdf", PDFBytes()}}, "", 422,
       "Name can't contain a null character."},
      {"long file name", {{"file", std::string(256, 'n'), PDFBytes()}}, "", 422,
       "File name must be at most 255 characters"},
      {"values over budget", {{"file", "a.pdf", PDFBytes()}, {"note", "", big}}, "", 413,
       "Documents can be no larger than 50 MB."},
      {"list without brackets", {{"note_ids", "", "x"}, {"file", "a.pdf", PDFBytes()}}, "", 422,
       "Note ids must be an array of ids."},
      {"folder null", {{"folder_id", "", "null"}, {"file", "a.pdf", PDFBytes()}}, "", 422, "Folder must be an id."},
      {"small image", {{"file", "a.jpg", JPEGBytes(63, 1000)}}, "", 422, "is too small to be useful"},
      {"truncated jpeg", {{"file", "a.jpg", JPEGBytes(300, 300).substr(0, 200)}}, "", 422, "File "},
      {"huge png header",
       {{"file", "a.png",
         std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x9c\x41\x00\x00\x9c\x41\x08\x06\x00\x00\x00\x75\x92\xb6\x9e\x00\x00\x00\x00\x49\x44\x41\x54\x35\xaf\x06\x1e", 45)}},
       "", 422, "must be 40 megapixels or smaller"},
  };
  for (const auto& c : cases) {
    auto a = c.contentType.empty() ? upload(c.parts) : upload(c.parts, c.contentType);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // Only a part of the message is compared, because the body wraps it in an error object.
    EXPECT_TRUE(has(a.body, c.want)) << c.what << ": " << a.body;
  }
  // Checked once after all cases: a single document or spool file left by any of them fails the
  // test.
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
  EXPECT_EQ(spoolFiles(dir_.path()), 0);
}

// Covers how form text becomes fields: blank list entries are dropped, a blank folder means none,
// and runs of spaces in the name shrink to one.
TEST_F(DocumentsTest, FormFields) {
  note(kNote);
  std::string f = newFolder("Tax");
  // The first file part counts; the second is skipped unread.
  auto a = upload({{"note_ids[]", "", std::string(kNote)},
                   {"note_ids[]", "", "   "},
                   {"folder_id", "", f},
                   {"name", "", "  My   scan "},
                   {"file", "one.pdf", PDFBytes("one")},
                   {"file", "two.pdf", PDFBytes("two")}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(member(a.body, "name"), "My scan");
  // The name of the first file part shows that the second one replaced neither the file nor its
  // name.
  EXPECT_EQ(member(a.body, "filename"), "one.pdf");
  EXPECT_EQ(member(a.body, "folder_id"), f);
  EXPECT_TRUE(has(a.body, R"("note_ids":[")" + std::string(kNote) + R"("])")) << a.body;
  // A blank folder and a list of only a blank entry: no folder, no links.
  a = upload({{"folder_id", "", " "}, {"note_ids[]", "", " "}, {"file", "x.pdf", PDFBytes()}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(has(a.body, R"("folder_id":null)")) << a.body;
  EXPECT_EQ(spoolFiles(dir_.path()), 0);
}

// 320 × 240 gives 76,800 pixels, well above the minimum, so the image is accepted and gets a
// thumbnail address of its own.
TEST_F(DocumentsTest, ImageDocumentIsPrivateWithSizeAndThumbnail) {
  auto a = upload({{"file", "IMG_1.jpeg", JPEGBytes(320, 240)}});
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = member(a.body, "id");
  EXPECT_TRUE(has(a.body, R"("kind":"image")")) << a.body;
  EXPECT_TRUE(has(a.body, R"("height":240)")) << a.body;
  EXPECT_EQ(member(a.body, "thumbnail_url"), "https://velmo.test/api/v1/documents/" + id + "/thumbnail");
  EXPECT_EQ(count("SELECT private FROM uploads"), 1);
  // The upload has to be marked as used once a document refers to it.
  EXPECT_EQ(count("SELECT count(*) FROM uploads WHERE used_at IS NOT NULL"), 1);
}

// The first three headers parse. In them filename* is a parameter of its own and leaves the
// filename empty, and backslashes in quotes are dropped as escapes.
TEST_F(DocumentsTest, Disposition) {
  struct Case {
    std::string header, name, filename;
  } cases[] = {
      {R"(form-data; name="file"; filename="a b.pdf")", "file", "a b.pdf"},
      {R"(form-data; name=file; filename*=x)", "file", ""},
      {R"(form-data; name="file"; filename="C:\dir\x.pdf")", "file", R"(C:dirx.pdf)"},
      // Does not parse: the fallback reads the quoted values, later ones winning.
      {R"(form-data; name="file"; filename="a.pdf"; filename="b.pdf")", "file", "b.pdf"},
      {R"(form-data name="x" filename="y.pdf")", "x", "y.pdf"},
  };
  for (const auto& c : cases) {
    auto d = disposition(c.header);
    EXPECT_EQ(d.name, c.name) << c.header;
    EXPECT_EQ(d.filename, c.filename) << c.header;
  }
}

TEST_F(DocumentsTest, FormDigest) {
  // The boundary given here has to be the one that Multipart() writes, or the form can't be read.
  auto digestOf = [&](const std::vector<Part>& parts) {
    auto r = api::testing::MakeRequest("POST", "/api/v1/documents", Multipart(parts),
                                       "multipart/form-data; boundary=XyZbound");
    auto d = Digest(store_, r);
    EXPECT_TRUE(d) << d.error().Text();
    // Leaves before d is dereferenced; the failed expectation above has already been recorded.
    if (!d) return std::string();
    EXPECT_NE(r.ctx.Value(formKey), nullptr);
    // Stands in for the end of the request: without the release the spooled file would stay and
    // the last check would fail.
    d->release();
    return d->digest;
  };
  std::string base = digestOf({{"name", "", "a"}, {"note_ids[]", "", "1"}, {"note_ids[]", "", "2"}, {"file", "x.pdf", PDFBytes()}});
  EXPECT_EQ(base.size(), 32u);
  // Moving name behind the list changes nothing, as the fields are sorted by name.
  EXPECT_EQ(base, digestOf({{"note_ids[]", "", "1"}, {"note_ids[]", "", "2"}, {"name", "", "a"}, {"file", "x.pdf", PDFBytes()}}));
  // Changing the order within one repeated field, the filename or the file's bytes must each give
  // another digest.
  EXPECT_NE(base, digestOf({{"name", "", "a"}, {"note_ids[]", "", "2"}, {"note_ids[]", "", "1"}, {"file", "x.pdf", PDFBytes()}}));
  EXPECT_NE(base, digestOf({{"name", "", "a"}, {"note_ids[]", "", "1"}, {"note_ids[]", "", "2"}, {"file", "y.pdf", PDFBytes()}}));
  EXPECT_NE(base, digestOf({{"name", "", "a"}, {"note_ids[]", "", "1"}, {"note_ids[]", "", "2"}, {"file", "x.pdf", PDFBytes("z")}}));
  EXPECT_EQ(spoolFiles(dir_.path()), 0);
}

// Three outcomes are told apart: ranged with a first of 0 or more is a part to send, ranged with
// -1 can't be satisfied, and not ranged means that the header is ignored. The number of twenty
// digits doesn't fit 64 bits and belongs to the last group.
TEST(ByteRange, Cases) {
  struct Case {
    std::string header;
    std::int64_t size;
    bool ranged;
    std::int64_t first, last;
  } cases[] = {
      {"bytes=0-", 1000, true, 0, 999},        {"bytes=500-2000", 1000, true, 500, 999},
      {"bytes=-300", 1000, true, 700, 999},    {"bytes=-5000", 1000, true, 0, 999},
      {"bytes=-0", 1000, true, -1, 0},         {"bytes=1000-", 1000, true, -1, 0},
      {"bytes=0-0", 0, true, -1, 0},           {"bytes=-5", 0, true, -1, 0},
      {"bytes=5-2", 1000, false, 0, 0},        {"bytes=a-5", 1000, false, 0, 0},
      {"bytes=0-1,5-6", 1000, false, 0, 0},    {"items=0-5", 1000, false, 0, 0},
      {"bytes= 0 - 5", 1000, false, 0, 0},     {"bytes=-", 1000, false, 0, 0},
      {"bytes=99999999999999999999-", 1000, false, 0, 0},
      {"  bytes=10-19  ", 1000, true, 10, 19},
  };
  for (const auto& c : cases) {
    auto r = byteRange(c.header, c.size);
    EXPECT_EQ(r.ranged, c.ranged) << c.header;
    if (!r.ranged) continue;
    EXPECT_EQ(r.first, c.first) << c.header;
    // With first at -1 the value of last has no meaning, so it isn't compared.
    if (r.first >= 0) { EXPECT_EQ(r.last, c.last) << c.header; }
  }
}

TEST_F(DocumentsTest, FileAnswers) {
  std::string id = pdf();
  ASSERT_EQ(update(id, R"({"name":"Tax/2024: Q1"})").status, 200);
  std::string bytes = PDFBytes("Scan.pdf");
  // Calls the generated binder directly, without the API chain around it. A request counts as a
  // session when it has no Authorization header, so the bearer token is left out for those.
  auto fetch = [&](std::vector<std::pair<std::string, std::string>> headers, std::string query = "",
                   bool session = false, std::string method = "GET") {
    auto r = api::testing::MakeRequest(method, "/api/v1/documents/" + id + "/file" + query, "", "");
    r.ctx = requestContext();
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    if (!session) r.header.Set("Authorization", "Bearer vw_x");
    r.SetPathValue("id", id);
    api::testing::Recorder w;
    w.h.Set("Cache-Control", "no-store");  // as the API chain leaves it
    api::ServerInterfaceWrapper binders{&server_, {}, api::ParamErrorAnswer};
    binders.GetDocumentFile(w, r);
    return Answer{w.status, w.body, w.h};
  };
  auto a = fetch({});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, bytes);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header.Get("Cache-Control"), "private, max-age=0");
  EXPECT_TRUE(has(a.header.Get("Content-Disposition"), R"(inline; filename="Tax-2024- Q1.pdf")"))
      << a.header.Get("Content-Disposition");
  EXPECT_EQ(a.header.Get("Last-Modified"), "Wed, 10 Mar 2027 12:00:00 GMT");
  a = fetch({}, "?disposition=attachment");
  EXPECT_TRUE(a.header.Get("Content-Disposition").starts_with("attachment;"));
  a = fetch({}, "?disposition=bogus");
  EXPECT_EQ(a.status, 400);

  // Both ends are included, so 2-5 is four bytes.
  a = fetch({{"Range", "bytes=2-5"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, bytes.substr(2, 4));
  EXPECT_EQ(a.header.Get("Content-Range"), fmt::format("bytes 2-5/{}", bytes.size()));
  // Several ranges aren't supported; the header is ignored and the whole file sent.
  a = fetch({{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, bytes);
  // The first byte asked for lies just past the last one, which is the nearest range that can't be
  // satisfied.
  a = fetch({{"Range", fmt::format("bytes={}-", bytes.size())}});
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.header.Get("Content-Range"), fmt::format("bytes */{}", bytes.size()));
  EXPECT_EQ(a.body, "");
  // HEAD gets the headers of the range, including its length, but no bytes.
  a = fetch({{"Range", "bytes=2-5"}}, "", false, "HEAD");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header.Get("Content-Length"), "4");

  std::string since = "Wed, 10 Mar 2027 12:00:00 GMT";
  // The same moment in three HTTP date formats gives 304. A date one second earlier or one that
  // doesn't parse gives the file, and a session gets it even with a matching date.
  struct Cond {
    std::string header;
    bool session;
    int status;
  } conds[] = {{since, false, 304},
               {since, true, 200},
               {"Wednesday, 10-Mar-27 12:00:00 GMT", false, 304},
               {"Wed Mar 10 12:00:00 2027", false, 304},
               {"Wed, 10 Mar 2027 11:59:59 GMT", false, 200},
               {"yesterday", false, 200}};
  for (const auto& c : conds) {
    a = fetch({{"If-Modified-Since", c.header}}, "", c.session);
    EXPECT_EQ(a.status, c.status) << c.header << " session " << c.session;
    if (c.session) { EXPECT_EQ(a.header.Get("Cache-Control"), "no-store"); }
  }
  // A save moves Last-Modified.
  advance(3000);
  ASSERT_EQ(update(id, R"({"name":"Other"})").status, 200);
  EXPECT_EQ(fetch({{"If-Modified-Since", since}}).status, 200);
}

}  // namespace
}  // namespace velmo::documents::testing
