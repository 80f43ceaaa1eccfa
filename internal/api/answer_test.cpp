/*
 * Checks in which transaction an answer is rendered when a handler passes its work and its
 * rendering apart. The probe pair inserts a row in the work, then reports from the rendering what
 * it sees and whether its connection refuses writes. Handlers run through call, so the tests
 * compare the status, body and Location a client would get.
 */
#include "api/answer.hpp"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <thread>

#include "api/store_test.hpp"

namespace velmo::api {
namespace {

struct Probe {
  std::string id;
  std::int64_t rows = 0;
  bool reader = false;
};
BOOST_DESCRIBE_STRUCT(Probe, (), (id, rows, reader))
struct ProbeResponse {
  Probe data;
};
BOOST_DESCRIBE_STRUCT(ProbeResponse, (), (data))

class AnswerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(exec("CREATE TABLE probes (id TEXT PRIMARY KEY) STRICT"));
  }

  // Writes a probe row in the work; the rendering counts the rows it sees
  // and tells whether it runs on a reader, after another client's write
  // has had the writer meanwhile.
  auto probe(std::string id, Status* other) {
    // The id is captured by value because the lambdas outlive this call; other is a bare pointer,
    // so its Status must live until the request is done.
    return Rendered(
        [this, id](db::Tx& tx) -> Result<std::string> {
          TRY(tx.Exec("INSERT INTO probes (id) VALUES (?)", id));
          return id;
        },
        [this, other](const db::Tx& tx, const std::string& made) -> Result<ProbeResponse> {
          // Joining before the count makes the other client's row part of what the rendering sees.
          // The id 'other' is a primary key, so one test can pass a non-null pointer just once.
          if (other) std::thread([&] { *other = exec("INSERT INTO probes (id) VALUES ('other')"); }).join();
          ProbeResponse out;
          out.data.id = made;
          TRY(tx.QueryRow("SELECT count(*) FROM probes").Scan(out.data.rows));
          TRY(tx.QueryRow("PRAGMA query_only").Scan(out.data.reader));
          return out;
        });
  }
};

TEST_F(AnswerTest, AWriteRendersOnAReaderOnceItCommitted) {
  // Starts as a failure, so the check below also catches a rendering that didn't run the other
  // write.
  Status other = velmo::Fail(velmo::Error::New("not run"));
  auto a = call("POST", "/api/v1/probes", "", [&](auto& w, auto& r) { Create(w, r, *db_, "probes", probe("p1", &other)); });
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(other) << other.error().Text();
  // The rendering sees what committed: its own row and the other client's.
  EXPECT_EQ(a.body, "{\"data\":{\"id\":\"p1\",\"rows\":2,\"reader\":true}}\n");
  // The address has no host because the origin is empty for this request.
  EXPECT_EQ(a.header.Get("Location"), "/api/v1/probes/p1");

  auto u = call("PATCH", "/api/v1/probes/p2", "", [&](auto& w, auto& r) { Write(w, r, *db_, 200, probe("p2", nullptr)); });
  EXPECT_EQ(u.status, 200) << u.body;
  // Three rows: p1, other and now p2.
  EXPECT_EQ(u.body, "{\"data\":{\"id\":\"p2\",\"rows\":3,\"reader\":true}}\n");
}

TEST_F(AnswerTest, AFailedWorkIsAnsweredWithoutRendering) {
  ASSERT_TRUE(exec("INSERT INTO probes (id) VALUES ('taken')"));
  // The id breaks the primary key, so InTx returns the work's failure before any rendering, and
  // Create sets Location just for a result that succeeded.
  auto a = call("POST", "/api/v1/probes", "", [&](auto& w, auto& r) { Create(w, r, *db_, "probes", probe("taken", nullptr)); });
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_TRUE(a.header.Get("Location").empty());
}

// A read makes and renders the answer in its one transaction.
TEST_F(AnswerTest, AReadRendersInItsTransaction) {
  auto a = call("GET", "/api/v1/probes/x", "", [&](auto& w, auto& r) {
    Read(w, r, *db_,
         Rendered([](db::Tx&) -> Result<std::string> { return std::string("x"); },
                  [](const db::Tx& tx, const std::string& id) -> Result<ProbeResponse> {
                    ProbeResponse out;
                    out.data.id = id;
                    TRY(tx.QueryRow("PRAGMA query_only").Scan(out.data.reader));
                    return out;
                  }));
  });
  EXPECT_EQ(a.status, 200);
  // rows keeps its default of 0, as this rendering doesn't count.
  EXPECT_EQ(a.body, "{\"data\":{\"id\":\"x\",\"rows\":0,\"reader\":true}}\n");
}

}  // namespace
}  // namespace velmo::api
