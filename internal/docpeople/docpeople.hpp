// People named in documents: a document names someone when its text holds
// their full name or one of their e-mail addresses, and every such person
// the document is not linked to becomes a pending suggestion on it. The
// look-up runs when a document's text is ready (an e-mail's once all its
// attachments are read), when a document is restored, in a job when a
// person is added, renamed, given an address or restored, and once over
// every document in a backfill of batches of 50.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::documents {
struct Hooks;
}
namespace velmo::people {
struct Hooks;
}
namespace velmo::jobs {
class Runner;
}

namespace velmo::docpeople {

class Service {
 public:
  db::DB* DB = nullptr;

  // "document_people_person" and "document_people_backfill".
  void RegisterJobs(jobs::Runner& r) const;
  // Looks through the documents that may name the person.
  Status LookFor(const Context& ctx, const std::string& person) const;
  // One batch of documents after `after`, then the next batch's job.
  Status Backfill(const Context& ctx, std::int64_t after) const;
};

// Subscribes the look-ups to the documents' and people's hooks.
void Follow(documents::Hooks& d, people::Hooks& p);

// Suggests the people the document names, replacing pending suggestions of
// people it no longer names.
Status Suggest(const db::Tx& tx, const std::string& document);

// What the documents' and people's hooks run, for tests to call.
Status TextReady(const db::Tx& tx, const std::string& document);
Status DocumentRestored(const db::Tx& tx, const std::string& document);
Status PersonChanged(const db::Tx& tx, const std::string& person);

}  // namespace velmo::docpeople
