/*
 * Hands out one logger and one error helper, each built on its first call and then shared.
 */
#include "common/cmd/corehost/internal/app/log.h"

namespace norvak::corehost::app {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("appmanager");
  return log;
}

const errordef::Helper& Errs() {
  static const errordef::Helper helper = errordef::NewHelper("appmanager", {});
  return helper;
}

}  // namespace norvak::corehost::app
