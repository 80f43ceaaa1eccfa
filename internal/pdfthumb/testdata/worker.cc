// The PDF worker as the tests start it: "pdf-worker" dispatched as the
// server's command line does, plus kinds of work that hang and crash.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "pdfthumb/engine.hpp"
#include "pdfthumb/pdfthumb.hpp"

int main(int argc, char** argv) {
  using namespace velmo;
  pdfthumb::RegisterWork("test-hang", [](pdfthumb::Instance&, std::string_view) -> Result<std::string> {
    for (;;) ::pause();
  });
  pdfthumb::RegisterWork("test-crash", [](pdfthumb::Instance&, std::string_view) -> Result<std::string> { std::abort(); });
  pdfthumb::RegisterWork("test-echo", [](pdfthumb::Instance&, std::string_view req) -> Result<std::string> { return std::string(req); });
  if (argc < 2 || std::string(argv[1]) != "pdf-worker") return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  return pdfthumb::WorkerMain(Context{}, args, std::cin, std::cout);
}
