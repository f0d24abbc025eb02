// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/state/state.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::state::BackendState);
