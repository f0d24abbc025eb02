// The helper that connects one of the user's WSL distributions to the engine.
#include "osmason/pkg/guestlink/cmd.h"

int main(int argc, char** argv) { return norvak::osmason::guestlink::Main({argv + 1, argv + argc}); }
