/*
 * Turns a change's numeric kind into its one-letter code, with an empty text for other values.
 */
#include "engineclient/api/types/container/container.h"

namespace norvak::engineclient::api::types::container {

std::string ChangeType::String() const {
  switch (value) {
    case 0:
      return "C";
    case 1:
      return "A";
    case 2:
      return "D";
    default:
      return "";
  }
}

}  // namespace norvak::engineclient::api::types::container
