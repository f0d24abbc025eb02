// Integration-test builds only: a cloud provider that speaks plain HTTP to a local test server.
#pragma once

#ifndef NORVAK_TEST_BUILD
#error "the plain-HTTP cloud provider exists in test builds only"
#endif

#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"

namespace norvak::corehost::providers {

struct cloudTesting {
  static void SpeakPlainHTTPTo(CloudProvider& p, std::string host) { p.plainHTTPHost_ = std::move(host); }
};

}  // namespace norvak::corehost::providers
