// The fake model provider as a program, for the roads through `velmo run`:
// prints its address ("http://127.0.0.1:PORT/v1") and serves until its
// standard input closes; then writes every request it read, one JSON body
// a line, to standard output. While it serves, it writes the model named in
// each request to standard error as the request arrives ("request MODEL").
//
//   ai_fake_provider '<reply text>' ['<marker>' '<reply text>']...
// A request whose body holds a marker gets the reply after the first marker
// that matches; any other request the first reply. Beside the behaviours of
// the tests' fake provider, three model names misbehave:
//
//   "huge"   an answer of 50 MB
//   "deep"   an answer whose JSON nests 100,000 deep
//   "slow"   the chosen reply after 4 seconds
#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "ai/fake_provider_test.hpp"

int main(int argc, char** argv) {
  using velmo::ai::testing::FakeReply;
  velmo::ai::testing::FakeProvider fake;
  if (argc > 1) fake.Reply = argv[1];
  std::vector<std::pair<std::string, std::string>> chosen;
  for (int i = 2; i + 1 < argc; i += 2) chosen.emplace_back(argv[i], argv[i + 1]);
  std::string fallback = fake.Reply;
  std::mutex mu;
  fake.handler = [&](const velmo::ai::testing::FakeRequest& r) {
    std::lock_guard l(mu);
    std::string model;
    if (auto j = r.json(); j.is_object())
      if (const auto* m = j.as_object().if_contains("model"); m && m->is_string()) model = m->as_string();
    std::cerr << "request " << model << std::endl;
    if (model == "huge")
      return FakeReply{.status = 200, .headers = {{"Content-Type", "application/json"}},
                       .body = std::string(1024 * 1024, ' '), .repeat = 50};
    if (model == "deep")
      return velmo::ai::testing::JSONReply(200, std::string(100'000, '[') + std::string(100'000, ']'));
    fake.Reply = fallback;
    for (const auto& [marker, reply] : chosen)
      if (r.body.find(marker) != std::string::npos) {
        fake.Reply = reply;
        break;
      }
    FakeReply rep = fake.Default(r);
    if (model == "slow") rep.delay = std::chrono::seconds(4);
    return rep;
  };
  std::cout << fake.URL("/v1") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& r : fake.Requests()) std::cout << r.method << " " << r.target << " " << r.body << "\n";
  return 0;
}
