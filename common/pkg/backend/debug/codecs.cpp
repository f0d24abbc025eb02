// The records' JSON codecs, compiled here once for every file that reads or writes them.
#include "common/pkg/backend/debug/debug.h"

NORVAK_JSON_INSTANTIATE(norvak::backend::debug::OpenTcpConnection);
NORVAK_JSON_INSTANTIATE(norvak::backend::debug::PortForward);
