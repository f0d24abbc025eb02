// For tests of the tracker's users: a tracker over a transport that records what it is handed,
// with a fixed version, a write cache and a consent of the test's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "platform/env_testing.h"

namespace norvak::corehost::analytics::tracking::testing {

// One recorded call; for an Identify call the properties hold the traits and the context stays
// empty.
struct sent {
  std::string name, id;
  Properties properties, context;
};

// Keeps events and identify calls in separate vectors, both guarded by mu. Calls may come from
// another thread, so a test that reads events or identified directly must hold mu; Await and Sent
// take it themselves and return copies.
class recordingClient : public trackingClient {
 public:
  base::Error SendEvent(const std::string& name, const std::string& id, const Properties& p,
                        const Properties& c) override {
    std::lock_guard lock(mu);
    events.push_back({name, id, p, c});
    cv.notify_all();
    return {};
  }
  base::Error Identify(const std::string& id, const Properties& traits) override {
    std::lock_guard lock(mu);
    identified.push_back({"identify", id, traits, {}});
    cv.notify_all();
    return {};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  // Everything sent once at least n events have arrived, or after 30 s whatever has.
  std::vector<sent> Await(size_t n) {
    std::unique_lock lock(mu);
    // The predicate counts events alone: an Identify wakes the wait but does not end it. With n =
    // 0 it returns at once.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
    return events;
  }
  std::vector<sent> Sent() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sent> events, identified;
  // Atomic because Close sets it without taking mu, so a test can poll it without the lock.
  std::atomic<bool> closed{false};
};

class fixedVersions : public version::Loader {
 public:
  explicit fixedVersions(std::string v) : v_(std::move(v)) {}
  // Builds a fresh object on each call, so a caller that changes its result does not affect the
  // next Load.
  base::Result<std::shared_ptr<version::model::Versions>> Load() override {
    auto out = std::make_shared<version::model::Versions>();
    out->AppVersion = v_;
    out->BuildNumber = "123";
    out->Channel = "stable";
    return out;
  }

 private:
  std::string v_;
};

// A tracker recording into `client`; the consent is `gate` unless changed.
class RecordingTracker {
 public:
  explicit RecordingTracker(optout::settings gate = {.AnalyticsEnabled = true}, BackendOptions options = {})
      : gate_(gate) {
    TrackerDeps deps;
    deps.session_id = "run-1";
    deps.versions = &versions_;
    // The first callback reads gate_ when it is called, so a test changes the consent by assigning
    // gate_. That assignment notifies nobody; the change callback is kept in gate_cb_ for the test
    // to call. Both lambdas capture this, so the object must stay where it was built.
    deps.gate = optout::NewOptOutTierValidation({[this] { return gate_; }, [this](auto cb) { gate_cb_ = cb; }});
    deps.features = &manager_;
    deps.options = options;
    deps.settings_file = dir_.Join("settings-store.json");
    deps.cache = cache_;
    deps.transports = [this](const base::Context&, const std::string&, std::shared_ptr<writecache::Cache>,
                             features::Manager&) -> base::Result<std::shared_ptr<trackingClient>> {
      // Hands out the client the test holds as client_, whatever the arguments, so what the
      // tracker sends can be read there.
      return std::shared_ptr<trackingClient>(client_);
    };
    tracker_ = std::make_shared<Tracker>(std::move(deps));
  }

  // Declared first because cache_ and manager_ build their paths from it, and members are
  // initialised in declaration order.
  platform::testing::TempDir dir_;
  std::shared_ptr<writecache::cache> cache_ = std::make_shared<writecache::cache>(dir_.Join("wc.dat"), "run-1");
  fixedVersions versions_{"1.22.3"};
  features::Manager manager_{dir_.Join("features-overrides.json"), [] { return false; }};
  optout::settings gate_;
  std::function<void(const optout::settings&, const optout::settings&)> gate_cb_;
  std::shared_ptr<recordingClient> client_ = std::make_shared<recordingClient>();
  // Declared last so that this reference is dropped before versions_ and manager_, to which the
  // tracker was given plain pointers. A copy of it must not outlive this object.
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace norvak::corehost::analytics::tracking::testing
