// korvanecms: the server program.
#include <malloc.h>

#include <string>
#include <vector>

#include "program.h"

int main(int argc, char** argv) {
  // Every page render allocates and frees a few hundred KiB; with glibc's
  // default trim threshold each render hands the top of the heap back to the
  // kernel and faults it in again, which costs about as much as the render.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kr::app::Run(args);
}
