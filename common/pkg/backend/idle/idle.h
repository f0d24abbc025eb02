// The resource saver's activity reports and its view of what keeps the VM busy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::idle {

// Keeps the VM busy for `Duration` nanoseconds.
struct TimedActivity {
  // Five seconds are 5000000000, which needs the 64-bit type. The key is written even for 0.
  int64_t Duration{};
  std::string Name{};
  bool operator==(const idle::TimedActivity&) const = default;
};
BOOST_DESCRIBE_STRUCT(TimedActivity, (), (Duration, Name))
NORVAK_TAGS(TimedActivity, {"Duration", R"(json:"duration")"}, {"Name", R"(json:"name")"})

// One engine API call, as the proxy saw it.
struct ApiCall {
  std::string Method{};
  // The URL is carried in parts, so a full address has to be put together from host, path and
  // query by the reader.
  std::string UrlHost{};
  std::string UrlPath{};
  std::string UrlRawQuery{};
  std::string UserAgent{};
  bool operator==(const idle::ApiCall&) const = default;
};
BOOST_DESCRIBE_STRUCT(ApiCall, (), (Method, UrlHost, UrlPath, UrlRawQuery, UserAgent))
NORVAK_TAGS(ApiCall, {"Method", R"(json:"method,omitempty")"}, {"UrlHost", R"(json:"urlHost,omitempty")"}, {"UrlPath", R"(json:"urlPath,omitempty")"}, {"UrlRawQuery", R"(json:"urlRawQuery,omitempty")"}, {"UserAgent", R"(json:"userAgent,omitempty")"})

struct Status {
  // Counts by name. An empty map is dropped from the JSON, so a reader sees no key when there is
  // nothing to count.
  std::map<std::string, int64_t> ApisInFlight{};
  // The flags of this record are omitempty: false is not written and a default-made status becomes
  // {}. A reader must take a missing flag as false, not as unknown.
  bool Booted{};
  // A list, so several reasons can hold at once; equality depends on their order.
  std::vector<std::string> BusyReason{};
  int64_t Containers{};
  bool Idle{};
  bool KubernetesEnabled{};
  bool Reduced{};
  int64_t Services{};
  std::map<std::string, int64_t> TimedActivities{};
  // The three VM flags are independent members. The type allows none or several of them to be set,
  // so code that reads one should not infer the others from it.
  bool VmPaused{};
  bool VmRunning{};
  bool VmStopped{};
  bool WindowsContainers{};
  bool operator==(const idle::Status&) const = default;
};
BOOST_DESCRIBE_STRUCT(Status, (), (ApisInFlight, Booted, BusyReason, Containers, Idle, KubernetesEnabled, Reduced, Services, TimedActivities, VmPaused, VmRunning, VmStopped, WindowsContainers))
NORVAK_TAGS(Status, {"ApisInFlight", R"(json:"apisInFlight,omitempty")"}, {"Booted", R"(json:"booted,omitempty")"}, {"BusyReason", R"(json:"busyReason,omitempty")"}, {"Containers", R"(json:"containers,omitempty")"}, {"Idle", R"(json:"idle,omitempty")"}, {"KubernetesEnabled", R"(json:"kubernetesEnabled,omitempty")"}, {"Reduced", R"(json:"reduced,omitempty")"}, {"Services", R"(json:"services,omitempty")"}, {"TimedActivities", R"(json:"timedActivities,omitempty")"}, {"VmPaused", R"(json:"vmPaused,omitempty")"}, {"VmRunning", R"(json:"vmRunning,omitempty")"}, {"VmStopped", R"(json:"vmStopped,omitempty")"}, {"WindowsContainers", R"(json:"windowsContainers,omitempty")"})

// Accumulated seconds over all engine runs.
struct Metrics {
  // Seconds with a fraction: 1.5 is a second and a half. Zero is left out of the JSON.
  double TimeComputing{};
  double TimeRunning{};
  // Compares the doubles exactly, without a tolerance, so totals that differ by rounding count as
  // unequal.
  bool operator==(const idle::Metrics&) const = default;
};
BOOST_DESCRIBE_STRUCT(Metrics, (), (TimeComputing, TimeRunning))
NORVAK_TAGS(Metrics, {"TimeComputing", R"(json:"timeComputing,omitempty")"}, {"TimeRunning", R"(json:"timeRunning,omitempty")"})

}  // namespace norvak::backend::idle

NORVAK_JSON_EXTERN(norvak::backend::idle::TimedActivity);
NORVAK_JSON_EXTERN(norvak::backend::idle::ApiCall);
NORVAK_JSON_EXTERN(norvak::backend::idle::Status);
NORVAK_JSON_EXTERN(norvak::backend::idle::Metrics);
