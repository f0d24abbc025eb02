// The VM's agent that counts recently changed files in development-environment volumes.
#include "osmason/pkg/workguest/server.h"

int main(int argc, char** argv) { return norvak::osmason::workguest::Main({argv + 1, argv + argc}); }
