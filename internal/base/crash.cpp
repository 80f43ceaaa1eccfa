#include "base/crash.hpp"
#include "base/stacktext.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <ucontext.h>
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

namespace {

// The pc a signal struck, from its handler's context; 0 when unknown.
std::uintptr_t struckAt(const void* signalContext) {
  if (!signalContext) return 0;
  const auto* uc = static_cast<const ucontext_t*>(signalContext);
#if defined(__x86_64__)
  return std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return std::uintptr_t(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void putFrame(int fd, std::uintptr_t at) {
  put(fd, "?? ()\n\t", 7);
  if (g_exe[0] && at >= g_base && at < g_end) {
    put(fd, g_exe, std::strlen(g_exe));
    put(fd, " +", 2);
    putHex(fd, at - g_base);
  } else {
    put(fd, "?? +", 4);
    putHex(fd, at);
  }
  put(fd, "\n", 1);
}

}  // namespace

void WriteRawStack(int fd, const void* signalContext) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  int first = 0;
  // The walk begins in this routine; in a signal handler it passes through
  // the handler and the signal trampoline before it meets the struck pc,
  // where the stack begins.
  std::uintptr_t struck = struckAt(signalContext);
  bool found = false;
  if (struck != 0)
    for (int i = 0; i < n && !found; ++i)
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == struck) {
        first = i;
        found = true;
      }
  static constexpr char kHead[] = "thread 1 [running]:\n";
  put(fd, kHead, sizeof kHead - 1);
  // A walk that never met the struck pc (it couldn't unwind through the
  // trampoline): the struck pc first, then the whole walk.
  if (struck != 0 && !found) putFrame(fd, struck);
  for (int i = first; i < n; ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    // A return address points after its call: the call is the byte before.
    // The struck pc is the instruction itself.
    putFrame(fd, found && i == first ? pc : pc - 1);
  }
  put(fd, "\n", 1);
}

std::string ResolveRawStack(std::string_view log) {
  std::string exe = programPath();
  if (exe.empty()) return std::string(log);
  if (g_base == 0 && g_end == 0) dl_iterate_phdr(findProgram, nullptr);
  std::string prefix = "\t" + exe + " +0x";
  std::string out;
  while (!log.empty()) {
    auto nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
    if (line == "?? ()" && log.starts_with(prefix)) {
      auto end = log.find('\n');
      std::string_view loc = log.substr(0, end);
      log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
      std::uintptr_t off = std::strtoull(std::string(loc.substr(prefix.size())).c_str(), nullptr, 16);
      // The offset is the instruction's own (a call, or where a signal struck).
      boost::stacktrace::frame f(reinterpret_cast<const void*>(g_base + off));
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
