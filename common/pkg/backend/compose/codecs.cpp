// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/compose/compose.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::compose::Project);
NORVAK_JSON_INSTANTIATE(norvak::backend::compose::Result);
