// The number of CPUs this process may run on.
#pragma once

#include <sched.h>

namespace kr {

// The CPUs of the process's affinity mask (what taskset or a container
// allows), at least 1.
inline int UsableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace kr
