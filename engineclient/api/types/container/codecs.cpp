// The JSON codecs of the container records,
// compiled here once for every file that reads or writes them.
#include "engineclient/api/types/container/container.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::container::InspectResponse);
NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::container::Summary);
