// The documents store and its handlers over the stores' test database, an
// upload store in the test folder, and requests from the program's origin.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "api/store_test.hpp"
#include "documents/handlers.hpp"
#include "documents/internal.hpp"
#include "images/images.hpp"
#include "uploads/uploads.hpp"

namespace velmo::documents::testing {

using api::testing::Answer;
using api::testing::kStart;

// One part of a multipart body.
struct Part {
  std::string name, filename, content;
};

// Builds the body by hand: names, filenames and contents are pasted in unescaped, so a quote in a
// name or the boundary inside a content would break the form. The boundary has to match the one in
// the request's content type, as the defaults here and in upload() do.
inline std::string Multipart(const std::vector<Part>& parts, const std::string& boundary = "XyZbound") {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // Without a filename the part is an ordinary form field; with one it is a file part.
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  // The closing delimiter is written even for an empty list, so no parts give just "--XyZbound--".
  return b + "--" + boundary + "--\r\n";
}

// A small PDF that the sniffing rule accepts; no engine reads it here.
inline std::string PDFBytes(std::string_view marker = "") {
  // The marker lands in a PDF comment line, so different markers give files with different bytes
  // and therefore different digests, while the same marker repeats the same file.
  return fmt::format("%PDF-1.4\n% {}\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n", marker);
}

// A JPEG of w by h grey pixels.
inline std::string JPEGBytes(int w, int h) {
  images::RGBA img(w, h);
  // Every fourth byte is alpha and stays 255, opaque. The colour bytes climb with the index and
  // wrap at 200, so pixel 0 is (0, 1, 2) and byte 200 is 0 again.
  for (std::size_t i = 0; i < img.pix.size(); i++) img.pix[i] = (i % 4 == 3) ? 255 : std::uint8_t(i % 200);
  // A failed encoding comes back as an empty string, not as a test failure at this point.
  auto out = images::EncodeJPEG(img, 80);
  return out ? *out : std::string();
}

// Tests call the handlers in process through the short request helpers below. The store has
// neither a PDF engine nor an OCR reader and no zone function, so there is no PDF text, thumbnail
// or OCR, and days are in UTC.
class DocumentsTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    auto u = uploads::Service::New(ctx_, db_.get(), dir_.path());
    ASSERT_TRUE(u) << u.error().Text();
    uploads_ = std::move(*u);
    // The store, the handlers and the server are wired by plain pointers and own nothing; the
    // fixture's members keep the targets alive for the whole test.
    store_.DB = db_.get();
    store_.Uploads = uploads_.get();
    handlers_.S = &store_;
    server_.documents = &handlers_;
  }
  Context requestContext() override { return api::WithOrigin(ctx_, "https://velmo.test"); }

  Answer upload(const std::vector<Part>& parts, const std::string& contentType = "multipart/form-data; boundary=XyZbound") {
    auto r = api::testing::MakeRequest("POST", "/api/v1/documents", Multipart(parts), contentType);
    // The request is built here and not through call(), so the origin has to be put into its
    // context by hand.
    r.ctx = requestContext();
    api::testing::Recorder w;
    handlers_.CreateDocument(w, r, {});
    return Answer{w.status, w.body, w.h};
  }
  // Uploads a PDF and returns the new document's id.
  std::string pdf(const std::string& filename = "Scan.pdf", std::vector<Part> extra = {}) {
    // The file goes in last, after any extra fields. Its filename is also the marker, so two
    // uploads under different names differ in content too.
    extra.push_back({"file", filename, PDFBytes(filename)});
    auto a = upload(extra);
    // Not an ASSERT, because those can't be used in a function that returns a value. After a
    // failed upload the test goes on with whatever id the error body yields.
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/documents/" + id, json,
                [&](auto& w, auto& r) { handlers_.UpdateDocument(w, r, id); });
  }
  Answer get(const std::string& id) {
    return call("GET", "/api/v1/documents/" + id, "", [&](auto& w, auto& r) { handlers_.GetDocument(w, r, id); });
  }
  Answer del(const std::string& id) {
    return call("DELETE", "/api/v1/documents/" + id, "", [&](auto& w, auto& r) { handlers_.DeleteDocument(w, r, id); });
  }
  Answer restoreDoc(const std::string& id) {
    return call("POST", "/api/v1/documents/" + id + "/restore", "",
                [&](auto& w, auto& r) { handlers_.RestoreDocument(w, r, id, {}); });
  }
  Answer list(const std::string& query) {
    // Goes through the wrapper's method instead of calling handlers_ directly, because the filters
    // are in the query string. The query is appended as it is, so it must bring its own "?".
    return bound("GET", "/api/v1/documents" + query, "", &api::ServerInterfaceWrapper::ListDocuments);
  }
  Answer folder(const std::string& json) {
    return call("POST", "/api/v1/folders", json, [&](auto& w, auto& r) { handlers_.CreateFolder(w, r, {}); });
  }
  std::string newFolder(const std::string& name, const std::string& parent = "") {
    // An empty parent leaves parent_id out altogether, which creates a top-level folder. The name
    // is pasted into the JSON unescaped.
    auto a = folder(parent.empty() ? fmt::format(R"({{"name":"{}"}})", name)
                                   : fmt::format(R"({{"name":"{}","parent_id":"{}"}})", name, parent));
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer link(const std::string& json) {
    return call("POST", "/api/v1/document_links", json,
                [&](auto& w, auto& r) { handlers_.CreateDocumentLink(w, r, {}); });
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }
  std::int64_t count(const std::string& sql, const std::string& arg = {}) { return one<std::int64_t>(sql, arg); }

  // Rows of the other stores, as those stores would write them.
  void note(std::string_view id, bool deleted = false) {
    // A deleted note gets 1 as its deletion time: what matters is that the column isn't NULL. A
    // failed ASSERT here leaves only this helper, and the test body continues.
    ASSERT_TRUE(exec(fmt::format("INSERT INTO notes (id, title, edited_at, created_at, updated_at, deleted_at) VALUES "
                                 "('{}', 'n', 0, 0, 0, {})",
                                 id, deleted ? "1" : "NULL")));
  }
  void person(std::string_view id) {
    ASSERT_TRUE(exec(fmt::format(
        "INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES ('{}', 'P', 'p', 0, 0)", id)));
  }
  void task(std::string_view id) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO tasks (id, title, position, created_at, updated_at) VALUES ('{}', 't', "
                                 "1, 0, 0)",
                                 id)));
  }

  std::unique_ptr<uploads::Service> uploads_;
  Store store_;
  Handlers handlers_;
};

// Fixed ids for the row helpers above. None has a row until a test inserts it, and kMissing is
// meant to stay without one.
inline constexpr std::string_view kNote = "01h000000000000000000000n1";
inline constexpr std::string_view kNote2 = "01h000000000000000000000n2";
inline constexpr std::string_view kPerson = "01h000000000000000000000p1";
inline constexpr std::string_view kTask = "01h000000000000000000000t1";
inline constexpr std::string_view kMissing = "01h000000000000000000000m1";

}  // namespace velmo::documents::testing
