// Every log line of the volume-backup code carries the component "volumescheduler".
#pragma once

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::volumebackup {

inline const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("volumescheduler");
  return l;
}

}  // namespace norvak::corehost::volumebackup
