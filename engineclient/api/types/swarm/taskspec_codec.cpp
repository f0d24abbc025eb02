// The JSON codec of the task spec, which both a service's spec and a task hold, compiled here
// once.
#include "engineclient/api/types/swarm/task.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::TaskSpec);
