// Edge coverage for AFL++ from GCC's own instrumentation: code compiled with
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the start
// of every basic block, and this records the edge from the previous block in
// AFL++'s shared map (afl-compiler-rt.o sets __afl_area_ptr up), the way
// AFL++'s compiler plugins do inline. Used when AFL++'s GCC plugin does not
// load into the installed compiler.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
extern char __executable_start;

static __thread uintptr_t prev_block;

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc(void) {
  // Block addresses relative to the program's start, so that every run of
  // one binary numbers its blocks alike; 16 bits index the 64 KiB map.
  uintptr_t pc = (uintptr_t)__builtin_return_address(0) - (uintptr_t)&__executable_start;
  uintptr_t block = ((pc ^ (pc >> 16)) * 0x9E3779B1u) >> 16 & 0xFFFF;
  __afl_area_ptr[block ^ prev_block]++;
  prev_block = block >> 1;
}
