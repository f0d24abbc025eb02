#include "common/pkg/extensions/restart/restart.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace norvak::extensions::restart {
namespace {

using extensionmanager::LocalExtensions;

class twoInstalled : public extensionmanager::ExtensionManager {
 public:
  base::Error Install(const base::Context&, const std::string&, extensionmanager::Logger&, const std::string&,
                      const std::string&) override {
    return {};
  }
  base::Result<LocalExtensions> List(const base::Context&, bool) override {
    LocalExtensions l(2);
    l[0].Metadata.Image = "org/plain:1";
    l[1].Metadata.Image = "org/sock:1";
    l[1].Metadata.Vm.Exposes.Socket = "backend.sock";
    return l;
  }
  base::Error Remove(const base::Context&, const std::string&, extensionmanager::Logger&) override { return {}; }
  base::Error Start(const base::Context&, const std::string&, extensionmanager::Logger&) override { return {}; }
  base::Error Update(const base::Context&, const std::string&, extensionmanager::Logger&) override { return {}; }
};

class forwarder : public extensionmanager::SocketForwarder {
 public:
  base::Error Expose(const base::Context&, const backend::ports::PortForward& f) override {
    std::lock_guard lock(mu);
    exposed.push_back(f.InPath + " " + f.OutPath);
    return {};
  }
  base::Error Unexpose(const base::Context&, const backend::ports::PortForward&) override { return {}; }
  base::Error List(const base::Context&) override {
    std::lock_guard lock(mu);
    if (failures-- > 0) return base::Error::New("connection refused");
    return {};
  }
  std::mutex mu;
  int failures = 0;
  std::vector<std::string> exposed;
};

// Waits for the outcome of a re-forwarding started on the loop.
base::Error restartAndWait(const base::Context& ctx, std::shared_ptr<twoInstalled> m, std::shared_ptr<forwarder> f) {
  std::promise<base::Error> outcome;
  base::Periodic timer = RestartExtensions(ctx, m, f, [&outcome](base::Error err) { outcome.set_value(std::move(err)); },
                                           std::chrono::milliseconds(1));
  base::Error err = outcome.get_future().get();
  timer.Reset();
  return err;
}

TEST(RestartExtensions, OnceTheForwardingAnswersEachDeclaredSocketIsExposedOnce) {
  auto m = std::make_shared<twoInstalled>();
  auto f = std::make_shared<forwarder>();
  f->failures = 3;
  ASSERT_FALSE(restartAndWait(base::Context::Background(), m, f));
  EXPECT_EQ(f->exposed, std::vector<std::string>{
                            R"(/run/guest-services/org_sock/backend.sock \\.\pipe\norvakExtensions-org_sock-backend)"});
  EXPECT_LT(f->failures, 0);
}

TEST(RestartExtensions, ACancelledServiceEndsTheWaitWithItsError) {
  auto m = std::make_shared<twoInstalled>();
  auto f = std::make_shared<forwarder>();
  f->failures = 1 << 30;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(restartAndWait(ctx, m, f));
  EXPECT_TRUE(f->exposed.empty());
}

}  // namespace
}  // namespace norvak::extensions::restart
