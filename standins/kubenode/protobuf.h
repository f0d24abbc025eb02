// The API's binary encoding of the objects kubectl's typed commands create: the envelope (a
// magic prefix and a message of the type's name and the object's bytes) and the fields of a
// Deployment and a Service that the stand-in keeps, read into the JSON the workloads take.
// Fields outside that set are skipped by their wire type.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::standins::kubenode {

inline constexpr std::string_view kProtobufType = "application/vnd.kubernetes.protobuf";

base::Result<std::string> ProtobufToJSON(std::string_view body);

}  // namespace norvak::standins::kubenode
