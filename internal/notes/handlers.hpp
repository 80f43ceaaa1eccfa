// The note operations of the API: the notes' handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/notes.gen.hpp"
#include "api/models/notes.gen.hpp"
#include "notes/notes.hpp"

namespace velmo::notes {

// Notes, their pins, checklist items, event and task links, the category
// counts and the exports. Each operation decodes its input, does its work
// and renders its answer in one transaction, and answers.
class Handlers final : public api::NotesHandlers {
 public:
  const Store* S = nullptr;
  // Whether the PDF export is served; the server keeps it off until a
  // layout engine is wired.
  bool PDF = false;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListCategoryNoteCounts(W& w, R& r) override;
  void ListNotes(W& w, R& r, api::ListNotesParams p) override;
  void CreateNote(W& w, R& r, api::CreateNoteParams) override;
  void DeleteNote(W& w, R& r, std::string id) override;
  void GetNote(W& w, R& r, std::string id) override;
  void UpdateNote(W& w, R& r, std::string id) override;
  void GetNotePdf(W& w, R& r, std::string id) override;
  void GetNoteMarkdown(W& w, R& r, std::string id) override;
  void RestoreNote(W& w, R& r, std::string id, api::RestoreNoteParams) override;
  void UnpinNote(W& w, R& r, std::string id) override;
  void PinNote(W& w, R& r, std::string id) override;
  void UnlinkNoteEvent(W& w, R& r, std::string id) override;
  void GetNoteEvent(W& w, R& r, std::string id) override;
  void LinkNoteEvent(W& w, R& r, std::string id, api::LinkNoteEventParams) override;
  void DetachNoteTask(W& w, R& r, std::string id, std::string task_id) override;
  void AttachNoteTask(W& w, R& r, std::string id, std::string task_id) override;
  void UpdateNoteChecklistItem(W& w, R& r, std::string id, std::int64_t position) override;

 private:
  void setPin(W& w, R& r, const std::string& id, bool pinned);
  void changeEvent(W& w, R& r, const std::string& id, std::optional<EventInput> in);
  void changeTask(W& w, R& r, const std::string& id, const std::string& task, bool attach);
};

}  // namespace velmo::notes
