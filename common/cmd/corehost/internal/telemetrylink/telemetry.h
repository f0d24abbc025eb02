// corehost's one slot for usage events, metrics and crash reports. The telemetry package fills
// it; until then the no-op form keeps every caller honest: nothing is sent, nothing pretends
// to have been sent.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_types.h"

namespace norvak::corehost::telemetrylink {

// Named sections of extra data on a crash report (a tab name, then its keys).
using Tabs = std::map<std::string, std::map<std::string, base::json::Any>>;

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  // A usage event: its name and its fields.
  virtual void TrackEvent(const std::string& name, const base::json::Any& fields) = 0;
  // Adds to a counter.
  virtual void Count(const std::string& name, double delta, const std::map<std::string, std::string>& attrs) = 0;
  // Crash reports: information only, or the user is blocked. Errors and tabs arrive
  // redacted.
  virtual void FYI(const base::Error& err, const Tabs& tabs) = 0;
  virtual void UserIsBlocked(const base::Error& err, const Tabs& tabs) = 0;
  // A value sent with every later report (the "state" tab of a start, for instance).
  virtual void SetTabValue(const std::string& tab, const base::json::Any& value) = 0;
  // Sends what is pending; the last call of a run.
  virtual void Shutdown() = 0;
};

class NoTelemetry : public Telemetry {
 public:
  void TrackEvent(const std::string&, const base::json::Any&) override {}
  void Count(const std::string&, double, const std::map<std::string, std::string>&) override {}
  void FYI(const base::Error&, const Tabs&) override {}
  void UserIsBlocked(const base::Error&, const Tabs&) override {}
  void SetTabValue(const std::string&, const base::json::Any&) override {}
  void Shutdown() override {}
};

}  // namespace norvak::corehost::telemetrylink
