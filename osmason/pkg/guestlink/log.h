// guestlink's logger: the process logger, whose lines carry the program's name.
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::osmason::guestlink {

const logger::ComponentLogger& Log();

}  // namespace norvak::osmason::guestlink
