// The PDF worker as the tests start it: "pdf-worker" with the note drawing.
#include <iostream>
#include <string>
#include <vector>

#include "notepdf/engine/draw.hpp"
#include "pdfthumb/pdfthumb.hpp"

int main(int argc, char** argv) {
  using namespace velmo;
  notepdf::RegisterDrawing();
  if (argc < 2 || std::string(argv[1]) != "pdf-worker") return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  return pdfthumb::WorkerMain(Context{}, args, std::cin, std::cout);
}
