/*
 * Runs the suggestion rules against a test database: rows go in through ApplyPeople, decisions go
 * through the HTTP handlers, and results are read back with SQL or from the JSON answers. The
 * fixture plays the documents' side itself. The store's Existing and Linkable callbacks read docs_
 * and linkable_ at the moment of each call, so a test removes a document or makes a person
 * unlinkable by changing those fields. Present stays unset. Tests move time with advance, and the
 * timestamps they expect are counted from kStart.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/store_test.hpp"
#include "suggestions/handlers.hpp"

namespace velmo::suggestions {
namespace {

using api::testing::Answer;
using api::testing::kStart;

constexpr std::string_view kDoc = "01h000000000000000000000d1";
constexpr std::string_view kDoc2 = "01h000000000000000000000d2";

// Two-digit padding keeps the ids equally long up to 99, so person 3 ends in "p03" and person 12
// in "p12".
std::string personID(int i) { return fmt::format("01h00000000000000000000p{:02}", i); }
SuggestedPerson person(int i) { return {std::nullopt, personID(i), fmt::format("Person {}", i)}; }

class SuggestionsTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_.DB = db_.get();
    // An id missing from the answer is how the store learns that a document is gone for good.
    // Deleted is false for every document here, so trashing in these tests happens only through
    // DocumentDeleted.
    store_.Existing = [this](const db::Tx&, const std::vector<std::string>& ids) {
      std::map<std::string, Exists> out;
      for (const auto& id : ids)
        if (docs_.contains(id)) out[id] = Exists{docs_[id], false};
      return Result<std::map<std::string, Exists>>(out);
    };
    store_.Linkable = [this](const db::Tx&, const std::string&, const std::string&) -> Result<bool> {
      return linkable_;
    };
    handlers_.S = &store_;
    server_.suggestions = &handlers_;
    // Only kDoc exists at the start. kDoc2 gets suggestions in some tests without ever having an
    // entry here.
    docs_[std::string(kDoc)] = "Letter";
  }
  // Answers the number added. The initial -1 stays when ApplyPeople fails, which keeps a failure
  // apart from a valid 0.
  int apply(std::string_view doc, const std::vector<SuggestedPerson>& people, bool replace) {
    int added = -1;
    hook([&](db::Tx& tx) -> Status {
      added = TRY(ApplyPeople(tx, std::string(doc), people, replace));
      return {};
    });
    return added;
  }
  // The person ids of the document's pending rows by seq, which the tests compare with the order
  // the people were found in. It looks at status alone, so a document's trash flag makes no
  // difference here.
  std::vector<std::string> pendingPeople(std::string_view doc = kDoc) {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT json_extract(payload, '$.person_id') FROM suggestions WHERE source_id = ? AND "
                               "status = 'pending' ORDER BY seq",
                               doc));
      while (TRY(rows.Next())) {
        std::string p;
        TRY(rows.Scan(p));
        out.push_back(p);
      }
      return {};
    }));
    return out;
  }
  // Finds the row by person only, so it suits people suggested on a single document. With the same
  // person on two documents the fingerprint matches two rows, and the row has to be looked up by
  // source_id instead.
  std::string idOf(int person) {
    return one<std::string>("SELECT id FROM suggestions WHERE fingerprint = ?", fmt::format("person:{}:", personID(person)));
  }
  Answer decline(const std::string& id) {
    return call("POST", "/api/v1/suggestions/" + id + "/decline", "",
                [&](auto& w, auto& r) { handlers_.DeclineSuggestion(w, r, id, {}); });
  }
  Answer restore(const std::string& id) {
    return call("POST", "/api/v1/suggestions/" + id + "/restore", "",
                [&](auto& w, auto& r) { handlers_.RestoreSuggestion(w, r, id, {}); });
  }
  // Goes through the generated wrapper, so the query string is really parsed and a bad parameter
  // can answer 400. decline and restore call their handlers directly with the id.
  Answer list(const std::string& query) {
    return bound("GET", "/api/v1/suggestions" + query, "", &api::ServerInterfaceWrapper::ListSuggestions);
  }
  std::int64_t tombstones() { return one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'suggestion'"); }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

  std::map<std::string, std::string> docs_;
  bool linkable_ = true;
  Store store_;
  Handlers handlers_;
};

TEST_F(SuggestionsTest, TenPendingAtMostAndDecidedOnesStay) {
  std::vector<SuggestedPerson> twelve;
  for (int i = 1; i <= 12; i++) twelve.push_back(person(i));
  EXPECT_EQ(apply(kDoc, twelve, true), 10);
  auto pending = pendingPeople();
  ASSERT_EQ(pending.size(), 10u);
  EXPECT_EQ(pending.front(), personID(1));
  EXPECT_EQ(pending.back(), personID(10));
  // Declining one and reading again adds the eleventh, not the declined one.
  ASSERT_EQ(decline(idOf(3)).status, 200);
  // The decline left 9 pending, so there is room for one. Persons 1 to 11 except 3 are pending or
  // new, and 3 is passed over because its declined row still exists, which makes 11 the one added.
  EXPECT_EQ(apply(kDoc, twelve, true), 1);
  pending = pendingPeople();
  EXPECT_EQ(pending.size(), 10u);
  EXPECT_EQ(std::find(pending.begin(), pending.end(), personID(3)), pending.end());
  EXPECT_EQ(pending.back(), personID(11));
  // Reading again without three of them withdraws those, with tombstones.
  std::vector<SuggestedPerson> fewer(twelve.begin() + 3, twelve.end());
  // Before this call 1, 2 and 4 to 11 are pending. Dropping 1 and 2 leaves 8, and 12 is the only
  // person without a row, so the document ends at 9 and not at 10.
  EXPECT_EQ(apply(kDoc, fewer, true), 1);  // room for the twelfth
  EXPECT_EQ(tombstones(), 2);              // people 1 and 2; 3 was declined and stays
  EXPECT_EQ(one<std::string>("SELECT status FROM suggestions WHERE id = ?", idOf(3)), "declined");
  EXPECT_EQ(pendingPeople().size(), 9u);
  // Without replace nothing is withdrawn, and the tenth is the last.
  EXPECT_EQ(apply(kDoc, {person(20)}, false), 1);
  EXPECT_EQ(apply(kDoc, {person(21)}, false), 0);
  EXPECT_EQ(pendingPeople().size(), 10u);
}

TEST_F(SuggestionsTest, DecisionsAndUndo) {
  apply(kDoc, {person(1), person(2)}, true);
  std::string one1 = idOf(1), two = idOf(2);
  auto a = decline(one1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, R"("status":"declined")"));
  EXPECT_TRUE(has(a.body, R"("title":"Letter")")) << a.body;
  // Kept to show that the second decline, 5 seconds later, leaves the decision time alone.
  auto decided = one<std::int64_t>("SELECT decided_at FROM suggestions WHERE id = ?", one1);
  advance(5000);
  EXPECT_EQ(decline(one1).status, 200);  // again: nothing changes
  EXPECT_EQ(one<std::int64_t>("SELECT decided_at FROM suggestions WHERE id = ?", one1), decided);
  advance(5000);
  // 10 seconds after the first decline, within the 25 that an undo is allowed.
  a = restore(one1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, R"("status":"pending")"));
  EXPECT_TRUE(has(a.body, R"("decided_at":null)"));
  EXPECT_EQ(restore(one1).status, 200);  // pending already

  ASSERT_EQ(decline(one1).status, 200);
  advance(30'000);
  EXPECT_EQ(restore(one1).status, 404);  // too late

  ASSERT_EQ(decline(two).status, 200);
  linkable_ = false;
  // No time has passed since this decline, so it is linkable_ alone that turns the undo down.
  EXPECT_EQ(restore(two).status, 404);  // no longer linkable

  // linkable_ is still false, yet the suggestion is added: ApplyPeople has no Store and so never
  // asks Linkable.
  apply(kDoc, {person(3)}, false);
  hook([&](db::Tx& tx) { return AcceptPerson(tx, std::string(kDoc), personID(3), "01h000000000000000000000l1"); });
  std::string three = idOf(3);
  a = decline(three);
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "This suggestion was already accepted")) << a.body;
  EXPECT_EQ(restore(three).status, 404);
  // status=all brings in decided suggestions, and the accepted one carries the link's id as its
  // result.
  EXPECT_TRUE(has(list("?source_type=document&source_id=" + std::string(kDoc) + "&status=all").body,
                  R"("result_id":"01h000000000000000000000l1")"));
  EXPECT_EQ(decline("01h000000000000000000000x1").status, 404);
}

TEST_F(SuggestionsTest, Listing) {
  apply(kDoc, {person(1), person(2)}, true);
  apply(kDoc2, {person(1)}, true);
  std::string src = "?source_type=document&source_id=" + std::string(kDoc);
  // Each case needs both the status and a piece of the body, so a 400 given for another reason
  // does not pass.
  struct Case {
    std::string query;
    int status;
    std::string contains;
  } cases[] = {
      {"?source_type=document", 400, "source_id needs source_type, and source_type needs source_id."},
      {"?source_id=" + std::string(kDoc), 400, "source_id needs source_type, and source_type needs source_id."},
      {"", 400, "source_id is required unless syncing with updated_since."},
      {"?status=all", 400, "source_id is required unless syncing with updated_since."},
      {src, 200, R"("person_name":"Person 2")"},
      {"?source_type=email&source_id=x", 400, "source_type"},
  };
  for (const auto& c : cases) {
    auto a = list(c.query);
    EXPECT_EQ(a.status, c.status) << c.query << " " << a.body;
    EXPECT_TRUE(has(a.body, c.contains)) << c.query << " " << a.body;
  }
  auto a = list(src + "&count=true");
  // Two and not three: the row on kDoc2 belongs to another source.
  EXPECT_TRUE(has(a.body, R"("total_count":2)")) << a.body;
  // A trashed document's suggestions are not pending in the list; with all they are.
  advance(1000);
  hook([&](db::Tx& tx) { return DocumentDeleted(tx, std::string(kDoc), true); });
  // Flagging stamps both of kDoc's rows with the current time, which is what lets a syncing client
  // notice the change.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM suggestions WHERE updated_at = ?", std::to_string(kStart + 1000)),
            2);
  EXPECT_TRUE(has(list(src + "&count=true").body, R"("total_count":0)"));
  EXPECT_TRUE(has(list(src + "&count=true&status=all").body, R"("total_count":2)"));
  // Syncing sees every change since the time.
  a = list(fmt::format("?updated_since={}&count=true", "2027-03-10T12:00:00.500Z"));
  // The time lies between the creation of the rows and the flagging, so kDoc's two rows match and
  // the untouched one on kDoc2 does not. With updated_since no source_id is needed.
  EXPECT_TRUE(has(a.body, R"("total_count":2)")) << a.body;
  // Unflagging is a change only where the flag differs.
  advance(1000);
  hook([&](db::Tx& tx) { return DocumentDeleted(tx, std::string(kDoc2), false); });
  // The row on kDoc2 was never flagged, so it keeps its old updated_at and is not sent to syncing
  // clients again.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM suggestions WHERE updated_at = ?", std::to_string(kStart + 2000)),
            0);
}

TEST_F(SuggestionsTest, PeopleAndPurges) {
  // After the two declines below, person 1 is pending on kDoc and declined on kDoc2, and person 2
  // is declined on kDoc.
  apply(kDoc, {person(1), person(2)}, true);
  apply(kDoc2, {person(1)}, true);
  ASSERT_EQ(decline(idOf(2)).status, 200);
  std::string onDoc2 =
      one<std::string>("SELECT id FROM suggestions WHERE source_id = ?", std::string(kDoc2));
  ASSERT_EQ(decline(onDoc2).status, 200);
  // Deleting person 1 removes their pending suggestion; the declined one stays.
  hook([&](db::Tx& tx) { return WithdrawPerson(tx, personID(1), false); });
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM suggestions WHERE fingerprint = ?", "person:" + personID(1) + ":"),
            1);
  hook([&](db::Tx& tx) { return WithdrawPerson(tx, personID(1), true); });
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM suggestions WHERE fingerprint = ?", "person:" + personID(1) + ":"),
            0);
  // One tombstone from each withdrawal: the pending row on kDoc, then the declined one on kDoc2.
  // Only person 2's declined row on kDoc is left.
  EXPECT_EQ(tombstones(), 2);

  // A trashed document keeps its suggestions while it exists; once purged, they go.
  hook([&](db::Tx& tx) { return DocumentDeleted(tx, std::string(kDoc), true); });
  advance(1000);  // a write transaction now would keep the new time
  const db::DataVersion before = db_->Version();
  auto purged = store_.PurgeDue(ctx_);
  ASSERT_TRUE(purged);
  // kDoc2 has no entry in docs_ either, but its only suggestion was withdrawn above, so it adds
  // nothing to this count.
  EXPECT_EQ(*purged, 0);
  EXPECT_TRUE(before == db_->Version());  // nothing to remove: nothing committed
  docs_.erase(std::string(kDoc));
  purged = store_.PurgeDue(ctx_);
  ASSERT_TRUE(purged);
  // The purge takes decided suggestions too: this is person 2's declined row, and it leaves the
  // third tombstone.
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM suggestions"), 0);
  EXPECT_EQ(tombstones(), 3);
}

}  // namespace
}  // namespace velmo::suggestions
