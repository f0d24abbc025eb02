// The symbols the stack printer reads: read on the first lookup, dropped again once lookups
// have stopped for a while.
#pragma once

#include <cstddef>

#include "base/time.h"

namespace norvak::base::detail {

// How long the symbols read for a lookup are kept once lookups stop (default 2 s).
void SetSymbolKeep(Duration keep);
// Bytes the symbols read for lookups hold mapped now.
size_t SymbolBytesMapped();

}  // namespace norvak::base::detail
