// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/engine/engine.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::engine::RestartInfo);
NORVAK_JSON_INSTANTIATE(norvak::backend::engine::Switch);
NORVAK_JSON_INSTANTIATE(norvak::backend::engine::Cleanup);
