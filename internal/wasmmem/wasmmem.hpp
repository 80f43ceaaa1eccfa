// What the engines (PDF and OCR) need of their sandbox. The engines run
// natively, each piece of work in a fresh child process (the engines'
// helper program, EnginesExe):
// RunChild starts it, feeds it, collects its answer and kills it when its
// context ends; LimitMemory caps the child's address space. OpenCache
// prepares an engine's cache folder under the data directory: its checks
// and pruning are kept, though native engines have no compiled code to
// store in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::wasmmem {

// The cache folder name: slashes and backslashes become "_"; an empty
// name, "." or ".." become "default".
std::string CacheName(std::string_view name);

// An open cache: the folder that belongs to the current build.
struct Cache {
  std::filesystem::path dir;
};

// Makes dir/name (owner-only), checks dir's parent, dir and dir/name are
// plain directories that only this user can write, and removes every other
// entry of dir.
Result<Cache> OpenCache(const std::filesystem::path& dir, std::string_view name);

// How a child process ended.
struct ChildResult {
  int exitCode = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;     // the signal that ended it, or 0
  bool killed = false;  // killed by RunChild because the context ended
  std::string out;    // standard output
  std::string err;    // standard error
  // "exit status 2" or "signal: killed", as the messages quote it.
  std::string Status() const;
  bool Success() const { return exitCode == 0; }
};

// Runs argv[0] with the arguments, `input` on its standard input (closed
// after the last byte), standard output and error captured (each at most
// `maxOutput` bytes; more kills the child). The child is killed with
// SIGKILL as soon as ctx ends. Fails only when the child cannot be started
// or its pipes fail.
Result<ChildResult> RunChild(const Context& ctx, const std::vector<std::string>& argv, std::string_view input,
                             std::size_t maxOutput = 64u << 20);

// This program's own executable (/proc/self/exe).
std::filesystem::path SelfExe();

// The engines' helper program, which runs the PDF and OCR workers so that
// the server itself maps none of the engines' libraries: "velmo-engines"
// in the folder of this program's executable.
inline constexpr std::string_view kEnginesProgram = "velmo-engines";
std::filesystem::path EnginesExe();

// The OCR worker's own program, which the helper becomes for "ocr-worker"
// so that starting a PDF worker maps none of Tesseract's libraries:
// "velmo-engines-ocr" in the folder of this program's executable.
inline constexpr std::string_view kOCRProgram = "velmo-engines-ocr";
std::filesystem::path OCRExe();

// Replaces this process with `exe`, given `args` after its own name, keeping
// the process, its standard streams and its environment. Returns only when
// that fails: "starting <exe>: <why>".
Status Exec(const std::filesystem::path& exe, std::span<const std::string> args);

// Caps this process's address space at `bytes` plus the program's own
// baseline. Does nothing under AddressSanitizer, whose shadow memory needs
// the whole address space.
Status LimitMemory(std::uint64_t bytes);

// Ends this process when its parent ends (the worker commands call it first).
void DieWithParent();

}  // namespace velmo::wasmmem
