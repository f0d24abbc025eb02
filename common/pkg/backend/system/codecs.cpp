// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/system/system.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::system::Editor);
NORVAK_JSON_INSTANTIATE(norvak::backend::system::HostInfo);
