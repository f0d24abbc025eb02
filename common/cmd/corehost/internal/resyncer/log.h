// The logger every part of the resyncer writes to.
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::resyncer {

inline const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("resyncer");
  return l;
}

}  // namespace norvak::corehost::resyncer
