// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/diagnostics/diagnostics.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::diagnostics::Bundle);
NORVAK_JSON_INSTANTIATE(norvak::backend::diagnostics::Status);
