// The process-wide table between message types and the type URLs under which they travel as
// typed details of an error status.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace norvak::buildengine::util::typeurl {

// Records type under url, once; registering it again under the same URL does nothing, under
// another URL (or a URL taken by another type) is an error.
base::Error Register(const google::protobuf::Descriptor* type, std::string_view url);
// The URL of type, or "" when it has none.
std::string URLOf(const google::protobuf::Descriptor* type);
// The type registered under url, or null.
const google::protobuf::Descriptor* TypeOf(std::string_view url);

}  // namespace norvak::buildengine::util::typeurl
