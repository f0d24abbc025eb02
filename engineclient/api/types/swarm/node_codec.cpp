// The JSON codec of the node record, compiled here once.
#include "engineclient/api/types/swarm/node.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::Node);
