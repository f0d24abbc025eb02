// The VM's first process; under the name "lifecycle-server" the engine lifecycle server.
#include "osmason/pkg/init/startup.h"

int main(int argc, char** argv) { return norvak::osmason::init::Main(argc, argv); }
