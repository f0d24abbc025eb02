// The JSON codecs of the service, task and node records,
// compiled here once for every file that reads or writes them.
#include "engineclient/api/types/swarm/node.h"
#include "engineclient/api/types/swarm/service.h"
#include "engineclient/api/types/swarm/task.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::Service);
NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::Task);
NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::Node);
