// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/update/update.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::update::ModuleDetails);
NORVAK_JSON_INSTANTIATE(norvak::backend::update::State);
NORVAK_JSON_INSTANTIATE(norvak::backend::update::Options);
NORVAK_JSON_INSTANTIATE(norvak::backend::update::Highlights);
