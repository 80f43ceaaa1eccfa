/*
 * Drives the look-up of people through the fixture's database and checks which suggestions and
 * jobs come out. SetUp subscribes the look-ups with Follow, so a test runs a hook inside a
 * transaction, or calls the service, and then reads the suggestions and jobs tables by SQL.
 * People, texts and e-mail relations are inserted as bare rows, which run no hook by themselves. A
 * test therefore puts its rows in first and then runs the one hook or method it is about.
 */
#include "docpeople/docpeople.hpp"

#include <gtest/gtest.h>

#include "documents/fixture_test.hpp"
#include "jobs/jobs.hpp"
#include "people/people.hpp"

namespace velmo::docpeople {
namespace {

using documents::testing::DocumentsTest;
using documents::testing::kStart;

class DocPeopleTest : public DocumentsTest {
 protected:
  // The base set-up comes first because store_ and db_ are its work. A fatal failure there doesn't
  // stop this function by itself, hence the check before either is used.
  void SetUp() override {
    DocumentsTest::SetUp();
    if (HasFatalFailure()) return;
    Follow(store_.Hooks, peopleHooks_);
    service_.DB = db_.get();
  }
  // Inserts a person, with an address when `email` isn't empty, and returns the id. No people hook
  // runs, so a test that wants a look-up for the person calls PersonChanged itself. The static
  // counter keeps ids distinct across the tests of one process.
  std::string human(const std::string& name, const std::string& email = "", bool me = false) {
    static int n = 0;
    std::string id = fmt::format("01h0000000000000000000p{:03}", ++n);
    EXPECT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, created_at, updated_at, is_me, time_zone) "
                                 "VALUES ('{}', '{}', '{}', 0, 0, {}, {})",
                                 id, name, name, me ? 1 : 0, me ? "'UTC'" : "NULL")));
    if (!email.empty()) {
      // The address takes the person's counter, the digits from position 23 of the id on, so its
      // id is as distinct as the person's.
      EXPECT_TRUE(exec(fmt::format("INSERT INTO email_addresses (id, person_id, address, created_at, updated_at) "
                                   "VALUES ('{}', '{}', '{}', 0, 0)",
                                   "01h0000000000000000000e" + id.substr(23), id, email)));
    }
    return id;
  }
  // A PDF whose text became ready, with the TextReady hooks run as the text job runs them.
  std::string withText(const std::string& file, const std::string& body) {
    std::string id = pdf(file);
    hook([&](db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES (?, 'ready', ?, "
                  "zeroblob(32), 0)",
                  id, body));
      TRY(documents::refreshContent(tx, id));
      return store_.Hooks.TextReady.Run(tx, id);
    });
    return id;
  }
  // Titles of the document's pending suggestions, in the order of their seq. The tests compare
  // whole vectors, so an extra, missing or reordered suggestion fails them.
  std::vector<std::string> pending(const std::string& doc) {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT title FROM suggestions WHERE source_id = ? AND status = 'pending' ORDER BY seq",
                               doc));
      while (TRY(rows.Next())) {
        std::string t;
        TRY(rows.Scan(t));
        out.push_back(t);
      }
      return {};
    }));
    return out;
  }
  std::int64_t jobs(std::string_view kind) {
    return count("SELECT count(*) FROM jobs WHERE kind = ? AND state = 'ready'", std::string(kind));
  }
  // Kept as a member because Follow subscribes to this very object and the tests later run its
  // Deleted hook.
  people::Hooks peopleHooks_;
  Service service_;
};

// Only Charles (full name) and Ada (address, in other letter case) are named. "Ada" and "Alan"
// alone are not full names, "Cher" is a single word, and the person marked is_me is left out
// although the full name stands in the text. Charles is named twice, yet suggested once.
TEST_F(DocPeopleTest, FullNamesAndAddressesNameSomeone) {
  human("Ada Lovelace", "ada@example.com");
  human("Charles Babbage");
  human("Cher");  // one word: no key
  human("Me Myself", "", true);
  human("Alan Turing", "alan@example.com");
  std::string d = withText("letter.pdf",
                           "Dear Ada, as Charles Babbage said to Cher and Me Myself. Write to ADA@EXAMPLE.COM or "
                           "charles babbage. Alan wrote nothing.");
  auto got = pending(d);
  EXPECT_EQ(got, (std::vector<std::string>{"Charles Babbage", "Ada Lovelace"}));
  // The payload carries the address as stored, not in the capitals of the text.
  EXPECT_EQ(one<std::string>("SELECT json_extract(payload, '$.email') FROM suggestions WHERE title = 'Ada Lovelace'"),
            "ada@example.com");
}

TEST_F(DocPeopleTest, LinkedPeopleAreNotSuggestedAndLinkingAccepts) {
  std::string ada = human("Ada Lovelace"), bob = human("Bob Stone");
  std::string d = pdf("note.pdf");
  // Ada is linked before any text exists, so the look-up that follows must skip her and suggest
  // Bob alone.
  ASSERT_EQ(link(fmt::format(R"({{"document_id":"{}","person_id":"{}"}})", d, ada)).status, 201);
  hook([&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES (?, 'ready', "
                "'Ada Lovelace met Bob Stone', zeroblob(32), 0)",
                d));
    return store_.Hooks.TextReady.Run(tx, d);
  });
  EXPECT_EQ(pending(d), (std::vector<std::string>{"Bob Stone"}));
  auto a = link(fmt::format(R"({{"document_id":"{}","person_id":"{}"}})", d, bob));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(pending(d).empty());
  // Linking Bob settles his suggestion: it is no longer pending and its result_id is the id of the
  // link just made.
  EXPECT_EQ(one<std::string>("SELECT result_id FROM suggestions WHERE title = 'Bob Stone'"), member(a.body, "id"));
}

