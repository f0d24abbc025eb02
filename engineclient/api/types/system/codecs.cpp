// The JSON codecs of the engine information record,
// compiled here once for every file that reads or writes them.
#include "engineclient/api/types/system/info.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::system::Info);
