// korvanecms: the server program.
#include <string>
#include <vector>

#include "program.h"
#include "util/heap.h"

int main(int argc, char** argv) {
  kr::UseServerHeap();
  // Drops argv[0], the program's own name; Run gets only the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  return kr::app::Run(args);
}
