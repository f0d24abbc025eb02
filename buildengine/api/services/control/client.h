// A client of a node's control service over a connection that the caller owns.
#pragma once

#include <memory>

#include "buildengine/api/services/control/control.grpc.pb.h"

namespace norvak::buildengine::api::services::control {

using ControlClient = tavro::craftmill::v1::Control::StubInterface;

// Holds nothing but the connection, so callers make one wherever they need it.
inline std::unique_ptr<ControlClient> NewControlClient(const std::shared_ptr<grpc::ChannelInterface>& cc) {
  return tavro::craftmill::v1::Control::NewStub(cc);
}

}  // namespace norvak::buildengine::api::services::control
