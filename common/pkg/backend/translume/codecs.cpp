// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/translume/translume.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::translume::Project);
NORVAK_JSON_INSTANTIATE(norvak::backend::translume::Config);
