// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/registryaccess/registryaccess.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::registryaccess::Value);
NORVAK_JSON_INSTANTIATE(norvak::backend::registryaccess::Access);
NORVAK_JSON_INSTANTIATE(norvak::backend::registryaccess::Times);
NORVAK_JSON_INSTANTIATE(norvak::backend::registryaccess::Policy);
