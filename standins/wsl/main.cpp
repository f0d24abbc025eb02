// wsl: the stand-in of the WSL command (see standins/wsl/wsl.h).
#include <string>
#include <vector>

#include "standins/wsl/wsl.h"

int main(int argc, char** argv) { return norvak::wsl::Main(std::vector<std::string>(argv + 1, argv + argc)); }
