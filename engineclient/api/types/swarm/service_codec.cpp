// The JSON codecs of the service record and of the spec that creates and updates a service,
// compiled here once.
#include "engineclient/api/types/swarm/service.h"

NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::ServiceSpec);
NORVAK_JSON_INSTANTIATE(norvak::engineclient::api::types::swarm::Service);
