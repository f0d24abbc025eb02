// The JSON form of the source-policy enumerations: the enumerator's name as a JSON string.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "buildengine/sourcepolicy/pb/policy.pb.h"

namespace norvak::buildengine::sourcepolicy::pb {

using tavro::craftmill::v1::sourcepolicy::AttrMatch;
using tavro::craftmill::v1::sourcepolicy::MatchType;
using tavro::craftmill::v1::sourcepolicy::PolicyAction;

// The name in double quotes, or the number in decimal in double quotes when it has no name.
std::string MarshalJSON(PolicyAction v);
std::string MarshalJSON(AttrMatch v);
std::string MarshalJSON(MatchType v);

// Reads one whole JSON value (a name, a number or null) into v; only numbers the enumeration
// names are taken. On an error v keeps what it held.
base::Error UnmarshalJSON(PolicyAction& v, std::string_view data);
base::Error UnmarshalJSON(AttrMatch& v, std::string_view data);
base::Error UnmarshalJSON(MatchType& v, std::string_view data);

}  // namespace norvak::buildengine::sourcepolicy::pb
