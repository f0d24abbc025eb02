// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/install/install.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::install::Settings);
NORVAK_JSON_INSTANTIATE(norvak::backend::install::Binary);
NORVAK_JSON_INSTANTIATE(norvak::backend::install::State);
