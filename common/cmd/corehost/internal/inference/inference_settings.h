// The settings records of local model inference. Each field reads the setting whose key is its name,
// letter case aside; the framework checks this against the schema when a view or updater is made.
#pragma once

#include <cstdint>

#include "base/describe.h"

namespace norvak::corehost::inference {

// Whether the model runner serves, and on which TCP port.
struct inferenceSettings {
  bool EnableInference = false;
  bool EnableInferenceTCP = false;
  int64_t EnableInferenceTCPPort = 0;
};
BOOST_DESCRIBE_STRUCT(inferenceSettings, (), (EnableInference, EnableInferenceTCP, EnableInferenceTCPPort))

}  // namespace norvak::corehost::inference
