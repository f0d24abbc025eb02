// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/clicompletion/clicompletion.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::clicompletion::Status);
