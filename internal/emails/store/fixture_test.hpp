// The e-mail store over the documents' test fixture: messages made here,
// imports through the operation, and the answers read as JSON.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "api/models/documents.gen.hpp"
#include "documents/fixture_test.hpp"
#include "emails/store/store.hpp"

namespace velmo::emailstore::testing {

using documents::testing::kNote;
using documents::testing::kNote2;
using documents::testing::kPerson;
using documents::testing::Part;

struct File {
  std::string name, type, bytes;
};

// A message with a text body and attachments, base64 encoded.
inline std::string Mail(const std::string& subject, const std::string& body, const std::vector<File>& files = {},
                        const std::string& messageID = "<m1@example.com>",
                        const std::string& from = "Ann Lee <ann@example.com>") {
  // An empty sender, subject or message id leaves its header out altogether, which is how tests
  // make messages lacking one.
  std::string m;
  if (!from.empty()) m += "From: " + from + "\r\n";
  m += "To: Bob <bob@example.com>\r\n";
  if (!subject.empty()) m += "Subject: " + subject + "\r\n";
  m += "Date: Tue, 5 Mar 2024 09:07:00 +0100\r\n";
  if (!messageID.empty()) m += "Message-ID: " + messageID + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  if (files.empty()) return m + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
  // The text body must not contain a line starting with --b1, or the part would end there. Base64
  // has no hyphen, so attachments can't clash.
  m += "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
  m += "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
  static constexpr char k64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const auto& f : files) {
    m += "--b1\r\nContent-Type: " + f.type + "\r\nContent-Disposition: attachment; filename=\"" + f.name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string enc;
    // Three bytes form 24 bits, written as four 6-bit digits, with = for missing bytes. "Hi" is
    // 0x48 0x69, so v is 0x486900, the digits are 18, 6 and 36, and the result is "SGk=".
    for (std::size_t i = 0; i < f.bytes.size(); i += 3) {
      // Without the cast, a byte above 127 could be negative where char is signed and would spoil
      // the upper bits.
      unsigned v = static_cast<unsigned char>(f.bytes[i]) << 16;
      if (i + 1 < f.bytes.size()) v |= static_cast<unsigned char>(f.bytes[i + 1]) << 8;
      if (i + 2 < f.bytes.size()) v |= static_cast<unsigned char>(f.bytes[i + 2]);
      enc += k64[(v >> 18) & 63];
      enc += k64[(v >> 12) & 63];
      enc += i + 1 < f.bytes.size() ? k64[(v >> 6) & 63] : '=';
      enc += i + 2 < f.bytes.size() ? k64[v & 63] : '=';
      if (enc.size() % 76 == 0) enc += "\r\n";
    }
    m += enc + "\r\n";
  }
  return m + "--b1--\r\n";
}

inline File PDF(const std::string& name) { return {name, "application/pdf", documents::testing::PDFBytes(name)}; }

// Joins two ways into one document store: mail_ answers API requests and emails_ is called
// directly. Both point at the base fixture's store_, so what one writes the other reads.
class EmailsTest : public documents::testing::DocumentsTest {
 protected:
  void SetUp() override {
    DocumentsTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so it has to be checked for
    // here before its members are used.
    if (HasFatalFailure()) return;
    store_.Emails = EmailsJSON;
    mail_.S = &store_;
    server_.documents = &mail_;
    emails_.Docs = &store_;
  }

  // Calls the handler directly, without routing. The extra form fields go before the file part,
  // and the boundary named here must be the one Multipart writes.
  documents::testing::Answer import(const std::string& eml, const std::string& filename = "message.eml",
                                    std::vector<Part> extra = {}) {
    extra.push_back({"file", filename, eml});
    auto r = api::testing::MakeRequest("POST", "/api/v1/email_imports", documents::testing::Multipart(extra),
                                       "multipart/form-data; boundary=XyZbound");
    r.ctx = requestContext();
    api::testing::Recorder w;
    mail_.CreateEmailImport(w, r, {});
    return {w.status, w.body, w.h};
  }
  // The answer's data member.
  static boost::json::object data(const std::string& body) {
    // Parsing and at() throw on a malformed answer or one without data, which fails the test.
    auto v = boost::json::parse(body);
    return v.as_object().at("data").as_object();
  }
  static std::string str(const boost::json::value& v) { return std::string(v.as_string()); }
  boost::json::object document(const std::string& id) {
    auto a = get(id);
    // EXPECT, because ASSERT can't be used in a function that returns a value; the answer's body
    // is printed to show the cause.
    EXPECT_EQ(a.status, 200) << a.body;
    return data(a.body);
  }
  documents::testing::Answer body(const std::string& id, const std::string& query = "") {
    api::GetDocumentEmailBodyParams p;
    // Only "true" sets the parameter; with other values it stays unset. It reaches the handler
    // through p and is not added to the URL.
    if (query == "true") p.images = true;
    return call("GET", "/api/v1/documents/" + id + "/email_body", "",
                [&](auto& w, auto& r) { mail_.GetDocumentEmailBody(w, r, id, p); });
  }
  void address(std::string_view person, std::string_view addr) {
    // Static, so the count runs on across tests and two addresses in one test never share an id.
    static int n = 0;
    ASSERT_TRUE(exec(fmt::format("INSERT INTO email_addresses (id, person_id, address, created_at, updated_at) VALUES "
                                 "('01h0000000000000000000e{:03}', '{}', '{}', 0, 0)",
                                 n++, person, addr)));
  }
  void named(std::string_view id, std::string_view name) {
    // The values are pasted into the SQL text, so a name with a single quote can't be used.
    ASSERT_TRUE(exec(fmt::format(
        "INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES ('{}', '{}', lower('{}'), 0, 0)", id,
        name, name)));
  }

  Handlers mail_;
  Store emails_;
};

inline constexpr std::string_view kPerson2 = "01h000000000000000000000p2";

}  // namespace velmo::emailstore::testing
