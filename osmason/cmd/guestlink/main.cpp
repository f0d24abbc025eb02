// The helper that connects one of the user's WSL distributions to the engine.
#include "common/pkg/grpcengine/grpcengine.h"
#include "osmason/pkg/guestlink/cmd.h"

int main(int argc, char** argv) {
  norvak::grpcengine::Install();  // before its telemetry's first channel
  return norvak::osmason::guestlink::Main({argv + 1, argv + argc});
}
