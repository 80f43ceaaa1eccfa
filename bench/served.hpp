// What the benchmarks that measure a running release server over HTTP
// share: words and titles shaped like a user's, a keep-alive HTTP/1.1
// client, and the server itself started on a data folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmo::bench {

// Starts a server process, learns from its log which address it listens on, and sends it requests
// over a blocking socket, with generated words and titles as material. A Served must be started
// before a Client can connect to its addr, and its head() writes the request lines that
// Client::request completes and sends. Vocabulary feeds TitleMaker, so titles and search words
// come from one list. A failed step ends the whole process through Must, so callers need not check
// for errors.
inline void Must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// 6,000 distinct words made of syllables, the most frequent first.
inline const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* onsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t",
                                   "v", "w", "z", "bl", "br", "ch", "cr", "dr", "fl", "gr", "pl", "pr", "sh", "st", "tr"};
    static const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "ie"};
    static const char* codas[] = {"", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck"};
    // The fixed seed, with plain remainders instead of a library distribution, gives the same
    // words in the same order on every run; a word's index later serves as its frequency rank.
    std::mt19937 rng(7);
    std::set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < 6000) {
      std::string w;
      for (std::size_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
        w += onsets[rng() % std::size(onsets)];
        w += vowels[rng() % std::size(vowels)];
        w += codas[rng() % std::size(codas)];
      }
      // Words under three letters and repeats are dropped, so the loop runs until 6,000 distinct
      // ones are kept.
      if (w.size() >= 3 && seen.insert(w).second) out.push_back(w);
    }
    return out;
  }();
  return words;
}

// Titles of `least` to `most` words of the vocabulary, drawn by a Zipf law
// as the words of real titles are, the first letter a capital.
struct TitleMaker {
  std::mt19937_64 rng;
  std::discrete_distribution<std::size_t> rank;
  std::size_t least, most;
  explicit TitleMaker(std::uint64_t seed, std::size_t least = 2, std::size_t most = 6)
      : rng(seed), least(least), most(most) {
    std::vector<double> w(Vocabulary().size());
    // The 10 added to the rank flattens the top: the first word weighs 1/10 and the second 1/11,
    // where a bare 1/rank would make the first twice as likely. The word at index 90 weighs 1/100.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 1.0 / double(i + 10);
    rank = std::discrete_distribution<std::size_t>(w.begin(), w.end());
  }
  std::string operator()() {
    std::string t;
    // least must not exceed most. With the defaults the remainder is 0 to 4, so a title has 2 to 6
    // words.
    for (std::size_t i = 0, n = least + rng() % (most - least + 1); i < n; ++i) {
      if (i) t += ' ';
      std::string w = Vocabulary()[rank(rng)];
      // Works on a copy of the shared word, and relies on every onset starting with a lowercase
      // ASCII letter.
      if (i == 0) w[0] = char(w[0] - 'a' + 'A');
      t += w;
    }
    return t;
  }
};

