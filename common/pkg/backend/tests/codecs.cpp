// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/tests/tests.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::tests::TestInfo);
