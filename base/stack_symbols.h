// Internal to base (included by its .cpp files only): naming code addresses from the symbol
// tables of the loaded modules alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvak::base::detail {

// The name of the function around each address (mangled, as the symbol table has it; "" when
// no symbol covers it), in the order of addrs. Reads the symbol tables from the module files
// as it goes and keeps nothing of them but the names it found: unlike the debugging data,
// which holds tens of megabytes for the life of the process, this costs a few milliseconds
// for a stack of addresses not seen before and no memory after.
std::vector<std::string> SymbolNames(const std::vector<uintptr_t>& addrs);

}  // namespace norvak::base::detail
