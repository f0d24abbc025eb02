/*
 * Makes random lower-case UUID text; the buffer holds 36 characters and a terminator.
 */
#include "common/pkg/telemetry/uuid.h"

#include <uuid/uuid.h>

namespace norvak::telemetry {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace norvak::telemetry
