// The build-graph capabilities that the client side knows.
#pragma once

#include "buildengine/util/apicaps/apicaps.h"

namespace norvak::buildengine::solver::pb {

// Filled once, on first use, and only read afterwards.
const util::apicaps::CapList& Caps();

}  // namespace norvak::buildengine::solver::pb
