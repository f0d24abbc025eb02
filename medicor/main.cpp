// medicor: gathers a diagnostics bundle of the whole system, uploads it, dumps the backend's
// task stacks.
#include "common/pkg/grpcengine/grpcengine.h"
#include "medicor/command.h"

int main(int argc, char** argv) {
  norvak::grpcengine::Install();  // before the file server's first channel
  return norvak::medicor::Main(std::vector<std::string>(argv, argv + argc));
}
