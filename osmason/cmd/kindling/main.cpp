// kindling: turns the system's WSL distribution into the engine's VM (see
// osmason/pkg/kindling/kindling.h).
#include "common/pkg/grpcengine/grpcengine.h"
#include "osmason/pkg/kindling/kindling.h"

int main(int argc, char** argv) {
  norvak::grpcengine::Install();  // before its telemetry's first channel
  return norvak::osmason::kindling::Main(argc, argv);
}
