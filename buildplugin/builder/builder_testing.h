// Test support: a driver whose nodes answer as their endpoints say, without an engine.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "buildplugin/driver/driver.h"
#include "buildplugin/util/progress/progress.h"

namespace norvak::buildplugin::builder::buildertest {

// A driver whose node's state follows its endpoint: "tcp://slow:1" answers late, "tcp://stopped:1"
// is stopped and boots, "tcp://broken:1" is stopped and fails to boot, "tcp://failing:1" cannot
// be asked, "tcp://hang:1" answers only when its context ends, and "tcp://pods:1" runs as the
// two nodes "pod-a" and "pod-b" that it reports.
struct fakeDriver : driver::Driver {
  driver::InitConfig cfg;
  bool booted = false;
  base::Error Bootstrap(const base::Context&, const driver::Logger& l) override {
    return util::progress::Wrap("[internal] booting craftmill", l, [&](util::progress::SubLogger&) -> base::Error {
      if (cfg.EndpointAddr == "tcp://broken:1") return base::Error::New("cannot start " + cfg.Name);
      booted = true;
      return {};
    });
  }
  base::Result<driver::BuildClient> Client(const base::Context&,
                                           const std::vector<buildengine::client::ClientOptPtr>&) override {
    return driver::BuildClient();
  }
  const driver::InitConfig& Config() const override { return cfg; }
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context&) override { return driver::ErrNotRunning; }
  std::shared_ptr<driver::Factory> Factory() const override { return nullptr; }
  std::map<driver::Feature, bool> Features(const base::Context&) override { return {}; }
  base::Result<std::string> HostGatewayIP(const base::Context&) override { return std::string(); }
  base::Result<driver::Info> Info(const base::Context& ctx) override {
    if (cfg.EndpointAddr == "tcp://failing:1") return base::Error::New("engine unreachable");
    if (cfg.EndpointAddr == "tcp://hang:1") {
      ctx.Wait();
      return ctx.Err();
    }
    if (cfg.EndpointAddr == "tcp://slow:1") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (cfg.EndpointAddr == "tcp://pods:1") {
      driver::Info info{.Status = driver::Status::Running};
      for (const char* pod : {"pod-a", "pod-b"}) info.DynamicNodes.push_back(store::Node{.Name = pod});
      return info;
    }
    const bool stopped = !booted && (cfg.EndpointAddr == "tcp://stopped:1" || cfg.EndpointAddr == "tcp://broken:1");
    return driver::Info{.Status = stopped ? driver::Status::Stopped : driver::Status::Running};
  }
  bool IsTavroDriver() const override { return false; }
  base::Error Rm(const base::Context&, bool, bool, bool) override { return {}; }
  base::Error Stop(const base::Context&, bool) override { return {}; }
  base::Result<std::string> Version(const base::Context&) override { return std::string("v1"); }
};

// Registered as "fake", and under the names of drivers whose engines the tests do not start.
struct fakeFactory : driver::Factory {
  std::string name = "fake";
  fakeFactory() = default;
  explicit fakeFactory(std::string n) : name(std::move(n)) {}
  bool AllowsInstances() const override { return true; }
  std::string Name() const override { return name; }
  base::Result<std::unique_ptr<driver::Driver>> New(const base::Context&, const driver::InitConfig& cfg) override {
    auto d = std::make_unique<fakeDriver>();
    d->cfg = cfg;
    return std::unique_ptr<driver::Driver>(std::move(d));
  }
  int Priority(const base::Context&, const std::string&, const driver::APIClient&, const driver::Headers&) override {
    return 50;
  }
  std::string Usage() const override { return ""; }
};

}  // namespace norvak::buildplugin::builder::buildertest
