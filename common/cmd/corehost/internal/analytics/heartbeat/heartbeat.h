// The heartbeat assembler: named collectors each fill their part of an empty heartbeat
// record, in parallel, under the caller's deadline; named preparers are told before and after.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"

namespace norvak::corehost::analytics::heartbeat {

using data::DailyHeartbeat;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void CollectHeartbeatData(const base::Context& ctx, DailyHeartbeat& heartbeat) = 0;
};

class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual void AfterHeartbeat(const base::Context& ctx) = 0;
  virtual void BeforeHeartbeat(const base::Context& ctx) = 0;
};

class Heartbeat {
 public:
  virtual ~Heartbeat() = default;
  // One heartbeat; none when ctx has ended before the collectors start. A collector that has
  // not finished when ctx ends is left out, and can no longer change the returned record.
  virtual std::optional<DailyHeartbeat> Event(const base::Context& ctx) = 0;
  virtual void RegisterCollector(const std::string& name, std::shared_ptr<Collector> collector) = 0;
  virtual void RegisterPreparer(const std::string& name, std::shared_ptr<Preparer> preparer) = 0;
};

class heartbeat : public Heartbeat {
 public:
  std::optional<DailyHeartbeat> Event(const base::Context& ctx) override;
  void RegisterCollector(const std::string& name, std::shared_ptr<Collector> collector) override;
  void RegisterPreparer(const std::string& name, std::shared_ptr<Preparer> preparer) override;

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
  std::map<std::string, std::shared_ptr<Preparer>> preparers_;
};

// The process-wide assembler.
Heartbeat& Instance();

}  // namespace norvak::corehost::analytics::heartbeat
