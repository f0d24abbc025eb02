/*
 * Hands out one logger, built from the process logger on the first call.
 */
#include "osmason/pkg/guestlink/log.h"

#include "base/no_destructor.h"

namespace norvak::osmason::guestlink {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::ProcessLogger());
  return *log;
}

}  // namespace norvak::osmason::guestlink
