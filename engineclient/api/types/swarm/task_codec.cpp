// The JSON codec of the task record, compiled here once.
#include "engineclient/api/types/swarm/task.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::Task);
