#include "common/cmd/corehost/internal/handlers/access.h"

#include <gtest/gtest.h>

#include "common/pkg/paths/paths.h"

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

}  // namespace
}  // namespace norvak::corehost::handlers
