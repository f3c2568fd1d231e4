// The process's resident memory, for tests that bound how far a workload may
// make it grow.
#pragma once

#include <cstddef>
#include <fstream>

#include <unistd.h>

namespace kr::test {

inline size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

}  // namespace kr::test
