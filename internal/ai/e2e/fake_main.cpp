// The fake model provider as a program, for the roads through `velmo run`:
// prints its address ("http://127.0.0.1:PORT/v1") and serves until its
// standard input closes; then writes every request it read, one JSON body
// a line, to standard output.
//
//   ai_fake_provider '<reply text>' ['<marker>' '<reply text>']...
// A request whose body holds a marker gets the reply after it; any other
// request the first reply.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "ai/fake_provider_test.hpp"

int main(int argc, char** argv) {
  velmo::ai::testing::FakeProvider fake;
  if (argc > 1) fake.Reply = argv[1];
  std::vector<std::pair<std::string, std::string>> chosen;
  for (int i = 2; i + 1 < argc; i += 2) chosen.emplace_back(argv[i], argv[i + 1]);
  std::string fallback = fake.Reply;
  std::mutex mu;
  fake.handler = [&](const velmo::ai::testing::FakeRequest& r) {
    std::lock_guard l(mu);
    fake.Reply = fallback;
    for (const auto& [marker, reply] : chosen)
      if (r.body.find(marker) != std::string::npos) {
        fake.Reply = reply;
        break;
      }
    return fake.Default(r);
  };
  std::cout << fake.URL("/v1") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& r : fake.Requests()) std::cout << r.method << " " << r.target << " " << r.body << "\n";
  return 0;
}
