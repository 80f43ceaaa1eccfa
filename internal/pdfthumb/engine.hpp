// The PDF engine as the rest of the server sees it, free of the library
// behind it (MuPDF). Work runs inside the PDF worker process, where an
// Instance opens documents; the server side only sends requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "images/images.hpp"

namespace velmo::pdfthumb {

// One open PDF document.
class Document {
 public:
  virtual ~Document() = default;
  virtual Result<int> PageCount() = 0;
  // A document information entry ("Title", "CreationDate", ...); empty when
  // the document has none.
  virtual Result<std::string> MetaText(std::string_view tag) = 0;
  // The page fitted into the box boxW by boxH with its aspect ratio (the
  // larger side reaching the box, sizes rounded up), drawn over white.
  virtual Result<images::RGBA> RenderPage(int index, int boxW, int boxH) = 0;
  // The characters of a page in the engine's order, lines ending in "\n".
  virtual Result<std::string> PageText(int index) = 0;
};

// The engine inside the worker: one per piece of work.
class Instance {
 public:
  virtual ~Instance() = default;
  // Opens a PDF held in memory (the bytes must outlive the document).
  virtual Result<std::unique_ptr<Document>> Open(std::string_view pdf) = 0;
  // The library's own context (MuPDF's fz_context*), for work that draws
  // new documents with it.
  virtual void* Native() = 0;
};

// A kind of work: run in the worker on a fresh instance with the request's
// bytes, giving the reply's bytes.
using Work = std::function<Result<std::string>(Instance&, std::string_view request)>;

// Registers a kind of work. Call it before the first Run and, in the
// worker, before WorkerMain (the built-in kinds "render" and "extract" are
// always there).
void RegisterWork(std::string kind, Work work);

// A fresh MuPDF instance whose allocations are capped at `memoryCap` bytes.
Result<std::unique_ptr<Instance>> NewInstance(std::size_t memoryCap);

}  // namespace velmo::pdfthumb
