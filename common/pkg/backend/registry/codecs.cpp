// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/registry/registry.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::registry::Session);
NORVAK_JSON_INSTANTIATE(norvak::backend::registry::Auth0Info);
NORVAK_JSON_INSTANTIATE(norvak::backend::registry::Message);
NORVAK_JSON_INSTANTIATE(norvak::backend::registry::NorvakHubInfo);
