// The JSON codec of a task's container spec, the largest part of every task and service record,
// compiled here once.
#include "engineclient/api/types/swarm/task.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::ContainerSpec);
