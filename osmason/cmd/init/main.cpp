// The VM's first process; under the name "lifecycle-server" the engine lifecycle server.
#include "common/pkg/grpcengine/grpcengine.h"
#include "osmason/pkg/init/startup.h"
#include "platform/fdtable.h"

int main(int argc, char** argv) {
  // While it has one thread: the services take their descriptors all at once as the VM starts.
  norvak::platform::ReserveFileDescriptors(1024);
  // Before the first channel or server: gRPC's own engine would start a thread per processor.
  norvak::grpcengine::Install();
  return norvak::osmason::init::Main(argc, argv);
}
