// The PAC evaluator as a program of its own, for the tests of the package.
#include "common/cmd/corehost/internal/systemproxy/pac/pac.h"

int main() { return norvak::corehost::systemproxy::pac::RunEvaluator(); }
