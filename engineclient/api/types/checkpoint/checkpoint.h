// Records of the container checkpoint operations.
#pragma once

#include <string>

#include "base/describe.h"

namespace norvak::engineclient::api::types::checkpoint {

struct CreateOptions {
  std::string CheckpointID;
  std::string CheckpointDir;
  bool Exit = false;
};
BOOST_DESCRIBE_STRUCT(CreateOptions, (), (CheckpointID, CheckpointDir, Exit))

struct DeleteOptions {
  std::string CheckpointID;
  std::string CheckpointDir;
};

struct ListOptions {
  std::string CheckpointDir;
};

// One checkpoint of a container.
struct Summary {
  std::string Name;
  friend bool operator==(const Summary&, const Summary&) = default;
};
BOOST_DESCRIBE_STRUCT(Summary, (), (Name))

}  // namespace norvak::engineclient::api::types::checkpoint
