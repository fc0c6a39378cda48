#include <iostream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/root.h"
#include "cli/internal/grpcquiet/grpcquiet.h"

int main(int argc, char** argv) {
  grpcquiet::silenceGrpcLogs();
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavrik::runMain(args, std::cout, std::cerr, std::cin);
}
