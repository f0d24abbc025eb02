// When the registry access policy is downloaded again, and the loop that does it: a spread
// around the policy's refresh time after a success, a fixed retry while the network is down,
// a doubling back-off while the organisation's service is down, kept across restarts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/loop.h"
#include "common/cmd/corehost/internal/registryaccess/policy.h"
#include "common/pkg/registryaccesstypes/registryaccesstypes.h"

namespace norvak::corehost::registryaccess {

class StateMachine {
 public:
  virtual ~StateMachine() = default;
  virtual bool IsValid() = 0;
  virtual std::string String() = 0;
  virtual base::Duration UntilRefreshNeeded(base::Time now) = 0;
  virtual void onFailedHubDown(base::Time now) = 0;
  virtual void onFailedInternetDown(base::Time now) = 0;
  virtual void onFailedLoggedOut(base::Time now) = 0;
  virtual void onSuccessfulDownload(base::Time now, const Times& times) = 0;
};

class stateMachine : public StateMachine {
 public:
  stateMachine(Times ts, std::string statePath);
  bool IsValid() override;
  std::string String() override { return String(base::Now()); }
  std::string String(base::Time now);
  base::Duration UntilRefreshNeeded(base::Time now) override;
  void onFailedHubDown(base::Time now) override;
  void onFailedInternetDown(base::Time now) override;
  void onFailedLoggedOut(base::Time now) override;
  void onSuccessfulDownload(base::Time now, const Times& times) override;

  registryaccesstypes::StateMachine state;
  Times ts;
  std::string statePath;
  // The random extra below d; tests pin it.
  std::function<base::Duration(base::Duration d)> spread;

 private:
  void schedule(base::Time now, base::Duration d);
};

std::unique_ptr<StateMachine> NewStateMachine(Times ts, const std::string& statePath);

class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual base::Error Now() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class refresher : public Refresher {
 public:
  refresher(std::unique_ptr<StateMachine> sm, std::shared_ptr<Downloader> d);
  ~refresher() override { Stop(); }
  base::Error Now() override;
  void Start() override;
  void Stop() override;

  // The restriction file checked when no one is signed in, and the probe after a failure.
  std::function<bool()> restrictionEnabled;
  std::function<int()> hubResponding = [] { return isHubResponding(); };

 private:
  base::Error refresh();
  // With m_ held: the timer of the next refresh.
  void armLocked();
  void fire();
  void startLocked();
  void stopLocked();

  std::unique_ptr<StateMachine> stateMachine_;
  std::shared_ptr<Downloader> downloader_;
  std::mutex ops_;  // serialises Start, Stop and Now
  std::mutex m_;
  bool running_ = false;
  // The wait for the next refresh is a timer of the event loop, not a thread that sleeps for
  // hours; the download runs on the loop's pool.
  base::LoopRegistration timer_;
};

}  // namespace norvak::corehost::registryaccess
