// The server that bench/flows.sh drives with wrk: a Server on a loopback
// port with one public HTTP input whose flow is http-in followed by
// http-response. Prints its base URL, serves until standard input closes.
#include <iostream>
#include <string>

#include "bench_server.h"
#include "store/workflows.h"

int main() {
  BenchServer b;
  kr::store::Workflow w;
  w.Name = "bench";
  w.Enabled = true;
  w.Flow = R"({"nodes":[{"id":"in","type":"http-in","config":{"path":"ping","public":true}},)"
           R"({"id":"out","type":"http-response","config":{}}],"wires":[{"from":"in","out":0,"to":"out"}]})";
  if (!kr::store::CreateWorkflow(*b.store, w)) return 1;
  b.Start();
  std::cout << b.Listen() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {}
  return 0;
}
