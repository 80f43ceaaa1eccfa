// The document and folder operations of the API: the documents' handler
// group of the route table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/documents.gen.hpp"
#include "api/models/documents.gen.hpp"
#include "documents/documents.hpp"

namespace velmo::documents {

// Each operation decodes its input, does its work and renders its answer in
// one transaction, and answers. The e-mail store's handlers derive from
// these and add the e-mail operations.
class Handlers : public api::DocumentsHandlers {
 public:
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListFolders(W& w, R& r, api::ListFoldersParams p) override;
  void CreateFolder(W& w, R& r, api::CreateFolderParams) override;
  void DeleteFolder(W& w, R& r, std::string id) override;
  void GetFolder(W& w, R& r, std::string id) override;
  void UpdateFolder(W& w, R& r, std::string id) override;
  void ListFolderCounts(W& w, R& r) override;
  void ListDocuments(W& w, R& r, api::ListDocumentsParams p) override;
  void CreateDocument(W& w, R& r, api::CreateDocumentParams) override;
  void DeleteDocument(W& w, R& r, std::string id) override;
  void GetDocument(W& w, R& r, std::string id) override;
  void UpdateDocument(W& w, R& r, std::string id) override;
  void RestoreDocument(W& w, R& r, std::string id, api::RestoreDocumentParams) override;
  void GetDocumentFile(W& w, R& r, std::string id, api::GetDocumentFileParams p) override;
  void GetDocumentThumbnail(W& w, R& r, std::string id) override;
  void GetDocumentText(W& w, R& r, std::string id) override;
  void GetDocumentAnalysis(W& w, R& r, std::string id) override;
  void CreateDocumentLink(W& w, R& r, api::CreateDocumentLinkParams) override;
  void DeleteDocumentLink(W& w, R& r, std::string id) override;
};


}  // namespace velmo::documents
