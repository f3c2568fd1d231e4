// korvanecms: the server program.
#include <string>
#include <vector>

#include "program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kr::app::Run(args);
}