inline std::string URLEncode(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned, since isalnum is undefined for negative values. A space becomes
  // %20.
  for (unsigned char c : s) {
    if (std::isalnum(c)) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A keep-alive HTTP/1.1 connection to the server.
struct Client {
  int fd = -1;
  std::string buf;
  explicit Client(const std::string& addr) {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Keeps the kernel from holding back small segments, which would show up in the measured
    // latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Must(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
  }
  // The destructor closes fd, so a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd); }
  // The status; the body in `out`.
  int request(const std::string& head, const std::string& body, std::string* out = nullptr) {
    // head must end with the line break of its last header and no blank line, because the length
    // header and the blank line are added here.
    std::string req = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t at = 0; at < req.size();) {
      // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error that Must reports, instead of a SIGPIPE.
      const auto n = ::send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
      Must(n > 0, "send");
      at += std::size_t(n);
    }
    auto fill = [&] {
      char chunk[65536];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      Must(n > 0, "recv");
      buf.append(chunk, std::size_t(n));
    };
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string headers = buf.substr(0, end);
    // One recv can bring headers and part of the body together; what follows the blank line stays
    // in buf for the steps below.
    buf.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the status code starts at index 9.
    const int status = std::stoi(headers.substr(9, 3));
    std::string lower = headers;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string bodyOut;
    if (const auto cl = lower.find("content-length:"); cl != std::string::npos) {
      const std::size_t len = std::stoul(lower.substr(cl + 15));
      while (buf.size() < len) fill();
      bodyOut = buf.substr(0, len);
      buf.erase(0, len);
    } else {
      Must(lower.find("chunked") != std::string::npos, "no length");
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) fill();
        // The size line is hexadecimal: "1a" means 26 data bytes, so with eol at 2 the whole chunk
        // takes 2 + 2 + 26 + 2 = 32 bytes of buf.
        const std::size_t len = std::stoul(buf.substr(0, eol), nullptr, 16);
        while (buf.size() < eol + 2 + len + 2) fill();
        bodyOut += buf.substr(eol + 2, len);
        buf.erase(0, eol + 2 + len + 2);
        // Leaves only after the closing chunk has been erased, so the next response on this
        // connection starts at the front of buf.
        if (len == 0) break;
      }
    }
    if (out) *out = std::move(bodyOut);
    return status;
  }
};

// The release server (`binary`) running on a data folder that holds its
// owner; `token` is a bearer token of that owner. Requests name a client
// of their own through the trusted proxy header, so that no rate limit of
// one address is met.
struct Served {
  std::string binary;
  std::filesystem::path dir;
  std::string token, addr;
  pid_t pid = -1;
  FILE* out = nullptr;
  std::thread drain;
  std::uint64_t clients = 0;

  Served(std::string binary, std::filesystem::path dir, std::string token)
      : binary(std::move(binary)), dir(std::move(dir)), token(std::move(token)) {}
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() { stop(); }

  void start() {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the server except the copy made as its stdout.
    // With the parent's write end closed after the spawn, reading ends when the server exits,
    // instead of blocking forever.
    Must(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string data = dir.string();
    // Port 0 lets the kernel pick a free port, so addr can differ after each start and clients
    // must connect anew.
    const char* argv[] = {binary.c_str(), "run", "--data", data.c_str(), "--listen", "127.0.0.1:0",
                          "--trusted-proxies", "127.0.0.1/32", "--update-checks=off", nullptr};
    Must(posix_spawn(&pid, binary.c_str(), &fa, nullptr, const_cast<char* const*>(argv), environ) == 0, "spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
    char line[4096];
    addr.clear();
    while (addr.empty() && std::fgets(line, sizeof line, out)) {
      std::string_view l = line;
      if (l.find("\"msg\":\"listening\"") == std::string_view::npos) continue;
      const auto at = l.find("\"addr\":\"");
      Must(at != std::string_view::npos, "listening without an address");
      // Skips the 8 characters of "addr":" so that the value runs up to the next quote.
      l.remove_prefix(at + 8);
      addr = std::string(l.substr(0, l.find('"')));
    }
    Must(!addr.empty(), "the server did not start");
    // Its log is read on, so that the server never waits to write it.
    drain = std::thread([f = out] {
      char rest[4096];
      while (std::fgets(rest, sizeof rest, f)) {
      }
    });
  }
  void stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit one, and keeps kill
    // from getting 0 or -1, which would signal a whole group of processes.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    // The reader ends once the exited server's side of the pipe is closed, so the join comes after
    // waitpid, and fclose after the join because the thread reads from that FILE.
    if (drain.joinable()) drain.join();
    if (out) std::fclose(out);
    out = nullptr;
  }
  // The server's resident memory in MB.
  double rssMB() const {
    // The kernel gives VmRSS in kB, so 51200 kB returns 50. Without such a line, as after stop(),
    // the result is 0.
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    return 0;
  }
  std::string head(const char* method, const std::string& target) {
    const std::uint64_t c = clients++ % 4096;
    return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {}\r\nContent-Type: "
                       "application/json\r\nX-Forwarded-For: 10.1.{}.{}\r\n",
                       method, target, token, c / 256, c % 256);
  }
};

}  // namespace velmo::bench