// The name stands only in the attachment's text. The attachment's own TextReady must suggest
// nothing on either document; once AttachmentsRead runs for the e-mail, the suggestion appears on
// the e-mail, whose own body names nobody.
TEST_F(DocPeopleTest, AttachmentsWaitForTheirEmail) {
  human("Grace Hopper");
  std::string mail = pdf("mail.pdf");
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET kind = 'email' WHERE id = '{}'", mail)));
  ASSERT_TRUE(exec(fmt::format("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES "
                               "('{}', 'ready', 'see attached', zeroblob(32), 0)",
                               mail)));
  std::string att = pdf("att.pdf");
  // email_id is what makes the second document an attachment of the first.
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET email_id = '{}' WHERE id = '{}'", mail, att)));
  hook([&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES (?, 'ready', "
                "'signed, Grace Hopper', zeroblob(32), 0)",
                att));
    return store_.Hooks.TextReady.Run(tx, att);
  });
  EXPECT_TRUE(pending(att).empty());
  EXPECT_TRUE(pending(mail).empty());
  hook([&](db::Tx& tx) { return store_.Hooks.AttachmentsRead.Run(tx, mail); });
  EXPECT_EQ(pending(mail), (std::vector<std::string>{"Grace Hopper"}));
}

TEST_F(DocPeopleTest, PeopleChangesQueueOneLookUp) {
  std::string ada = human("Ada Lovelace");
  // Nothing is queued while no text is ready.
  hook([&](db::Tx& tx) { return PersonChanged(tx, ada); });
  EXPECT_EQ(jobs("document_people_person"), 0);
  // The text is read before Lin Ma exists, so only a later look-up for that person can find this
  // document.
  std::string d = withText("old.pdf", "nobody yet: Lin Ma");
  std::string lin = human("Lin Ma"), cher = human("Cher");
  hook([&](db::Tx& tx) { return PersonChanged(tx, lin); });
  hook([&](db::Tx& tx) { return PersonChanged(tx, lin); });
  hook([&](db::Tx& tx) { return PersonChanged(tx, cher); });  // no key, no address
  // Three changes leave one job: the second change of Lin Ma adds none while the first job is
  // waiting, and Cher has nothing to look for.
  EXPECT_EQ(jobs("document_people_person"), 1);
  // Called directly in place of running the queued job.
  ASSERT_TRUE(service_.LookFor(ctx_, lin));
  EXPECT_EQ(pending(d), (std::vector<std::string>{"Lin Ma"}));
  // Deleting the person withdraws the pending one; restoring the document looks again.
  hook([&](db::Tx& tx) { return peopleHooks_.Deleted.Run(tx, lin); });
  EXPECT_TRUE(pending(d).empty());
  // The test ran the Deleted hook without touching the row in people itself, so the renewed
  // look-up can find Lin Ma again.
  hook([&](db::Tx& tx) { return DocumentRestored(tx, d); });
  EXPECT_EQ(pending(d), (std::vector<std::string>{"Lin Ma"}));
}

// Texts are inserted without TextReady, so every suggestion counted here comes from Backfill. The
// loop plays the job runner: it takes `after` from the queued job, deletes that job and runs the
// next batch.
TEST_F(DocPeopleTest, BackfillRunsInBatches) {
  std::vector<std::string> docs;
  for (int i = 0; i < 120; i++) {
    std::string id = pdf(fmt::format("d{}.pdf", i));
    ASSERT_TRUE(exec(fmt::format("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES "
                                 "('{}', 'ready', 'from Rosa Park', zeroblob(32), 0)",
                                 id)));
    docs.push_back(id);
  }
  human("Rosa Park");
  std::int64_t after = 0;
  std::vector<std::int64_t> seen;
  // Four runs are enough for 120 documents; the bound of five keeps a chain of jobs that doesn't
  // end from hanging the test.
  for (int run = 0; run < 5; run++) {
    ASSERT_TRUE(service_.Backfill(ctx_, after));
    auto next = count("SELECT count(*) FROM jobs WHERE kind = 'document_people_backfill' AND state = 'ready'");
    if (next == 0) break;
    after = count("SELECT json_extract(args, '$.after') FROM jobs WHERE kind = 'document_people_backfill' AND state = "
                  "'ready'");
    // Without the delete, the next count would still see this job and the loop couldn't tell that
    // a run queued none.
    ASSERT_TRUE(exec("DELETE FROM jobs WHERE kind = 'document_people_backfill'"));
    seen.push_back(count("SELECT count(*) FROM suggestions"));
  }
  // The third run handles only 20 documents but still queues a successor. The fourth finds nothing
  // more, queues none and breaks out before adding a count, so there are three entries.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{50, 100, 120}));
}

}  // namespace
}  // namespace velmo::docpeople
