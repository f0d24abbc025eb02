/*
 * Runs netferry on the arguments after the program name; its result becomes the exit status.
 */
#include <string>
#include <vector>

#include "osmason/pkg/netferry/netferry.h"

int main(int argc, char** argv) {
  return norvak::osmason::netferry::Main(std::vector<std::string>(argv + 1, argv + argc));
}
