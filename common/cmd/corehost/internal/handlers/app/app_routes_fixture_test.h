// What the app routes' tests share: a settings manager that writes changes straight to the
// settings store, and a backend server that serves the routes over a host pipe and over TCP, as to
// a caller in the VM. Its members are compiled once, in app_routes_fixture_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/app/app.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::corehost::handlers::app::testing {

using corehost::app::ChangeRequest;

// The settings manager's part the routes call: changes go to the settings store as flat
// values, so the change callbacks and the next reads see them.
class fakeManager final : public corehost::app::App {
 public:
  fakeManager(std::shared_ptr<corehost::app::contentLoader> loader, std::shared_ptr<component::Settings<Settings>> view);
  base::Error Cleanup() override { return {}; }
  GroupedSettings ConvertToGroupedSettings(const Settings& s) override;
  GroupedSettings GetGroupedSettings(const base::Context&) override;
  base::Error Initialize() override { return {}; }
  base::Error Reset(const base::Context&) override { return {}; }
  base::Error ResetWithRestart(const base::Context&) override;
  base::Error Uninstall(const base::Context&, const std::string& dataFolder) override;
  base::Partial<corehost::app::ApplySettingsResult> UpdateSettings(const base::Context&,
                                                                          const ChangeRequest& request) override;
  Settings current();

  std::shared_ptr<corehost::app::contentLoader> loader;
  std::shared_ptr<component::Settings<Settings>> view;
  std::vector<ChangeRequest> requests;
  std::atomic<int> resets{0};
  base::Error resetErr;
  std::string uninstalledFolder;
};

class AppRoutes : public ipc::testing::IPCTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // curl over the host pipe, or over a socket whose peers are not on the host (as the VM's are).
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Curl(const std::string& method, const std::string& path, const std::string& body, bool fromVM = false);
  std::unique_ptr<backend::Client> Client();

  std::shared_ptr<corehost::app::contentLoader> loader;
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<fakeManager> manager;
  std::shared_ptr<Handler> handler;
  std::vector<base::Error> cancelled;
  base::CancelFunc backendCancel;
  ipc::Server* server = nullptr;
  std::string vmAddress;
};

}  // namespace norvak::corehost::handlers::app::testing
