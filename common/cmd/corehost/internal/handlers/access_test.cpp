#include "common/cmd/corehost/internal/handlers/access.h"

#include <gtest/gtest.h>

#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"

namespace norvak::corehost::handlers {
namespace {

TEST(AllowHost, PeersOnTheHostAreAdmitted) {
  paths::Init(paths::ModeHost);
  struct Case {
    const char* peer;
    bool host;
  } cases[] = {
      {"", true},
      {"@", true},
      {R"(\\.\pipe\norvakBackendApiServer)", true},
      {R"(\\.\pipe\someOtherPipe)", true},
      {"to backend", false},  // a caller in the VM, carried by the socket forwarder
      {"/run/host-services/backend.sock", false},
      {"127.0.0.1:4242", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHostPeer(c.peer), c.host) << c.peer;
  }
}

// Only the bridge of init's own service names its peers so: a VM caller of another service,
// a name that merely looks alike, or one outside the VM's folder is no init.
TEST(IsVMInitPeer, OnlyPeersOfInitsOwnServiceInTheVMFolder) {
  platform::testing::ScopedFolders folders;
  paths::Init(paths::ModeHost);
  auto dir = paths::VMDir();
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string peer;
    bool init;
  } cases[] = {
      {VMPeerAddress(*dir, "backend-init", 0), true},
      {VMPeerAddress(*dir, "backend-init", 12345), true},
      {VMPeerAddress(*dir, "backend", 0), false},
      {VMPeerAddress(*dir, "modules", 0), false},
      {*dir + "/vm-init-peer-.sock", false},
      {*dir + "/vm-init-peer-1x.sock", false},
      {*dir + "/vm-init-peer-1.sock/x", false},
      {*dir + "/sub/vm-init-peer-1.sock", false},
      {"/elsewhere/vm-init-peer-1.sock", false},
      {"", false},
      {"@", false},
      {R"(\\.\pipe\norvakBackendApiServer)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVMInitPeer(c.peer), c.init) << c.peer;
  }
  // Socket addresses are short (107 bytes, folder included): wherever the VM's other callers'
  // peers fit, init's fit too.
  const std::string deep = *dir + "/" + std::string(60, 'd');
  EXPECT_LE(VMPeerAddress(deep, "backend-init", 99).size(), VMPeerAddress(deep, "backend", 99).size());
}

}  // namespace
}  // namespace norvak::corehost::handlers
