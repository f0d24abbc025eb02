// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/idle/idle.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::idle::TimedActivity);
NORVAK_JSON_INSTANTIATE(norvak::backend::idle::ApiCall);
NORVAK_JSON_INSTANTIATE(norvak::backend::idle::Status);
NORVAK_JSON_INSTANTIATE(norvak::backend::idle::Metrics);
