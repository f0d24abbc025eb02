// Looking up an object's member as Go's decoder matches record fields, for code that reads a
// decoded `any` by hand.
#pragma once

#include <string_view>

#include "base/json_any.h"

namespace norvak::base::json {

// The member of object that Go's decoder would take for a record field of this name: the one
// with exactly that name, else one whose name differs only in letter case (the first in the
// object's key order). Null when object is not an object or has no such member.
const Any* Member(const Any& object, std::string_view name);

}  // namespace norvak::base::json
