// velmo-engines: the helper program that runs the PDF and OCR workers, one
// piece of work per process. The server starts it from beside its own
// executable, so the server itself links and maps none of the engines'
// libraries (MuPDF, Tesseract, Leptonica and what they load).
//
//   velmo-engines pdf-worker            (one request on stdin, one reply on stdout)
//   velmo-engines ocr-worker --cache DIR --timeout 1m0s
//
// A PDF worker starts for every thumbnail, text and note PDF, so its start
// is kept short: this program links only the PDF engine and the drawing,
// and becomes velmo-engines-ocr (beside it) for the OCR worker, whose
// libraries are the most numerous by far.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "notepdf/engine/draw.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "wasmmem/wasmmem.hpp"

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "";
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  if (name == "ocr-worker") {
    args.insert(args.begin(), name);
    auto st = velmo::wasmmem::Exec(velmo::wasmmem::OCRExe(), args);
    std::cerr << "velmo-engines: " << st.error().Text() << "\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Interrupt and termination cancel the work's context, as in the server.
  velmo::Context ctx = velmo::CancelOnStopSignals();

  std::ios::sync_with_stdio(false);
  int status = 2;
  if (name == "pdf-worker") {
    velmo::notepdf::RegisterDrawing();
    status = velmo::pdfthumb::WorkerMain(ctx, args, std::cin, std::cout);
  } else {
    std::cerr << "usage: velmo-engines ocr-worker|pdf-worker [flags]\n";
  }
  std::cout.flush();
  return status;
}
