// For tests of any package: reports go to a loopback stand-in of the crash-report service that
// records them, with the folders and the duplicate cache of the test's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::bugsnag::testing {

class LoopbackReports {
 public:
  LoopbackReports() {
    folders_.env().Set("HOME", folders_.root() + "/home");
    paths::testing::Reset();
    // A development build: its keys, no install record needed.
    paths::testing::SetDevelopmentRoot(folders_.root());
    paths::Init(paths::ModeHost);
    SetDuplicateCacheHooksForTesting({.file = [this] { return folders_.root() + "/reports.log"; }});
    auto srv = httpclient::httptest::Server::Start(
        [](const httpclient::httptest::RecordedRequest&) { return httpclient::httptest::Reply{.Status = 202}; });
    EXPECT_TRUE(srv.ok());
    if (srv.ok()) server_ = std::move(*srv);
    StartBugsnag(base::Context(), {.endpoint = server_ ? server_->URL() : std::string()});
  }
  ~LoopbackReports() {
    ResetForTesting();
    SetDuplicateCacheHooksForTesting({});
    paths::testing::SetDevelopmentRoot("");
    paths::testing::Reset();
  }
  LoopbackReports(const LoopbackReports&) = delete;
  LoopbackReports& operator=(const LoopbackReports&) = delete;

  // The events of every report received so far (after the pending ones were sent).
  std::vector<base::json::Any> Events() {
    Flush();
    std::vector<base::json::Any> out;
    for (const auto& r : server_->Requests()) out.push_back(base::json::Any::parse(r.Body)["events"][0]);
    return out;
  }
  httpclient::httptest::Server& server() { return *server_; }
  const std::string& root() const { return folders_.root(); }

 private:
  platform::testing::ScopedFolders folders_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::bugsnag::testing
