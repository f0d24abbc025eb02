/*
 * Finds an object's member by exact key, then by a linear case-insensitive walk; the result points
 * into the object, not to a copy.
 */
#include "base/json_member.h"

#include <string>

#include "base/strings.h"

namespace norvak::base::json {

const Any* Member(const Any& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

}  // namespace norvak::base::json
