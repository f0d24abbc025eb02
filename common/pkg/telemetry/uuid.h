// Random (version 4) UUIDs in their text form, for event and report identifiers.
#pragma once

#include <string>

namespace norvak::telemetry {

std::string NewUUID();

}  // namespace norvak::telemetry
