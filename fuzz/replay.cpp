// The fuzz targets' own driver, for CI and for reproducing a finding. It runs
// every input of the corpus once, then mutations of them (bit flips, byte
// changes, inserts, deletes, copies and splices between inputs) from a fixed
// seed until the time or the count runs out. No coverage guides it: it is the
// bounded regression run; coverage-guided runs use AFL++ (make fuzz). Each
// input ends where an unreadable page begins, so a read past its end is a
// finding too.
//
//   json_fuzz [-seconds=20] [-runs=N] [-seed=1] [-max_len=65536]
//             [-timeout=10] [-artifact_dir=.] corpus-folder-or-file...
//
// A crash (a sanitizer report, a signal, an abort from a failed property or
// an uncaught exception) or an input that runs longer than -timeout seconds
// writes the input to <artifact_dir>/crash-<hash> (or timeout-<hash>) and
// ends the process unsuccessfully; replaying that file reproduces it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Provided by the sanitizer runtimes when they are linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

// ---------------------------------------------------------------- the input in flight

// What a crash handler writes out; set before each run.
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
char g_dir[4096] = ".";
volatile sig_atomic_t g_saved = 0;

// Writes the input in flight as <dir>/<prefix>-<FNV-1a hash>, with
// async-signal-safe calls only.
void SaveInput(const char* prefix) {
  if (g_saved || !g_data) return;
  g_saved = 1;
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < g_size; ++i) h = (h ^ g_data[i]) * 1099511628211ull;
  char path[4200];
  std::size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n + 1 < sizeof path) path[n++] = *s++;
  };
  put(g_dir);
  put("/");
  put(prefix);
  put("-");
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(h >> shift) & 15];
  path[n] = 0;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    for (std::size_t off = 0; off < g_size;) {
      ssize_t w = ::write(fd, g_data + off, g_size - off);
      if (w <= 0) break;
      off += std::size_t(w);
    }
    ::close(fd);
  }
  auto say = [](const char* s) { (void)!::write(2, s, std::strlen(s)); };
  say("\nreplay: the input is written to ");
  say(path);
  say("\n");
}

void OnDeath() { SaveInput("crash"); }

