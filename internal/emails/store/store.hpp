// The e-mail store: messages kept as documents. An uploaded .eml, an item
// the send-to service deposits and an e-mail forwarded to the owner's
// address all go through one import, which turns a parsed message into an
// e-mail document (its .eml, headers, bodies and text) with a PDF document
// for each PDF attachment, or, for a message that only carries PDFs, those
// PDFs alone. A message imported before is found by its Message-ID and only
// gains the new links. On the way out it renders the e-mail parts of the
// documents' JSON and serves an e-mail's body as a stand-alone page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/models/documents.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "documents/documents.hpp"
#include "documents/handlers.hpp"

namespace velmo::emailstore {

// One file the send-to service hands over.
struct Deposited {
  std::string ID;        // the item's id there; the new document's id
  std::string Filename;  // as sent
  std::string File;      // the bytes
  std::string Name;      // blank: from the file name
  std::string Folder;    // a path of folder names joined by "/"; blank: the top level
  std::string DatedOn;   // YYYY-MM-DD; blank: none
  std::vector<std::string> People;    // by name, alias or e-mail address
  std::vector<std::string> Projects;  // by name
  std::string Source;    // the sender's label for itself; may be empty
  Time At;               // when the service received it
};

// What importing a forwarded e-mail gave: the e-mail document first when
// there is one, then the others; Duplicate when it had been imported before
// and nothing new was written.
struct Forwarded {
  std::vector<std::string> IDs;
  bool Duplicate = false;
};

// The send-to service's side of the documents store. Every call is
// idempotent: an item handed over again adds nothing.
class Store {
 public:
  const documents::Store* Docs = nullptr;

  // A deposited PDF or image; done without an error when seen before.
  Status AddDeposited(const Context& ctx, const Deposited& d) const;
  // A deposited .eml file; done when its deposit or its Message-ID was
  // imported before.
  Status AddDepositedEmail(const Context& ctx, const Deposited& d) const;
  // A message forwarded to the owner's address; fails with an error
  // wrapping emails::ErrNotAnEmail for data that is empty, too large or no
  // e-mail.
  Result<Forwarded> ImportForwarded(const Context& ctx, std::string_view raw, Time at, std::string_view id) const;
};

// The e-mail parts of documents' JSON (documents::Store::Emails): three
// queries whatever the number of ids.
Result<std::map<std::string, documents::EmailParts>> EmailsJSON(const db::Tx& tx, std::string_view origin,
                                                                const std::vector<std::string>& ids);

// The line about the e-mail a PDF came from, for its analysis
// (documents::Store::EmailOrigin); empty when it came from none.
Result<std::string> EmailOriginText(const db::Tx& tx, const std::string& id);

// The documents' operations with the two e-mail ones added.
class Handlers final : public documents::Handlers {
 public:
  void CreateEmailImport(W& w, R& r, api::CreateEmailImportParams) override;
  void GetDocumentEmailBody(W& w, R& r, std::string id, api::GetDocumentEmailBodyParams p) override;
};

}  // namespace velmo::emailstore
