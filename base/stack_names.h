// A stack dump named from the symbol tables alone, apart from stack.h, which most of the tree
// includes through the channel and sync headers.
#pragma once

#include <string>

namespace norvak::base {

// The calling task's dump, as CurrentStackText makes it, with function names from the symbol
// tables alone: no inlined calls, and every file line "?:0". It reads no debugging data and
// keeps none resident (tens of megabytes once read), for stacks that are taken often and
// seldom read, such as one per IPC call.
std::string CurrentStackSymbolText(int skip = 0);

}  // namespace norvak::base
