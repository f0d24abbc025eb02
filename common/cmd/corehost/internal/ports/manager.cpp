/*
 * Picks an implementation for each forward and keeps the set of volatile ones. Expose and
 * ExposeVolatile ask routesDirectly, which weighs the forward's addresses, port and protocol, the
 * current settings and the network's routes. Unexpose, ListExposed and DumpState don't repeat that
 * choice, since the settings may have changed in between, and turn to both implementations. The
 * virtual network's side may be null; everything then goes to the default one.
 */
#include "common/cmd/corehost/internal/ports/manager.h"

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::ports {

namespace {

const logger::ComponentLogger& Log() {
  // Built at first use and never destroyed, so code that runs during process exit can still log.
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("ports/manager"));
  return *log;
}

// Loopback by address text; absent or unparsable text is not loopback.
bool isLoopback(const std::string& text) {
  auto ip = usernet::IPAddr::Parse(text);
  if (!ip) return false;
  if (!ip->v6) return ip->b[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->b == one;
}

bool isUnspecified(const std::string& text) {
  auto ip = usernet::IPAddr::Parse(text);
  if (!ip) return false;
  for (size_t i = 0; i < (ip->v6 ? 16u : 4u); ++i) {
    if (ip->b[i] != 0) return false;
  }
  return true;
}

// Fits the virtual network to the interface Manager expects. Volatile forwards get no bookkeeping
// here, because Manager keeps that set itself and uses plain Expose and Unexpose for them.
class networkRouting : public directRoutingForwarder {
 public:
  explicit networkRouting(std::shared_ptr<usernet::Network> n) : n_(std::move(n)) {}
  base::Error DumpState(const base::Context&, logger::Writer& w) override {
    for (const auto& f : n_->ListExposed()) {
      if (auto [_, err] = w.Write(f.String() + "\n"); err) return err;
    }
    return {};
  }
  base::Error Expose(const base::Context& ctx, const Record& f) override { return n_->Expose(ctx, f); }
  base::Error ExposeVolatile(const base::Context& ctx, const Record& f) override { return n_->Expose(ctx, f); }
  base::Error FlushVolatile(const base::Context&) override { return {}; }
  base::Result<std::vector<Record>> ListExposed(const base::Context&) override { return n_->ListExposed(); }
  base::Error Unexpose(const base::Context& ctx, const Record& f) override { return n_->Unexpose(ctx, f); }
  bool HasRouteTo(const std::string& ip) override {
    auto a = usernet::IPAddr::Parse(ip);
    return a && n_->HasRouteTo(*a);
  }

 private:
  std::shared_ptr<usernet::Network> n_;
};

}  // namespace

std::shared_ptr<directRoutingForwarder> NetworkRouting(std::shared_ptr<usernet::Network> network) {
  return std::make_shared<networkRouting>(std::move(network));
}

bool Manager::routesDirectly(const Record& f) {
  if (!portForwardViaUsernet) return false;
  if (isLoopback(f.OutIp) || isLoopback(f.InIp)) return false;
  if (f.OutPort >= 1 && f.OutPort <= 1023 && !isUnspecified(f.OutIp)) return false;
  if (f.Proto == "unix") return false;
  // Read anew for each forward, so a changed setting affects the next publication and does not
  // move existing ones.
  auto s = settings_->Get();
  if (s.WslEngineEnabled || s.NetworkType != "usernet") return false;
  return portForwardViaUsernet->HasRouteTo(f.InIp);
}

tunnelry::Implementation& Manager::getImplementationForPort(const Record& f) {
  if (routesDirectly(f)) return *portForwardViaUsernet;
  return *portForwardViaTunnelry;
}

base::Error Manager::Expose(const base::Context&, const Record& f) {
  // The background context keeps a cancelled caller from cutting the publication short.
  return getImplementationForPort(f).Expose(base::Context::Background(), f);
}

base::Error Manager::ExposeVolatile(const base::Context&, const Record& f) {
  std::lock_guard lk(volatile_m_);
  // Remembered only after success. The lock spans both steps, so a flush can't slip in between
  // publishing and recording.
  if (auto err = getImplementationForPort(f).Expose(base::Context::Background(), f)) return err;
  volatile_[f.String()] = f;
  return {};
}

base::Error Manager::FlushVolatile(const base::Context& ctx) {
  std::lock_guard lk(volatile_m_);
  std::vector<base::Error> errs;
  for (const auto& [key, f] : volatile_) {
    Log().Infof("flushing port %s with key %s and proto %s", f.String(), key, f.Proto);
    // Runs with volatile_m_ held, so Unexpose must not lock it. A failure is collected and the
    // remaining forwards are still withdrawn.
    if (auto err = Unexpose(ctx, f)) {
      Log().Warnf("flushing port: %v", err);
      errs.push_back(err);
    }
  }
  // Failed entries go as well, so the next flush does not retry them.
  volatile_.clear();
  return base::Join(std::move(errs));
}

base::Error Manager::Unexpose(const base::Context&, const Record& f) {
  std::vector<base::Error> errs;
  errs.push_back(portForwardViaTunnelry->Unexpose(base::Context::Background(), f));
  if (portForwardViaUsernet) errs.push_back(portForwardViaUsernet->Unexpose(base::Context::Background(), f));
  return base::Join(std::move(errs));
}

base::Result<std::vector<Record>> Manager::ListExposed(const base::Context& ctx) {
  auto out = portForwardViaTunnelry->ListExposed(ctx);
  // One failing implementation fails the whole listing; a partial list is not returned.
  if (!out.ok()) return out.error();
  if (!portForwardViaUsernet) return out;
  auto direct = portForwardViaUsernet->ListExposed(ctx);
  if (!direct.ok()) return direct.error();
  out->insert(out->end(), direct->begin(), direct->end());
  return out;
}

base::Error Manager::DumpState(const base::Context& ctx, logger::Writer& w) {
  if (auto err = portForwardViaTunnelry->DumpState(ctx, w)) return err;
  if (portForwardViaUsernet) return portForwardViaUsernet->DumpState(ctx, w);
  return {};
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<component::Settings<settings>> view,
                                    std::shared_ptr<tunnelry::Implementation> tunnelry,
                                    std::shared_ptr<directRoutingForwarder> usernet) {
  return std::make_shared<Manager>(std::move(tunnelry), std::move(usernet), std::move(view));
}

}  // namespace norvak::corehost::ports
