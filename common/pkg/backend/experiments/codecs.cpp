// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/experiments/experiments.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::experiments::Experiment);
NORVAK_JSON_INSTANTIATE(norvak::backend::experiments::Event);
