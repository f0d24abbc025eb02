// The package's component logger.
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::fs {

inline const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("fs"));
  return *log;
}

}  // namespace norvak::osmason::init::fs
