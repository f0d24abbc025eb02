// kindling: turns the system's WSL distribution into the engine's VM (see
// osmason/pkg/kindling/kindling.h).
#include "osmason/pkg/kindling/kindling.h"

int main(int argc, char** argv) { return norvak::osmason::kindling::Main(argc, argv); }
