// Documents made from bytes in memory, for seeding a library.
#include "documents/internal.hpp"

namespace velmo::documents {

namespace {

// The temporary file goes when the call ends, unless an insert moved it.
struct removing {
  uploads::Spooled& f;
  ~removing() { f.Remove(); }
};

}  // namespace

Result<std::string> Store::Add(const Context& ctx, std::string_view name, std::string_view filename,
                               std::string_view folder, std::string_view pdf,
                               const std::map<std::string, std::vector<std::string>>& links) const {
  bytesBody body(pdf);
  auto spooled = TRY(Uploads->Spool(body, kFileLimit));
  removing rm{spooled};
  input in;
  in.nameSet = true;
  in.name = std::string(name);
  in.folderSet = true;
  if (!folder.empty()) in.folderID = std::string(folder);
  for (std::size_t i = 0; i < linkKinds.size(); i++) {
    auto l = links.find(std::string(linkKinds[i].field));
    if (l == links.end()) continue;
    in.lists[i].set = true;
    in.lists[i].ids = l->second;
  }
  std::string id;
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    auto p = TRY(plan(tx, in, nullptr, filename, spooled.Problem(kFileLimit)));
    auto u = TRY(Uploads->InsertPDF(tx, spooled, filename, true));
    id = TRY(insert(*this, tx, p.changes, "", "pdf", p.name, p.folderID, std::nullopt, u.ID, false, std::nullopt));
    return {};
  }));
  return id;
}

Status Store::SetFirstPage(const Context& ctx, const std::string& id, std::string_view image) const {
  bytesBody body(image);
  auto spooled = TRY(Uploads->Spool(body, kFileLimit));
  removing rm{spooled};
  return DB->Write(ctx, [&](db::Tx& tx) -> Status {
    auto d = TRY(liveDocument(tx, id));
    if (!TRY(Uploads->SetPage(tx, d.uploadID, spooled.Path.string())))
      return Fail(Error::New("documents: its first page was set already"));
    TRY(tx.Exec("UPDATE documents SET updated_at = ? WHERE upload_id = ?", tx.Now(), d.uploadID));
    return {};
  });
}

}  // namespace velmo::documents
