// The usage-event catalogue: every event is a record that embeds Common; the tracker fills
// Common and turns the rest into the event's properties.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"
#include "base/time.h"

namespace norvak::corehost::analytics::data {

struct Common {
  int64_t AppMajorVersion = 0;
  int64_t AppMinorVersion = 0;
  int64_t AppPatchVersion = 0;
  std::string AppVersionName;
  std::string BuildNumber;
  std::string Channel;
  std::string Engine;
  std::string Os;
  std::string OsLanguage;
  std::string OsMajorVersion;
  std::string OsMinorVersion;
  std::string OsPatchVersion;
  std::string SessionId;
};
BOOST_DESCRIBE_STRUCT(Common, (),
                      (AppMajorVersion, AppMinorVersion, AppPatchVersion, AppVersionName, BuildNumber, Channel,
                       Engine, Os, OsLanguage, OsMajorVersion, OsMinorVersion, OsPatchVersion, SessionId))
NORVAK_TAGS(Common, {"AppMajorVersion", R"(case:"LowercaseSpace")"},
            {"AppMinorVersion", R"(case:"LowercaseSpace")"}, {"AppPatchVersion", R"(case:"LowercaseSpace")"},
            {"AppVersionName", R"(case:"LowercaseSpace")"}, {"BuildNumber", R"(case:"LowercaseSpace")"},
            {"OsLanguage", R"(case:"LowercaseSpace")"}, {"OsMajorVersion", R"(case:"LowercaseSpace")"},
            {"OsMinorVersion", R"(case:"LowercaseSpace")"}, {"OsPatchVersion", R"(case:"LowercaseSpace")"})

// The older path: an action name with free properties.
struct LegacyEvent : Common {
  std::string Action;
  std::map<std::string, base::json::Any> Properties;
};
BOOST_DESCRIBE_STRUCT(LegacyEvent, (Common), (Action, Properties))

// Settings changes that restart the VM or switch the Linux engine (no fields of their own).
struct ActionRestart : Common {};
BOOST_DESCRIBE_STRUCT(ActionRestart, (Common), ())
struct ActionSwitchToWSL2 : Common {};
BOOST_DESCRIBE_STRUCT(ActionSwitchToWSL2, (Common), ())
struct ActionSwitchToHyperV : Common {};
BOOST_DESCRIBE_STRUCT(ActionSwitchToHyperV, (Common), ())

// The resource saver's share of the heartbeat, in seconds since the backend started.
struct IdleTime {
  double Reduced = 0;
  double Paused = 0;
  double Shutdown = 0;
};
BOOST_DESCRIBE_STRUCT(IdleTime, (), (Reduced, Paused, Shutdown))
struct IdleMetrics {
  double TimeRunning = 0;
  double TimeComputing = 0;
};
BOOST_DESCRIBE_STRUCT(IdleMetrics, (), (TimeRunning, TimeComputing))
// One pause, unpause, start or stop: only the field of its kind is set.
struct IdleTranstionsUnionedType {
  double Pause = 0;
  double Unpause = 0;
  double Start = 0;
  double Stop = 0;
};
BOOST_DESCRIBE_STRUCT(IdleTranstionsUnionedType, (), (Pause, Unpause, Start, Stop))
NORVAK_TAGS(IdleTranstionsUnionedType, {"Pause", R"(serialize:"SkipDefault")"},
            {"Unpause", R"(serialize:"SkipDefault")"}, {"Start", R"(serialize:"SkipDefault")"},
            {"Stop", R"(serialize:"SkipDefault")"})
struct Idle {
  struct IdleTime IdleTime;
  struct IdleMetrics IdleMetrics;
  std::vector<IdleTranstionsUnionedType> IdleTransitions;
};
BOOST_DESCRIBE_STRUCT(Idle, (), (IdleTime, IdleMetrics, IdleTransitions))

// The periodic usage snapshot; each component's collector fills its own fields.
struct DailyHeartbeat : Common {
  base::Time Timestamp{};
  std::string GeneratedAt;
  int64_t EventsSentCount = 0;
  int64_t EventsSentFromCache = 0;
  bool AIWorkbenchRunning = false;
  struct Idle Idle;
  // Container starts since the previous heartbeat.
  uint32_t TotalContainerRuns = 0;
  // The sign-in's share: the hub identity only while signed in, registry addresses redacted.
  bool MustLogIn = false;
  bool LoggedIntoHub = false;
  std::string HubID;
  std::string HubIDWithoutDashes;
  std::string Email;
  std::vector<std::string> Organizations;
  std::vector<std::string> RegistryAddresses;
};
BOOST_DESCRIBE_STRUCT(DailyHeartbeat, (Common),
                      (Timestamp, GeneratedAt, EventsSentCount, EventsSentFromCache, AIWorkbenchRunning, Idle,
                       TotalContainerRuns, MustLogIn, LoggedIntoHub, HubID, HubIDWithoutDashes, Email, Organizations,
                       RegistryAddresses))
NORVAK_TAGS(DailyHeartbeat, {"AIWorkbenchRunning", R"(case:"Pascal")"})

// A container exit with the base-image repositories its image was built on.
struct EventTrustedImage : Common {
  std::string Action;
  std::string ExecDuration;
  std::vector<std::string> Repos;
  std::vector<std::string> Types;
};
BOOST_DESCRIBE_STRUCT(EventTrustedImage, (Common), (Action, ExecDuration, Repos, Types))

}  // namespace norvak::corehost::analytics::data
