// The import's own steps, shared by the upload operation and the send-to
// roads.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "documents/internal.hpp"
#include "emails/emails.hpp"
#include "emails/store/store.hpp"
#include "emails/stored.hpp"
#include "uploads/uploads.hpp"
#include "valid/valid.hpp"

namespace velmo::emailstore {

inline constexpr std::int64_t kFileLimit = 52'428'800;  // an .eml or a kept PDF, 50 MB

using documents::bytesBody;

// A problem with the uploaded file, as the form reports it.
inline Error fileProblem(std::string problem) {
  valid::Errors errs;
  errs.Add("file", std::move(problem));
  return errs.Err().error();
}

// A PDF attachment spooled to a temporary file: its place in the message's
// attachments and the file.
struct spooledPDF {
  std::size_t index = 0;
  uploads::Spooled file;
};
// The kept attachments; their temporary files go with the list (an insert
// that moved one into the upload store leaves nothing to remove).
struct spooledPDFs {
  std::vector<spooledPDF> list;
  spooledPDFs() = default;
  spooledPDFs(const spooledPDFs&) = delete;
  spooledPDFs& operator=(const spooledPDFs&) = delete;
  ~spooledPDFs() {
    for (auto& p : list) p.file.Remove();
  }
};

// A forwarded e-mail's facts: when it reached the forwarding service and its id there.
struct forwarding {
  std::int64_t at = 0;
  std::string id;
};

// What one import takes besides the message: the links and folder, the
// spooled .eml, the name the client gave it, and the send-to facts.
struct importForm {
  documents::input in;
  uploads::Spooled* file = nullptr;
  std::string filename;
  std::optional<documents::deposit> dep;
  std::optional<forwarding> fwd;
};

struct imported {
  std::string emailID;            // empty when the e-mail itself was not kept
  std::vector<std::string> others;
  bool duplicate = false;
};

// What an import writes of the message, made before its transaction: the
// e-mail's row (the import fills in its attachments' documents), the row
// of a PDF that came alone, and the e-mail's text.
struct preparedEmail {
  emails::EmailRow row, origin;
  emails::StoredText text;
};
preparedEmail prepareEmail(const emails::Message& m, bool remote);

// Reads the spooled file as a message.
Result<emails::Message> parseSpooled(const uploads::Spooled& f);
// Spools each PDF attachment worth keeping.
Status spoolPDFs(const documents::Store& s, const emails::Message& m, spooledPDFs& out);
// The whole import, inside the caller's write transaction.
Result<imported> importEmail(const documents::Store& s, const db::Tx& tx, importForm& f, const emails::Message& m,
                             spooledPDFs& pdfs, const preparedEmail& prepared);
// An earlier live import of the Message-ID; none for an empty one.
Result<std::optional<imported>> findImported(const db::Tx& tx, std::string_view messageID);

}  // namespace velmo::emailstore
