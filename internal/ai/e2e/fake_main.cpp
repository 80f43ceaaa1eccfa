// The fake model provider as a program, for the roads through `velmo run`:
// prints its address ("http://127.0.0.1:PORT/v1") and serves until its
// standard input closes; then writes every request it read, one JSON body
// a line, to standard output.
//
//   ai_fake_provider '<reply text>'
#include <cstdio>
#include <iostream>

#include "ai/fake_provider_test.hpp"

int main(int argc, char** argv) {
  velmo::ai::testing::FakeProvider fake;
  if (argc > 1) fake.Reply = argv[1];
  std::cout << fake.URL("/v1") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& r : fake.Requests()) std::cout << r.method << " " << r.target << " " << r.body << "\n";
  return 0;
}
