// The cluster state of a node as the engine reports it.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::engineclient::api::types::swarm {

struct Status {
  std::string NodeState;
  bool ControlAvailable = false;
  friend bool operator==(const Status&, const Status&) = default;
};
BOOST_DESCRIBE_STRUCT(Status, (), (NodeState, ControlAvailable))

}  // namespace norvak::engineclient::api::types::swarm
