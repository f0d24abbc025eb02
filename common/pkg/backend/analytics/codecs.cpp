// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/analytics/analytics.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::analytics::Event);
NORVAK_JSON_INSTANTIATE(norvak::backend::analytics::Usage);
NORVAK_JSON_INSTANTIATE(norvak::backend::analytics::NorvakCliUsage);
NORVAK_JSON_INSTANTIATE(norvak::backend::analytics::Mount);
NORVAK_JSON_INSTANTIATE(norvak::backend::analytics::ImageUsage);
