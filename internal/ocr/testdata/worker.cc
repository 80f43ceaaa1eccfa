// The OCR worker as the tests start it: "ocr-worker" dispatched as the
// server's command line does.
#include <iostream>
#include <string>
#include <vector>

#include "ocr/ocr.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "ocr-worker") return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  return velmo::ocr::WorkerMain(velmo::Context{}, args, std::cin, std::cout);
}
