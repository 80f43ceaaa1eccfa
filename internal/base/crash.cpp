#include "base/crash.hpp"
#include "base/stacktext.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmo {

std::string CaptureStack() {
  std::string out = "thread 1 [running]:\n";
  boost::stacktrace::stacktrace st;
  for (const auto& f : st) {
    std::string name = f.name();
    if (name.empty()) name = "??";
    out += name;
    if (name.back() != ')') out += "()";
    std::string file = f.source_file();
    out += fmt::format("\n\t{}:{} +0x{:x}\n", file.empty() ? "??" : file, f.source_line(),
                       reinterpret_cast<std::uintptr_t>(f.address()));
  }
  return out;
}

namespace {

char g_exe[4096];
std::uintptr_t g_base = 0, g_end = 0;

int findProgram(dl_phdr_info* info, size_t, void*) {
  // The first object is the program itself.
  g_base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    g_end = std::max<std::uintptr_t>(g_end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  return 1;
}

void put(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= std::size_t(w);
  }
}

void putHex(int fd, std::uintptr_t v) {
  char buf[2 + 2 * sizeof v];
  std::size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  put(fd, buf + i, sizeof buf - i);
}

std::string programPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

}  // namespace

void PrepareRawStacks() {
  std::string exe = programPath();
  std::size_t n = std::min(exe.size(), sizeof g_exe - 1);
  std::memcpy(g_exe, exe.data(), n);
  g_exe[n] = 0;
  dl_iterate_phdr(findProgram, nullptr);
  void* warm[4];
  (void)::backtrace(warm, 4);  // loads the unwinder now, not in a signal handler
}

void WriteRawStack(int fd) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  static constexpr char kHead[] = "thread 1 [running]:\n";
  put(fd, kHead, sizeof kHead - 1);
  for (int i = 0; i < n; ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    put(fd, "?? ()\n\t", 7);
    if (g_exe[0] && pc >= g_base && pc < g_end) {
      put(fd, g_exe, std::strlen(g_exe));
      put(fd, " +", 2);
      putHex(fd, pc - g_base);
    } else {
      put(fd, "?? +", 4);
      putHex(fd, pc);
    }
    put(fd, "\n", 1);
  }
  put(fd, "\n", 1);
}

std::string ResolveRawStack(std::string_view log) {
  std::string exe = programPath();
  if (exe.empty()) return std::string(log);
  if (g_base == 0 && g_end == 0) dl_iterate_phdr(findProgram, nullptr);
  std::string prefix = "\t" + exe + " +0x";
  std::string out;
  std::string_view pendingName;
  while (!log.empty()) {
    auto nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
    if (line == "?? ()" && log.starts_with(prefix)) {
      auto end = log.find('\n');
      std::string_view loc = log.substr(0, end);
      log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
      std::uintptr_t off = std::strtoull(std::string(loc.substr(prefix.size())).c_str(), nullptr, 16);
      // A return address: look up the call just before it.
      boost::stacktrace::frame f(reinterpret_cast<const void*>(g_base + off - 1));
      std::string name = f.name();
      if (name.empty()) name = "??";
      std::string file = f.source_file();
      out += name;
      if (name.back() != ')') out += "()";
      out += fmt::format("\n\t{}:{} +0x{:x}\n", file.empty() ? exe : file, f.source_line(), off);
      continue;
    }
    out.append(line);
    if (nl != std::string_view::npos) out += '\n';
  }
  (void)pendingName;
  return out;
}

std::string DescribeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (!t) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                                     &std::free);
    return std::string("exception of type ") + (status == 0 && name ? name.get() : t->name());
  }
}

}  // namespace velmo
