/*
 * Renders both kinds of device limit as path, colon and decimal number, without escaping colons
 * inside the path.
 */
#include "engineclient/api/types/blkiodev/blkiodev.h"

#include "base/format.h"

namespace norvak::engineclient::api::types::blkiodev {

std::string WeightDevice::String() const { return base::Sprintf("%s:%d", Path, Weight); }
std::string ThrottleDevice::String() const { return base::Sprintf("%s:%d", Path, Rate); }

}  // namespace norvak::engineclient::api::types::blkiodev
