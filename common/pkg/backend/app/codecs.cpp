// The settings records' JSON codecs, compiled here once for every file that reads or writes them.
#include "base/json_any.h"
#include "common/pkg/backend/app/grouped.h"
#include "common/pkg/backend/app/settings.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::app::Settings);
NORVAK_JSON_INSTANTIATE(norvak::backend::app::GroupedSettings);
