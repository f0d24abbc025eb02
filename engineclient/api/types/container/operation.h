// Records of the container operations that carry a stream or a condition.
#pragma once

#include <string>

#include "common/pkg/httpclient/httpclient.h"

namespace norvak::engineclient::api::types::container {

// The state a wait waits for, passed to the engine unchanged ("not-running", "next-exit", "removed").
using WaitCondition = std::string;

// A statistics answer: the stream (the caller closes it) and the engine's OS type.
struct StatsResponseReader {
  httpclient::Body Body;
  std::string OSType;
};

}  // namespace norvak::engineclient::api::types::container
