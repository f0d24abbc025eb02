#include "common/cmd/corehost/internal/systemproxy/log.h"

namespace norvak::corehost::systemproxy {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger* log = new logger::ComponentLogger(logger::MakeFileOnly("", "httpproxy"));
  return *log;
}

}  // namespace norvak::corehost::systemproxy
