// velmo-engines-ocr: the OCR worker, which velmo-engines becomes for
// "ocr-worker" (Tesseract and Leptonica stay out of the PDF worker's start).
//
//   velmo-engines-ocr ocr-worker --cache DIR --timeout 1m0s
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "ocr/ocr.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  velmo::Context ctx = velmo::CancelOnStopSignals();

  std::ios::sync_with_stdio(false);
  std::string name = argc > 1 ? argv[1] : "";
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  if (name != "ocr-worker") {
    std::cerr << "usage: velmo-engines-ocr ocr-worker [flags]\n";
    return 2;
  }
  int status = velmo::ocr::WorkerMain(ctx, args, std::cin, std::cout);
  std::cout.flush();
  return status;
}
