// medicor: gathers a diagnostics bundle of the whole system, uploads it, dumps the backend's
// task stacks.
#include "medicor/command.h"

int main(int argc, char** argv) { return norvak::medicor::Main(std::vector<std::string>(argv, argv + argc)); }
