/*
 * Passes events and identify calls on to the transports whose feature flag is on, keeping its own
 * copy of the flags under mu_. The flags are read once at construction and then follow the
 * manager's change callback. A change to a transport's flag replays the write cache through
 * SendEvent, so the replay obeys the new flags. Closing ignores the flags and reaches every
 * transport.
 */
#include "common/cmd/corehost/internal/analytics/tracking/selector.h"

#include "common/cmd/corehost/internal/analytics/tracking/internal/pelvor/pelvor.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/segment/segment.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::analytics::tracking {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("tracker");
  return l;
}

}  // namespace

trackingClientProxy::trackingClientProxy(std::shared_ptr<writecache::Cache> wc, features::Manager& manager,
                                         std::map<std::string, std::shared_ptr<trackingClient>> wrapped)
    : wc_(std::move(wc)), wrappedClients_(std::move(wrapped)) {
  for (const auto& [flag, client] : wrappedClients_) enabledClients_[flag] = manager.IsEnabled(base::Context(), flag);
  // Registered for the life of the process: the callback outlives a closed selector harmlessly.
  std::weak_ptr<bool> alive = alive_;
  manager.OnFeatureChange([this, alive](const auto& changed) {
    if (alive.lock()) OnChange(changed);
  });
}

trackingClientProxy::~trackingClientProxy() {
  // Reset before closing, so that a change reported later does not replay events into closed
  // transports. Close runs here even after an explicit Close, so a transport must accept being
  // closed twice.
  alive_.reset();
  Close().IgnoreError();
}

void trackingClientProxy::OnChange(const std::map<features::FeatureName, features::FeatureFlagValue>& changed) {
  bool any = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, value] : changed) {
      auto it = enabledClients_.find(name);
      // Flags of other features and values that did not change are passed over, so they cause no
      // replay.
      if (it == enabledClients_.end() || it->second == value.Enabled) continue;
      it->second = value.Enabled;
      any = true;
    }
  }
  if (!any) return;
  // Runs without mu_, which SendEvent takes itself. The replay goes to all transports now on, so
  // one that was on before gets the cached events again under the same EventUuid. A failure is
  // logged and the rest still go out.
  for (const auto& e : wc_->StoredEntries()) {
    if (auto err = SendEvent(e.EventId, e.EventUuid, e.Properties, e.Context)) {
      log().Warnf("failed to send cached event %s %s: %v", e.EventId, e.EventUuid, err);
    }
  }
}

base::Error trackingClientProxy::SendEvent(const std::string& name, const std::string& id,
                                           const Properties& properties, const Properties& context) {
  std::vector<base::Error> errs;
  for (const auto& [flag, client] : wrappedClients_) {
    bool on;
    {
      std::lock_guard lock(mu_);
      // The constructor filled in each wrapped flag, so this lookup adds no entry. The lock covers
      // only the read and is not held while a transport sends.
      on = enabledClients_[flag];
    }
    if (on) {
      errs.push_back(client->SendEvent(name, id, properties, context));
    } else {
      log().Debugf("feature %s is disabled", flag);
    }
  }
  // A transport that is off adds no error, so an event with every flag off is accepted.
  return base::Join(std::move(errs));
}

// Unlike events, identify calls are not replayed when a flag changes: a transport switched on
// later does not get earlier ones.
base::Error trackingClientProxy::Identify(const std::string& id, const Properties& traits) {
  std::vector<base::Error> errs;
  for (const auto& [flag, client] : wrappedClients_) {
    bool on;
    {
      std::lock_guard lock(mu_);
      on = enabledClients_[flag];
    }
    if (on) errs.push_back(client->Identify(id, traits));
  }
  return base::Join(std::move(errs));
}

base::Error trackingClientProxy::Close() {
  std::vector<base::Error> errs;
  // Transports that are off are closed too: they may have been on earlier, and Pelvor is started
  // whatever its flag says.
  for (const auto& [flag, client] : wrappedClients_) errs.push_back(client->Close());
  return base::Join(std::move(errs));
}

base::Result<std::shared_ptr<trackingClient>> NewTransports(const base::Context& ctx, const std::string& endpoint,
                                                            std::shared_ptr<writecache::Cache> wc,
                                                            features::Manager& manager) {
  auto segment = internal::segment::NewSegment(endpoint, wc);
  if (!segment.ok()) return segment.error();
  auto pelvor = std::make_shared<internal::pelvor::Client>(endpoint, wc);
  pelvor->Start(ctx);  // sends from the event loop until ctx ends or the selector closes it
  // The keys are the feature flag names that the selector looks up in the manager. wc is moved
  // only below, after both transports were given it.
  std::map<std::string, std::shared_ptr<trackingClient>> wrapped = {
      {"DesktopSegmentTracking", std::shared_ptr<trackingClient>(std::move(*segment))},
      {"DesktopPelvorTracking", pelvor},
  };
  return std::shared_ptr<trackingClient>(
      std::make_shared<trackingClientProxy>(std::move(wc), manager, std::move(wrapped)));
}

}  // namespace norvak::corehost::analytics::tracking
