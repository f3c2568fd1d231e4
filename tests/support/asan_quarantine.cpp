// Memory-bound tests read the process's resident size, and AddressSanitizer's
// quarantine keeps up to 256 MB of freed blocks resident: a workload that
// allocates and frees a lot would read as though it held all of it. A small
// quarantine still catches use after free in these tests' own code.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
