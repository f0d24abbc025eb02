// The system's own processors of the in-process telemetry collector: each configured from its
// section of the collector's configuration (YAML; a key it does not know is an error) and working
// on OTLP batches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/periodic.h"
#include "base/time.h"
#include "common/pkg/telemetry/otlp/logs.pb.h"
#include "common/pkg/telemetry/otlp/metrics_service.pb.h"
#include "common/pkg/telemetry/otlp/trace_service.pb.h"

namespace norvak::otel::collector::processor {

using Traces = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using Metrics = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using Logs = opentelemetry::proto::logs::v1::LogsData;
using Clock = std::function<base::Time()>;
// Window ends compared on this clock do not move with the wall clock.
using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

// Marks the Compose tool's command spans that are within the window's limits.
namespace composecmd {

inline constexpr std::string_view Type = "compose_cmd_processor";

struct Config {
  int64_t MaxCommands = 0;
  base::Duration TrackingSessionWindow{};
  int64_t LimitForRestrictedCommands = 0;
  std::vector<std::string> ListOfRestrictedCommands;
};
// The section's settings over the defaults; a window that is not positive cannot tick.
base::Result<Config> ParseConfig(std::string_view yaml);

class Processor {
 public:
  // Starts the window's clean-up task, which lives until ctx ends or the processor goes.
  Processor(const base::Context& ctx, Config config, Clock now = base::Now);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  void ProcessTraces(Traces& batch);
  // Starts a new window.
  void Cleanup();

 private:
  struct limitedCommandCount {
    int64_t limit = 0;
    int64_t count = 0;
  };
  void process(opentelemetry::proto::trace::v1::Span& span);
  bool isValidCmdSpan(const opentelemetry::proto::trace::v1::Span& span) const;
  std::map<std::string, limitedCommandCount> freshLimits() const;

  const Config config;
  const Clock now;
  std::mutex mu;
  base::Time lastTick;
  int64_t count = 0;
  std::map<std::string, limitedCommandCount> countLimitedCommands;
  // Runs the clean-up on the pool once a period while the context lasts.
  base::Periodic cleanup;
};

}  // namespace composecmd

// Gives Compose project spans a key of their project and throttles the project starts.
namespace composeprojectkey {

inline constexpr std::string_view Type = "compose_project_key";
inline constexpr int64_t MaxSpansPerProject = 25;
inline constexpr size_t MaxProjects = 10;
inline constexpr base::Duration Expiry = std::chrono::hours(18);

// The section must be empty.
base::Error ParseConfig(std::string_view yaml);

// The key of the span's first Compose file, if it names one.
std::optional<std::string> ProjectKey(
    const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& attrs);

class Processor {
 public:
  // Forgets projects an hour at a time until ctx ends or the processor goes.
  explicit Processor(const base::Context& ctx);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  void ProcessTraces(Traces& batch);
  // Forgets the projects first seen before cutoff.
  void Cleanup(base::Time cutoff);

 private:
  struct projectTracker {
    base::Time firstSeen;
    int64_t count = 0;
  };
  void process(opentelemetry::proto::trace::v1::Span& span);

  std::mutex mu;
  std::map<std::string, projectTracker> tracked;
  // Runs the clean-up on the pool once a period while the context lasts.
  base::Periodic cleanup;
};

}  // namespace composeprojectkey

// Caps the datapoints that pass per group of metrics and window.
namespace metriclimit {

inline constexpr std::string_view Type = "metriclimit";

struct Config {
  int64_t Count = 0;
  base::Duration ResetInterval = std::chrono::hours(24);
  std::string GroupBy;
};
base::Result<Config> ParseConfig(std::string_view yaml);
base::Error Validate(const Config& config);

// XXH3 over each value's text and a zero byte, as a signed integer; 0 for no values.
int64_t Hash(const std::vector<std::optional<std::string>>& values);

class Processor {
 public:
  // Fails for a group_by statement this collector does not know.
  static base::Result<std::unique_ptr<Processor>> New(Config config,
                                                      MonoClock now = std::chrono::steady_clock::now);
  // Removes what is over its group's budget, and what is left empty.
  void ProcessMetrics(Metrics& batch);

 private:
  struct value {
    int64_t Count = 0;
    MonoTime ExpiresAt;
  };
  Processor(Config config, MonoClock now) : cfg(std::move(config)), nowFunc(std::move(now)) {}
  bool shouldInclude(opentelemetry::proto::metrics::v1::Metric& m, MonoTime now);

  const Config cfg;
  const MonoClock nowFunc;
  // One holder across a batch's sweep and filtering: budgets checked and spent by two batches at
  // once would let both through.
  std::mutex mu;
  std::map<int64_t, value> counts;
};

}  // namespace metriclimit

// Lets through at most `count` log records of each event name per interval.
namespace eventlimit {

inline constexpr std::string_view Type = "eventlimit";

struct Config {
  int64_t Count = 0;
  base::Duration ResetInterval = std::chrono::hours(24);
};
base::Result<Config> ParseConfig(std::string_view yaml);

class Processor {
 public:
  explicit Processor(Config config, MonoClock now = std::chrono::steady_clock::now)
      : cfg(config), nowFunc(std::move(now)) {}
  void ProcessLogs(Logs& batch);

 private:
  struct value {
    int64_t Count = 0;
    MonoTime ExpiresAt;
  };
  const Config cfg;
  const MonoClock nowFunc;
  // Held across a batch's sweep and filtering, so that batches are limited one after the other.
  std::mutex mu;
  std::map<std::string, value> counts;
};

}  // namespace eventlimit

// Joins the log records of a scope that agree on the configured attributes.
namespace merge {

inline constexpr std::string_view Type = "merge";

struct Config {
  std::vector<std::string> Attributes;
};
base::Result<Config> ParseConfig(std::string_view yaml);

// The group key of a record: its configured attributes' values as a JSON list.
std::string HashKey(const Config& config, const opentelemetry::proto::logs::v1::LogRecord& record);
Logs ProcessLogs(const Config& config, const Logs& batch);

}  // namespace merge

}  // namespace norvak::otel::collector::processor
