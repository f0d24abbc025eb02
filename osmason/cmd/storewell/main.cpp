// The legacy data distribution's program, installed at its root as "/storewell".
#include <string>
#include <vector>

#include "osmason/pkg/storewell/storewell.h"

int main(int argc, char** argv) {
  return norvak::osmason::storewell::Main(std::vector<std::string>(argv + 1, argv + argc));
}
