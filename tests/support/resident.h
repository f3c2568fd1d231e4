// The process's resident memory, for tests that bound how far a workload may
// make it grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps the count (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kr::test {

// Bytes held by the allocator now (the sanitizer's when it runs): finer than
// the resident size for a workload that frees as it goes.
inline int64_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return int64_t(__sanitizer_get_current_allocated_bytes());
#else
  return int64_t(mallinfo2().uordblks);
#endif
}

inline size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// The peak resident memory since the last ResetPeakResident.
inline size_t PeakResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string key;
  size_t kb = 0;
  while (f >> key) {
    if (key == "VmHWM:" && f >> kb) return kb << 10;
    f.ignore(1 << 12, '\n');
  }
  return 0;
}

// How far the peak rises over a workload. A process can reset its own peak;
// where it can't, the peak so far is the baseline and the growth reads low.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = ResidentBytes();
    size_t peak = PeakResidentBytes();
    if (peak > base_) base_ = peak;
  }
  size_t Bytes() const {
    size_t peak = PeakResidentBytes();
    return peak > base_ ? peak - base_ : 0;
  }

 private:
  size_t base_ = 0;
};

}  // namespace kr::test
