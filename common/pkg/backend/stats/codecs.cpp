// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/stats/stats.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::stats::Disk);
NORVAK_JSON_INSTANTIATE(norvak::backend::stats::RamCpu);
NORVAK_JSON_INSTANTIATE(norvak::backend::stats::StatsSnapshot);
