/*
 * Makes container drivers from a builder's configuration. New sets the defaults first and then
 * lays the driver options over them one at a time, so a bad option ends the construction before
 * the engine is contacted. The factory registers itself when the program loads.
 */
#include <mutex>

#include "base/atoi.h"
#include "base/format.h"
#include "base/time.h"
#include "buildplugin/driver/norvakcontainer/containerdriver.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer.h"

namespace norvak::buildplugin::driver::norvakcontainer {
namespace {

class factory final : public driver::Factory {
 public:
  std::string Name() const override { return std::string(kDriverName); }
  std::string Usage() const override { return std::string(kDriverName); }
  // Decided by the presence of a client alone; the engine is not asked.
  int Priority(const base::Context&, const std::string&, const APIClient& api, const Headers&) override {
    return api ? 30 : 70;
  }
  bool AllowsInstances() const override { return true; }
  base::Result<std::unique_ptr<driver::Driver>> New(const base::Context& ctx, const InitConfig& cfg) override;
};

// Writes one option into the driver's fields. Unknown keys are errors, so a misspelt option is
// reported instead of ignored.
base::Error applyOption(containerDriver& d, const std::string& k, const std::string& v) {
  // Parses the option's value and leaves the field untouched if it is no integer.
  auto int64 = [&](int64_t& out) -> base::Error {
    auto n = base::ParseInt<int64_t>(v);
    if (!n.ok()) return n.error();
    out = *n;
    return {};
  };
  if (k == "network") {
    d.netMode = v;
  } else if (k == "image") {
    d.image = v;
  } else if (k == "memory") {
    return d.memory.Set(v);
  } else if (k == "memory-swap") {
    return d.memorySwap.Set(v);
  } else if (k == "cpu-period") {
    return int64(d.cpuPeriod);
  } else if (k == "cpu-quota") {
    return int64(d.cpuQuota);
  } else if (k == "cpu-shares") {
    return int64(d.cpuShares);
  } else if (k == "cpuset-cpus") {
    d.cpusetCpus = v;
  } else if (k == "cpuset-mems") {
    d.cpusetMems = v;
  } else if (k == "cgroup-parent") {
    d.cgroupParent = v;
  } else if (k == "restart-policy") {
    auto p = ParseRestartPolicy(v);
    if (!p.ok()) return p.error();
    d.restartPolicy = *p;
  } else if (k == "default-load") {
    auto b = base::ParseBool(v);
    if (!b.ok()) return b.error();
    d.defaultLoad = *b;
  } else if (k.starts_with("env.")) {
    // Cuts off the four characters of "env.": the key "env.FOO" with the value "bar" becomes
    // "FOO=bar". A bare "env." has no name left and is refused.
    const std::string name = k.substr(4);
    if (name.empty()) return base::Errorf("invalid env option %q, expecting env.FOO=bar", k);
    d.env.push_back(base::Sprintf("%s=%s", name, v));
  } else {
    return base::Errorf("invalid driver option %s for norvak-container driver", k);
  }
  return {};
}

base::Result<std::unique_ptr<driver::Driver>> factory::New(const base::Context&, const InitConfig& cfg) {
  if (!cfg.NorvakAPI) return base::Errorf("%s driver requires norvak API access", kDriverName);
  auto rp = ParseRestartPolicy("unless-stopped");
  if (!rp.ok()) return rp.error();
  // The driver keeps its factory alive through shared_from_this, which requires that the factory
  // is already owned by a shared pointer.
  auto d = std::make_unique<containerDriver>(cfg, shared_from_this());
  d->restartPolicy = *rp;
  GpuOpts all;
  // Asks for all GPUs by default, and no option changes that; whether the machine can provide them
  // is tested when the container is created.
  if (!all.Set("all") && !all.Value().empty()) d->gpus = all.Value();
  for (const auto& [k, v] : cfg.DriverOpts) {
    if (auto err = applyOption(*d, k, v)) return err;
  }
  return std::unique_ptr<driver::Driver>(std::move(d));
}

}  // namespace

void Init() { RegisterOnce<factory>(); }

namespace {
// Runs Init during static initialisation, so no caller has to.
const bool registered = (Init(), true);
}  // namespace

}  // namespace norvak::buildplugin::driver::norvakcontainer
