// HPKE opens per second against @hpke/core in node, and webhook deliveries
// per second to a local receiver against the same POSTs made by curl's
// parallel mode; three interleaved rounds, the median ratio printed.
//   build/release/bench/cloud_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "http/server.hpp"
#include "kivo/kivo.hpp"
#include "webhooks/webhooks.hpp"

using namespace velmo;

namespace {

// Returns what the command wrote to standard output. Its exit status is dropped, and a command
// that could not start gives an empty string, so callers have to judge by the text.
std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Needs at least one value; the three rounds give index 1, the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // Without the variable, the paths below are relative to the working directory, which then has to
  // be the source root.
  std::filesystem::path src = std::getenv("VELMO_SOURCE_DIR") ? std::getenv("VELMO_SOURCE_DIR") : ".";
  std::string modules = (src / ".deps/checkers/node_modules").string();
  std::string seal = (src / "internal/sendto/testdata/seal.cjs").string();
  std::string open = (src / "bench/cloud_compare/open.cjs").string();

  // One item of 2 KiB sealed by @hpke/core.
  std::string sk = kivo::NewKeyPair();
  std::string item(2048, 'i');
  // HPKE mixes the info text into its keys, so sealing and every later open must use exactly the
  // same string.
  std::string in = "[{\"pk\":\"" + *kivo::PublicKey(sk) + "\",\"info\":\"velmo send-to item v1.0\",\"data\":\"" + Base64(item) + "\"}]";
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream("/tmp/cloud_bench_in.json") << in;
  auto line = shell("NODE_PATH=" + modules + " node " + seal + " < /tmp/cloud_bench_in.json");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  auto sealed = DecodeBase64(line);
  // One open is checked here because the timed loop discards its results; a bad item would
  // otherwise be measured as fast failures.
  if (!sealed || !kivo::Open(sk, "velmo send-to item v1.0", *sealed)) {
    std::fprintf(stderr, "cloud_bench: no sealed item (run scripts/setup for @hpke/core)\n");
    return 1;
  }

  // A receiver on 127.0.0.1 that answers 204.
  http::Mux mux;
  mux.Handle("/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  // Port 0 lets the system pick a free port; Addr() then supplies the real one for the URL.
  auto ln = http::Listen("tcp", "127.0.0.1:0");
  std::string url = "http://" + ln->Addr() + "/hook";
  http::Server srv(http::ServerOptions{.handler = mux.AsHandler()});
  // A jthread joins when destroyed, so the server has to be closed before main returns, or the
  // join would wait on Serve.
  std::jthread serving([&srv, l = *ln]() mutable { (void)srv.Serve(l); });
  auto sender = webhooks::Sender::New(false, true);
  std::string secret = webhooks::NewSecret();
  std::string body(600, 'b');
  // The wrapper adds 20 bytes, so both senders post the same 620-byte body.
  body = "{\"id\":\"x\",\"data\":\"" + body + "\"}";
  std::ofstream("/tmp/cloud_bench_body.json") << body;

  const int opens = 2000, posts = 2000;
  std::vector<double> hpke, sends;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < opens; ++i) (void)kivo::Open(sk, "velmo send-to item v1.0", *sealed);
    double ours = opens / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The script's output is read as its opens per second. Base64URL keeps the sealed item free of
    // characters the shell would interpret.
    double theirs = std::stod(shell("NODE_PATH=" + modules + " node " + open + " " + sk + " 'velmo send-to item v1.0' " +
                                    Base64URL(*sealed) + " " + std::to_string(opens)));
    hpke.push_back(ours / theirs);
    std::printf("round %d: HPKE opens/s velmo %.0f, @hpke/core %.0f\n", round + 1, ours, theirs);

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < posts; ++i) (void)sender->Send({}, url, secret, "01j00000000000000000000000", body, SystemNow());
    double sent = posts / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string cfg = "/tmp/cloud_bench_curl.cfg";
    {
      // The block closes the stream, which flushes the config before curl opens it.
      std::ofstream c(cfg);
      // One operation: its options hold for every URL (repeated data options
      // would be joined into one body that every request sends).
      c << "silent\nno-progress-meter\nrequest = POST\ndata-binary = \"@/tmp/cloud_bench_body.json\"\n"
        << "header = \"Content-Type: application/json\"\n";
      // curl pairs each output option with one URL, so it is repeated for every one.
      for (int i = 0; i < posts; ++i) c << "url = \"" << url << "\"\noutput = /dev/null\n";
    }
    // Restarted after the config is written, so its 2000 entries are not timed, though curl's own
    // start is.
    t0 = std::chrono::steady_clock::now();
    shell("curl --silent --parallel --config " + cfg);
    double curled = posts / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Above 1 means velmo delivered more per second than curl.
    sends.push_back(sent / curled);
    std::printf("round %d: deliveries/s velmo %.0f (one at a time, signed), curl --parallel %.0f\n", round + 1, sent, curled);
  }
  std::printf("HPKE open: velmo / @hpke/core = %.2f\n", median(hpke));
  std::printf("webhook delivery: velmo / curl --parallel = %.2f\n", median(sends));
  srv.Close();
  return 0;
}
