// The WSL 2 machine's block list: creating an AF_VSOCK socket fails with ENOSYS in init's
// services process and everything it starts afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace norvak::osmason::init::seccomp {

// An argument condition: argument `arg` equals `value`.
struct Cond {
  unsigned arg;
  uint64_t value;
};
// System call name -> conditions (none: every call is blocked).
using Blocklist = std::map<std::string, std::vector<Cond>>;

// socket(AF_VSOCK, ...).
Blocklist DefaultBlocklist();

// Loads the filter for every thread of this process; on a machine that is not x86-64 it
// does nothing.
base::Error ApplyBlocklist(const Blocklist& list = DefaultBlocklist());

}  // namespace norvak::osmason::init::seccomp
