// For the transports' tests: folders of the test's own (the user identifier lives there) and a
// write cache that the stand-in services' answers confirm events in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::analytics::tracking::internal::testing {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.env().Set("HOME", folders_.root() + "/home");
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    cache_ = std::make_shared<writecache::cache>(folders_.root() + "/wc.dat", "run-1");
  }
  void TearDown() override { paths::testing::Reset(); }

  std::vector<std::string> CachedIDs() {
    std::vector<std::string> ids;
    for (const auto& e : cache_->StoredEntries()) ids.push_back(e.EventUuid);
    return ids;
  }

  platform::testing::ScopedFolders folders_;
  std::shared_ptr<writecache::cache> cache_;
};

}  // namespace norvak::corehost::analytics::tracking::internal::testing
