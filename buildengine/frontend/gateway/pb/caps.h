// The capabilities of the gateway protocol that this side knows, by identifier and readable name;
// a client checks the ones an engine announces against them before it uses a feature.
#pragma once

#include "buildengine/util/apicaps/apicaps.h"

namespace norvak::buildengine::frontend::gateway::pb {

// Filled once, on first use, and only read afterwards.
const util::apicaps::CapList& Caps();

}  // namespace norvak::buildengine::frontend::gateway::pb
