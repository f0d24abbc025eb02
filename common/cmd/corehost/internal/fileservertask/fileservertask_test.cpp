#include "common/cmd/corehost/internal/fileservertask/fileservertask.h"

#include <gtest/gtest.h>

#include "base/channel.h"

namespace norvak::corehost::fileservertask {
namespace {

backend::events::Event state(std::string s) {
  backend::events::Event ev;
  ev.Norvak = std::move(s);
  return ev;
}

TEST(FileserverServiceTest, OneRunFromTheFirstStartAndAnotherAfterAFailedSetUp) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> runs{0};
  base::Channel<int> failNow, ended(8);
  FileserverService s(ctx, [&](const base::Context& c) -> base::Error {
    runs++;
    int r = runs.load();
    if (r == 1) {
      (void)failNow.Recv(c);  // set-up fails when the test says so
      (void)ended.Send(r);
      return base::Error::New("dialling the change-event service: refused");
    }
    c.Wait();
    (void)ended.Send(r);
    return {};
  });
  for (const char* other : {"", "running", "stopped", "stopping"}) EXPECT_FALSE(s.HandleEvent(state(other)));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(s.HandleEvent(state("starting")));
  EXPECT_FALSE(s.HandleEvent(state("starting")));  // the first run is still active
  failNow.Close();
  EXPECT_EQ(ended.Recv(), 1);
  // The failed run has cleared its mark once its task is done; a later start tries again.
  while (runs.load() < 2) (void)s.HandleEvent(state("starting"));
  EXPECT_EQ(runs.load(), 2);
  cancel();
  EXPECT_EQ(ended.Recv(), 2);
}

TEST(SplitAddressTest, Forms) {
  struct Case {
    std::string in, proto, addr;
    bool ok;
  };
  std::vector<Case> cases = {{"vsock:4099", "vsock", "4099", true},
                             {"npipe:\\\\.\\pipe\\norvakVolume", "npipe", "\\\\.\\pipe\\norvakVolume", true},
                             {"socketforward:filesystem", "socketforward", "filesystem", true},
                             {"unix:/a:b", "unix", "/a:b", true},
                             {"filesystem", "", "", false}};
  for (const auto& tc : cases) {
    auto r = SplitAddress(tc.in);
    ASSERT_EQ(r.ok(), tc.ok) << tc.in;
    if (!tc.ok) {
      EXPECT_EQ(r.error().Message(), "address format is <protocol>:<address>");
      continue;
    }
    EXPECT_EQ(r->first, tc.proto);
    EXPECT_EQ(r->second, tc.addr);
  }
}

}  // namespace
}  // namespace norvak::corehost::fileservertask
