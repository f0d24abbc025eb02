// The JSON codecs of the image records,
// compiled here once for every file that reads or writes them.
#include "engineclient/api/types/image/image.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::image::InspectResponse);
NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::image::Summary);