void OnSignal(int sig) {
  if (sig == SIGALRM) {
    SaveInput("timeout");
    (void)!::write(2, "replay: an input ran past the time-out\n", 39);
    ::_exit(70);
  }
  SaveInput("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Our handlers for aborts and time-outs, and for faults the sanitizers do
// not already report (their own handlers stay; their death callback saves).
void InstallHandlers() {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
  for (int sig : {SIGABRT, SIGALRM, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    bool ours = sig == SIGABRT || sig == SIGALRM;
    if (!ours && old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

unsigned g_timeout = 10;

// Where each input is handed over: copied to the very end of readable
// pages that an unreadable page follows, so that reading even one byte past
// the input stops the run, in our code and in libraries built without the
// sanitizers alike.
class PageEnd {
 public:
  const std::uint8_t* Place(const std::string& input) {
    if (map_ == nullptr || input.size() > room_) grow(std::max<std::size_t>(input.size(), 1));
    std::uint8_t* at = map_ + room_ - input.size();
    std::memcpy(at, input.data(), input.size());
    return at;
  }

 private:
  void grow(std::size_t size) {
    auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (map_ != nullptr) ::munmap(map_, room_ + page);
    room_ = (size + page - 1) / page * page;
    void* m = ::mmap(nullptr, room_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || ::mprotect(static_cast<char*>(m) + room_, page, PROT_NONE) != 0) {
      std::perror("replay: mapping the input");
      std::exit(2);
    }
    map_ = static_cast<std::uint8_t*>(m);
  }

  std::uint8_t* map_ = nullptr;
  std::size_t room_ = 0;
};

PageEnd g_place;

void Run(const std::string& input) {
  g_data = g_place.Place(input);
  g_size = input.size();
  ::alarm(g_timeout);
  LLVMFuzzerTestOneInput(g_data, g_size);
  ::alarm(0);
}

// ---------------------------------------------------------------- mutations

// SplitMix64: small, fast and the same sequence everywhere.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return n ? std::size_t(Next() % n) : 0; }
};

// Bytes that parsers treat specially more often than others.
constexpr char kSpecialBytes[] = "\0\x01\x7f\x80\xff\xc3\xe2\xf0\"'\\/<>&;:=,.-+{}[]()\r\n\t %#?@!*0123456789";
constexpr std::string_view kSpecial(kSpecialBytes, sizeof kSpecialBytes - 1);

void Mutate(std::string& d, const std::vector<std::string>& pool, Rng& rng, std::size_t max_len) {
  int steps = 1 << rng.Below(4);  // 1, 2, 4 or 8 changes
  for (int i = 0; i < steps; ++i) {
    std::size_t n = d.size();
    switch (rng.Below(n ? 10 : 2)) {
      case 0: {  // insert a few bytes, random or special
        std::size_t at = rng.Below(n + 1), k = 1 + rng.Below(4);
        std::string bytes;
        for (std::size_t j = 0; j < k; ++j)
          bytes += rng.Below(2) ? char(rng.Next()) : kSpecial[rng.Below(kSpecial.size())];
        d.insert(at, bytes);
        break;
      }
      case 1: {  // insert a piece of another input
        const std::string& o = pool[rng.Below(pool.size())];
        if (o.empty()) break;
        std::size_t from = rng.Below(o.size()), len = 1 + rng.Below(std::min<std::size_t>(o.size() - from, 64));
        d.insert(rng.Below(n + 1), o, from, len);
        break;
      }
      case 2: d[rng.Below(n)] ^= char(1u << rng.Below(8)); break;  // flip a bit
      case 3: d[rng.Below(n)] = char(rng.Next()); break;
      case 4: d[rng.Below(n)] = kSpecial[rng.Below(kSpecial.size())]; break;
      case 5: d[rng.Below(n)] += char(rng.Below(2) ? 1 : -1); break;
      case 6: {  // delete a run
        std::size_t at = rng.Below(n);
        d.erase(at, 1 + rng.Below(std::min<std::size_t>(n - at, 16)));
        break;
      }
      case 7: {  // repeat a run of the input itself
        std::size_t from = rng.Below(n), len = 1 + rng.Below(std::min<std::size_t>(n - from, 32));
        std::string run = d.substr(from, len);
        std::size_t times = 1 + rng.Below(rng.Below(8) ? 2 : 64);
        std::string rep;
        for (std::size_t j = 0; j < times; ++j) rep += run;
        d.insert(rng.Below(n + 1), rep);
        break;
      }
      case 8: {  // cross over: this input's start, another's end
        const std::string& o = pool[rng.Below(pool.size())];
        d.resize(rng.Below(n + 1));
        if (!o.empty()) d.append(o, rng.Below(o.size()));
        break;
      }
      default: {  // overwrite a run with another input's bytes
        const std::string& o = pool[rng.Below(pool.size())];
        if (o.empty()) break;
        std::size_t at = rng.Below(n), from = rng.Below(o.size());
        std::size_t len = std::min({n - at, o.size() - from, std::size_t(1 + rng.Below(16))});
        d.replace(at, len, o, from, len);
        break;
      }
    }
  }
  if (d.size() > max_len) d.resize(max_len);
}

// ---------------------------------------------------------------- corpus

bool ReadFile(const std::filesystem::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool Flag(std::string_view arg, std::string_view name, unsigned long long& out) {
  std::string prefix = "-" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return false;
  out = std::strtoull(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  unsigned long long seconds = 0, runs = ~0ull, seed = 1, max_len = 65536, timeout = 10;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (Flag(a, "seconds", seconds) || Flag(a, "runs", runs) || Flag(a, "seed", seed) ||
        Flag(a, "max_len", max_len) || Flag(a, "timeout", timeout))
      continue;
    if (a.starts_with("-artifact_dir=")) {
      std::string dir(a.substr(14));
      std::snprintf(g_dir, sizeof g_dir, "%s", dir.c_str());
      continue;
    }
    if (a.starts_with("-")) {
      std::fprintf(stderr, "replay: unknown flag %s\n", argv[i]);
      return 2;
    }
    paths.emplace_back(a);
  }
  g_timeout = unsigned(timeout);

  // Every file named, and every file of every folder named, in name order.
  std::vector<std::filesystem::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> in;
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) in.push_back(e.path());
      std::sort(in.begin(), in.end());
      files.insert(files.end(), in.begin(), in.end());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", p.c_str());
      return 2;
    }
  }
  std::vector<std::string> pool;
  for (const auto& f : files) {
    std::string data;
    if (!ReadFile(f, data)) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    pool.push_back(std::move(data));
  }

  InstallHandlers();
  auto start = std::chrono::steady_clock::now();
  Run(std::string());
  for (const auto& in : pool) Run(in);
  if (pool.empty()) pool.emplace_back();

  unsigned long long done = 0;
  if (seconds > 0) {
    Rng rng{seed};
    auto end = start + std::chrono::seconds(seconds);
    std::string input;
    while (done < runs && std::chrono::steady_clock::now() < end) {
      // Mostly fresh mutations of a corpus input; sometimes one more round
      // of changes to the previous mutant, to go further from the corpus.
      if (input.empty() || rng.Below(4) != 0) input = pool[rng.Below(pool.size())];
      Mutate(input, pool, rng, std::size_t(max_len));
      Run(input);
      ++done;
    }
  }
  g_data = nullptr;
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "replay: %zu corpus inputs and %llu mutations in %.1f s (seed %llu), no finding\n",
               files.size(), done, took, seed);
  return 0;
}
