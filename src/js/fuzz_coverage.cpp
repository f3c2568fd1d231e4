// Fuzz builds only: the interpreter's module is loaded at run time, so the
// coverage calls its code was built with are forwarded to the fuzz target's
// counters (tests/support/fuzz_shim.c), which the target exports. A jump,
// not a call, so that the counter sees the caller's address.
extern "C" void krCovTracePC();

extern "C" __attribute__((no_sanitize_coverage, optimize("optimize-sibling-calls"))) void __sanitizer_cov_trace_pc() {
  krCovTracePC();
}
