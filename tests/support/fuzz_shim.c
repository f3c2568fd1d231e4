/* The libFuzzer side of every fuzz target: coverage counters for GCC-built code.
 *
 * clang 14 cannot compile libstdc++ 12's std::expected and std::variant, so
 * the code under test and the fuzz body (which defines LLVMFuzzerTestOneInput) are built by GCC with ASan, UBSan and
 * -fsanitize-coverage=trace-pc,trace-cmp, and only this file by clang. GCC's
 * trace-pc callback, which libFuzzer refuses, is renamed and mapped here onto an
 * inline 8-bit counter table that libFuzzer reads as its coverage. */
#include <stddef.h>
#include <stdint.h>

#define KR_COUNTERS (1 << 16)

static uint8_t counters[KR_COUNTERS];
static uintptr_t pcs[KR_COUNTERS * 2];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* end);

__attribute__((constructor)) static void registerCounters(void) {
  for (size_t i = 0; i < KR_COUNTERS; ++i) pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + KR_COUNTERS);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * KR_COUNTERS);
}

/* The GCC-built objects' trace-pc calls are renamed to this (objcopy), since
 * libFuzzer's own handler refuses that mode. */
void krCovTracePC(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  size_t i = (size_t)((pc ^ (pc >> 16)) * 0x9E3779B1u) & (KR_COUNTERS - 1);
  counters[i]++;
}

/* GCC also reports floating-point comparisons; libFuzzer has no use for them. */
void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a, (void)b; }
void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a, (void)b; }
