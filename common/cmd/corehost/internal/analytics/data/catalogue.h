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

// The fields every event carries, about the application, the operating system and the session. An
// event type gets them by deriving from Common, so a field added here appears in each event record
// below, the heartbeat included. The application's version parts are numbers, the operating
// system's are strings.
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
// Reflection sees only what this macro lists: a member added to the record but not here still
// compiles and is then left out of whatever walks the described members. The same holds for each
// record below. The first list names the described bases, the second the record's own members. The
// tags that follow are tied to members by name, so a rename has to be made in the struct, the list
// and the tags alike. Channel, Engine, Os and SessionId carry no tag and take the default naming.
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
  // Any value may stand under a key, so nothing checks the properties at compile time. Being a
  // map, it holds each key once and yields the keys in sorted order.
  std::map<std::string, base::json::Any> Properties;
};
// Common is named as a base so that its members are reached too; without it only Action and
// Properties would be described.
BOOST_DESCRIBE_STRUCT(LegacyEvent, (Common), (Action, Properties))

// Settings changes that restart the VM or switch the Linux engine (no fields of their own).
struct ActionRestart : Common {};
// The member list is empty, yet the line is still needed: it tells the reflection that the type is
// described and that it has Common's members.
BOOST_DESCRIBE_STRUCT(ActionRestart, (Common), ())
struct ActionSwitchToWSL2 : Common {};
// Kept as a type apart from ActionSwitchToHyperV though both are alike inside: the type is all
// that tells the two switches apart.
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
  // Zero means "not this kind", since the tags below leave zero values out: an entry with Pause =
  // 12.5 goes out with Pause alone. A transition needs a non-zero value to be visible.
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
  // The struct keyword is needed because the member has the same name as its type; a plain
  // IdleTime would change its meaning inside the class, which the language does not allow. The
  // next member does the same.
  struct IdleTime IdleTime;
  struct IdleMetrics IdleMetrics;
  // A single list of one-kind entries keeps the order of transitions across the kinds, which four
  // separate lists would lose.
  std::vector<IdleTranstionsUnionedType> IdleTransitions;
};
BOOST_DESCRIBE_STRUCT(Idle, (), (IdleTime, IdleMetrics, IdleTransitions))

// ---- The usage analytics' share of the heartbeat ----

// The engine API proxies' counters since the previous heartbeat, each sent only when non-zero;
// in three records because a described record has at most 64 members.
struct UsageCountersContainers {
  // The field names are an interface: the cache takes the Command of a proxy report and sets the
  // field of that name, so "ContainerStartCliLinux" reported twice ends as 2 here. After a rename,
  // reports under the old name are logged and dropped.
  int64_t ContainerAppViewOpen = 0;
  // From here most names are put together as action, client and platform, with Cli, Compose,
  // Desktop or Others as the client. Create and Exec have no Desktop pair, while Delete, Start and
  // Stop do, so a report named ContainerExecDesktopLinux would find no field and be dropped.
  int64_t ContainerCreateCliLinux = 0;
  int64_t ContainerCreateCliWindows = 0;
  int64_t ContainerCreateComposeLinux = 0;
  int64_t ContainerCreateComposeWindows = 0;
  int64_t ContainerCreateOthersLinux = 0;
  int64_t ContainerCreateOthersWindows = 0;
  int64_t ContainerDeleteCliLinux = 0;
  int64_t ContainerDeleteCliWindows = 0;
  int64_t ContainerDeleteComposeLinux = 0;
  int64_t ContainerDeleteComposeWindows = 0;
  int64_t ContainerDeleteDesktopLinux = 0;
  int64_t ContainerDeleteDesktopWindows = 0;
  int64_t ContainerDeleteOthersLinux = 0;
  int64_t ContainerDeleteOthersWindows = 0;
  int64_t ContainerExecCliLinux = 0;
  int64_t ContainerExecCliWindows = 0;
  int64_t ContainerExecComposeLinux = 0;
  int64_t ContainerExecComposeWindows = 0;
  int64_t ContainerExecOthersLinux = 0;
  int64_t ContainerExecOthersWindows = 0;
  // The view, box, screen and sort counters carry neither client nor platform: each is a single
  // total.
  int64_t ContainerListViewOpen = 0;
  int64_t ContainerLogFilterBoxEntered = 0;
  int64_t ContainerScreenOpen = 0;
  int64_t ContainerSearchBoxEntered = 0;
  int64_t ContainerSortChanged = 0;
  int64_t ContainerStartCliLinux = 0;
  int64_t ContainerStartCliWindows = 0;
  int64_t ContainerStartComposeLinux = 0;
  int64_t ContainerStartComposeWindows = 0;
  int64_t ContainerStartDesktopLinux = 0;
  int64_t ContainerStartDesktopWindows = 0;
  int64_t ContainerStartOthersLinux = 0;
  int64_t ContainerStartOthersWindows = 0;
  int64_t ContainerStopCliLinux = 0;
  int64_t ContainerStopCliWindows = 0;
  int64_t ContainerStopComposeLinux = 0;
  int64_t ContainerStopComposeWindows = 0;
  int64_t ContainerStopDesktopLinux = 0;
  int64_t ContainerStopDesktopWindows = 0;
  int64_t ContainerStopOthersLinux = 0;
  int64_t ContainerStopOthersWindows = 0;
};
// All 42 counters must be listed, because the cache finds a counter through this description: one
// missing here is dropped although the field exists. Each counter also needs its SkipDefault tag
// below, or its zeros would go out as well.
BOOST_DESCRIBE_STRUCT(UsageCountersContainers, (), (ContainerAppViewOpen, ContainerCreateCliLinux, ContainerCreateCliWindows, ContainerCreateComposeLinux, ContainerCreateComposeWindows, ContainerCreateOthersLinux, ContainerCreateOthersWindows, ContainerDeleteCliLinux, ContainerDeleteCliWindows, ContainerDeleteComposeLinux, ContainerDeleteComposeWindows, ContainerDeleteDesktopLinux, ContainerDeleteDesktopWindows, ContainerDeleteOthersLinux, ContainerDeleteOthersWindows, ContainerExecCliLinux, ContainerExecCliWindows, ContainerExecComposeLinux, ContainerExecComposeWindows, ContainerExecOthersLinux, ContainerExecOthersWindows, ContainerListViewOpen, ContainerLogFilterBoxEntered, ContainerScreenOpen, ContainerSearchBoxEntered, ContainerSortChanged, ContainerStartCliLinux, ContainerStartCliWindows, ContainerStartComposeLinux, ContainerStartComposeWindows, ContainerStartDesktopLinux, ContainerStartDesktopWindows, ContainerStartOthersLinux, ContainerStartOthersWindows, ContainerStopCliLinux, ContainerStopCliWindows, ContainerStopComposeLinux, ContainerStopComposeWindows, ContainerStopDesktopLinux, ContainerStopDesktopWindows, ContainerStopOthersLinux, ContainerStopOthersWindows))
NORVAK_TAGS(UsageCountersContainers, {"ContainerAppViewOpen", R"(serialize:"SkipDefault")"}, {"ContainerCreateCliLinux", R"(serialize:"SkipDefault")"}, {"ContainerCreateCliWindows", R"(serialize:"SkipDefault")"}, {"ContainerCreateComposeLinux", R"(serialize:"SkipDefault")"}, {"ContainerCreateComposeWindows", R"(serialize:"SkipDefault")"}, {"ContainerCreateOthersLinux", R"(serialize:"SkipDefault")"}, {"ContainerCreateOthersWindows", R"(serialize:"SkipDefault")"}, {"ContainerDeleteCliLinux", R"(serialize:"SkipDefault")"}, {"ContainerDeleteCliWindows", R"(serialize:"SkipDefault")"}, {"ContainerDeleteComposeLinux", R"(serialize:"SkipDefault")"}, {"ContainerDeleteComposeWindows", R"(serialize:"SkipDefault")"}, {"ContainerDeleteDesktopLinux", R"(serialize:"SkipDefault")"}, {"ContainerDeleteDesktopWindows", R"(serialize:"SkipDefault")"}, {"ContainerDeleteOthersLinux", R"(serialize:"SkipDefault")"}, {"ContainerDeleteOthersWindows", R"(serialize:"SkipDefault")"}, {"ContainerExecCliLinux", R"(serialize:"SkipDefault")"}, {"ContainerExecCliWindows", R"(serialize:"SkipDefault")"}, {"ContainerExecComposeLinux", R"(serialize:"SkipDefault")"}, {"ContainerExecComposeWindows", R"(serialize:"SkipDefault")"}, {"ContainerExecOthersLinux", R"(serialize:"SkipDefault")"}, {"ContainerExecOthersWindows", R"(serialize:"SkipDefault")"}, {"ContainerListViewOpen", R"(serialize:"SkipDefault")"}, {"ContainerLogFilterBoxEntered", R"(serialize:"SkipDefault")"}, {"ContainerScreenOpen", R"(serialize:"SkipDefault")"}, {"ContainerSearchBoxEntered", R"(serialize:"SkipDefault")"}, {"ContainerSortChanged", R"(serialize:"SkipDefault")"}, {"ContainerStartCliLinux", R"(serialize:"SkipDefault")"}, {"ContainerStartCliWindows", R"(serialize:"SkipDefault")"}, {"ContainerStartComposeLinux", R"(serialize:"SkipDefault")"}, {"ContainerStartComposeWindows", R"(serialize:"SkipDefault")"}, {"ContainerStartDesktopLinux", R"(serialize:"SkipDefault")"}, {"ContainerStartDesktopWindows", R"(serialize:"SkipDefault")"}, {"ContainerStartOthersLinux", R"(serialize:"SkipDefault")"}, {"ContainerStartOthersWindows", R"(serialize:"SkipDefault")"}, {"ContainerStopCliLinux", R"(serialize:"SkipDefault")"}, {"ContainerStopCliWindows", R"(serialize:"SkipDefault")"}, {"ContainerStopComposeLinux", R"(serialize:"SkipDefault")"}, {"ContainerStopComposeWindows", R"(serialize:"SkipDefault")"}, {"ContainerStopDesktopLinux", R"(serialize:"SkipDefault")"}, {"ContainerStopDesktopWindows", R"(serialize:"SkipDefault")"}, {"ContainerStopOthersLinux", R"(serialize:"SkipDefault")"}, {"ContainerStopOthersWindows", R"(serialize:"SkipDefault")"})
struct UsageCountersPortsMountsImages {
  // A report may add more than one at a time: the cache adds its Count, or 1 when that is 0, so a
  // count of 3 followed by a report without a count gives 4.
  int64_t ExposePortCountCliLinux = 0;
  int64_t ExposePortCountCliWindows = 0;
  int64_t ExposePortCountComposeLinux = 0;
  int64_t ExposePortCountComposeWindows = 0;
  int64_t ExposePortCountDesktopLinux = 0;
  int64_t ExposePortCountDesktopWindows = 0;
  int64_t ExposePortCountOthersLinux = 0;
  int64_t ExposePortCountOthersWindows = 0;
  int64_t HostMountCountCliLinux = 0;
  int64_t HostMountCountCliWindows = 0;
  int64_t HostMountCountComposeLinux = 0;
  int64_t HostMountCountComposeWindows = 0;
  int64_t HostMountCountDesktopLinux = 0;
  int64_t HostMountCountDesktopWindows = 0;
  int64_t HostMountCountOthersLinux = 0;
  // Build, delete, pull and push are each counted for Cli, Compose and Others, without a Desktop
  // pair.
  int64_t ImageBuildCliLinux = 0;
  int64_t ImageBuildCliWindows = 0;
  int64_t ImageBuildComposeLinux = 0;
  int64_t ImageBuildComposeWindows = 0;
  int64_t ImageBuildOthersLinux = 0;
  int64_t ImageBuildOthersWindows = 0;
  int64_t ImageDeleteCliLinux = 0;
  int64_t ImageDeleteCliWindows = 0;
  int64_t ImageDeleteComposeLinux = 0;
  int64_t ImageDeleteComposeWindows = 0;
  int64_t ImageDeleteOthersLinux = 0;
  int64_t ImageDeleteOthersWindows = 0;
  int64_t ImagePullCliLinux = 0;
  int64_t ImagePullCliWindows = 0;
  int64_t ImagePullComposeLinux = 0;
  int64_t ImagePullComposeWindows = 0;
  int64_t ImagePullOthersLinux = 0;
  int64_t ImagePullOthersWindows = 0;
  int64_t ImagePushCliLinux = 0;
  int64_t ImagePushCliWindows = 0;
  int64_t ImagePushComposeLinux = 0;
  int64_t ImagePushComposeWindows = 0;
  int64_t ImagePushOthersLinux = 0;
  int64_t ImagePushOthersWindows = 0;
  // The Testcontainers counters start here and go on in the next record, which begins with
  // TestcontainersRyukWindows, the partner of this record's last field. The split follows the size
  // limit, not the subject, and makes no difference to a lookup by name through UsageCounters.
  int64_t TestcontainersLinux = 0;
  int64_t TestcontainersWindows = 0;
  int64_t TestcontainersRyukLinux = 0;
};
// With 42 members each, this record and the one before have 22 places left under the limit; the
// next one has 28 members and the most room for new counters.
BOOST_DESCRIBE_STRUCT(UsageCountersPortsMountsImages, (), (ExposePortCountCliLinux, ExposePortCountCliWindows, ExposePortCountComposeLinux, ExposePortCountComposeWindows, ExposePortCountDesktopLinux, ExposePortCountDesktopWindows, ExposePortCountOthersLinux, ExposePortCountOthersWindows, HostMountCountCliLinux, HostMountCountCliWindows, HostMountCountComposeLinux, HostMountCountComposeWindows, HostMountCountDesktopLinux, HostMountCountDesktopWindows, HostMountCountOthersLinux, ImageBuildCliLinux, ImageBuildCliWindows, ImageBuildComposeLinux, ImageBuildComposeWindows, ImageBuildOthersLinux, ImageBuildOthersWindows, ImageDeleteCliLinux, ImageDeleteCliWindows, ImageDeleteComposeLinux, ImageDeleteComposeWindows, ImageDeleteOthersLinux, ImageDeleteOthersWindows, ImagePullCliLinux, ImagePullCliWindows, ImagePullComposeLinux, ImagePullComposeWindows, ImagePullOthersLinux, ImagePullOthersWindows, ImagePushCliLinux, ImagePushCliWindows, ImagePushComposeLinux, ImagePushComposeWindows, ImagePushOthersLinux, ImagePushOthersWindows, TestcontainersLinux, TestcontainersWindows, TestcontainersRyukLinux))
NORVAK_TAGS(UsageCountersPortsMountsImages, {"ExposePortCountCliLinux", R"(serialize:"SkipDefault")"}, {"ExposePortCountCliWindows", R"(serialize:"SkipDefault")"}, {"ExposePortCountComposeLinux", R"(serialize:"SkipDefault")"}, {"ExposePortCountComposeWindows", R"(serialize:"SkipDefault")"}, {"ExposePortCountDesktopLinux", R"(serialize:"SkipDefault")"}, {"ExposePortCountDesktopWindows", R"(serialize:"SkipDefault")"}, {"ExposePortCountOthersLinux", R"(serialize:"SkipDefault")"}, {"ExposePortCountOthersWindows", R"(serialize:"SkipDefault")"}, {"HostMountCountCliLinux", R"(serialize:"SkipDefault")"}, {"HostMountCountCliWindows", R"(serialize:"SkipDefault")"}, {"HostMountCountComposeLinux", R"(serialize:"SkipDefault")"}, {"HostMountCountComposeWindows", R"(serialize:"SkipDefault")"}, {"HostMountCountDesktopLinux", R"(serialize:"SkipDefault")"}, {"HostMountCountDesktopWindows", R"(serialize:"SkipDefault")"}, {"HostMountCountOthersLinux", R"(serialize:"SkipDefault")"}, {"ImageBuildCliLinux", R"(serialize:"SkipDefault")"}, {"ImageBuildCliWindows", R"(serialize:"SkipDefault")"}, {"ImageBuildComposeLinux", R"(serialize:"SkipDefault")"}, {"ImageBuildComposeWindows", R"(serialize:"SkipDefault")"}, {"ImageBuildOthersLinux", R"(serialize:"SkipDefault")"}, {"ImageBuildOthersWindows", R"(serialize:"SkipDefault")"}, {"ImageDeleteCliLinux", R"(serialize:"SkipDefault")"}, {"ImageDeleteCliWindows", R"(serialize:"SkipDefault")"}, {"ImageDeleteComposeLinux", R"(serialize:"SkipDefault")"}, {"ImageDeleteComposeWindows", R"(serialize:"SkipDefault")"}, {"ImageDeleteOthersLinux", R"(serialize:"SkipDefault")"}, {"ImageDeleteOthersWindows", R"(serialize:"SkipDefault")"}, {"ImagePullCliLinux", R"(serialize:"SkipDefault")"}, {"ImagePullCliWindows", R"(serialize:"SkipDefault")"}, {"ImagePullComposeLinux", R"(serialize:"SkipDefault")"}, {"ImagePullComposeWindows", R"(serialize:"SkipDefault")"}, {"ImagePullOthersLinux", R"(serialize:"SkipDefault")"}, {"ImagePullOthersWindows", R"(serialize:"SkipDefault")"}, {"ImagePushCliLinux", R"(serialize:"SkipDefault")"}, {"ImagePushCliWindows", R"(serialize:"SkipDefault")"}, {"ImagePushComposeLinux", R"(serialize:"SkipDefault")"}, {"ImagePushComposeWindows", R"(serialize:"SkipDefault")"}, {"ImagePushOthersLinux", R"(serialize:"SkipDefault")"}, {"ImagePushOthersWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersRyukLinux", R"(serialize:"SkipDefault")"})
struct UsageCountersTestcontainersAndGPUs {
  int64_t TestcontainersRyukWindows = 0;
  int64_t TestcontainersAnyRyukLinux = 0;
  int64_t TestcontainersAnyRyukWindows = 0;
  // Each named language has a Linux and a Windows counter. Another language needs its own pair in
  // the struct, the description and the tags before reports under its name are kept.
  int64_t TestcontainersLangJavaLinux = 0;
  int64_t TestcontainersLangJavaWindows = 0;
  int64_t TestcontainersLangPythonLinux = 0;
  int64_t TestcontainersLangPythonWindows = 0;
  int64_t TestcontainersLangRubyLinux = 0;
  int64_t TestcontainersLangRubyWindows = 0;
  int64_t TestcontainersLangNodeLinux = 0;
  int64_t TestcontainersLangNodeWindows = 0;
  int64_t TestcontainersLangDotnetLinux = 0;
  int64_t TestcontainersLangDotnetWindows = 0;
  int64_t TestcontainersLangGoLinux = 0;
  int64_t TestcontainersLangGoWindows = 0;
  int64_t TestcontainersLangRustLinux = 0;
  int64_t TestcontainersLangRustWindows = 0;
  int64_t TestcontainersLangClojureLinux = 0;
  int64_t TestcontainersLangClojureWindows = 0;
  int64_t TestcontainersLangHaskellLinux = 0;
  int64_t TestcontainersLangHaskellWindows = 0;
  int64_t TestcontainersLangElixirLinux = 0;
  int64_t TestcontainersLangElixirWindows = 0;
  int64_t TestcontainersLangOtherLinux = 0;
  int64_t TestcontainersLangOtherWindows = 0;
  int64_t GPUMacOSLinux = 0;
  int64_t GPUWindowsLinux = 0;
  int64_t RuntimeNvidiaLinux = 0;
};
BOOST_DESCRIBE_STRUCT(UsageCountersTestcontainersAndGPUs, (), (TestcontainersRyukWindows, TestcontainersAnyRyukLinux, TestcontainersAnyRyukWindows, TestcontainersLangJavaLinux, TestcontainersLangJavaWindows, TestcontainersLangPythonLinux, TestcontainersLangPythonWindows, TestcontainersLangRubyLinux, TestcontainersLangRubyWindows, TestcontainersLangNodeLinux, TestcontainersLangNodeWindows, TestcontainersLangDotnetLinux, TestcontainersLangDotnetWindows, TestcontainersLangGoLinux, TestcontainersLangGoWindows, TestcontainersLangRustLinux, TestcontainersLangRustWindows, TestcontainersLangClojureLinux, TestcontainersLangClojureWindows, TestcontainersLangHaskellLinux, TestcontainersLangHaskellWindows, TestcontainersLangElixirLinux, TestcontainersLangElixirWindows, TestcontainersLangOtherLinux, TestcontainersLangOtherWindows, GPUMacOSLinux, GPUWindowsLinux, RuntimeNvidiaLinux))
NORVAK_TAGS(UsageCountersTestcontainersAndGPUs, {"TestcontainersRyukWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersAnyRyukLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersAnyRyukWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangJavaLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangJavaWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangPythonLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangPythonWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangRubyLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangRubyWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangNodeLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangNodeWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangDotnetLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangDotnetWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangGoLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangGoWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangRustLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangRustWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangClojureLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangClojureWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangHaskellLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangHaskellWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangElixirLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangElixirWindows", R"(serialize:"SkipDefault")"}, {"TestcontainersLangOtherLinux", R"(serialize:"SkipDefault")"}, {"TestcontainersLangOtherWindows", R"(serialize:"SkipDefault")"}, {"GPUMacOSLinux", R"(serialize:"SkipDefault")"}, {"GPUWindowsLinux", R"(serialize:"SkipDefault")"}, {"RuntimeNvidiaLinux", R"(serialize:"SkipDefault")"})
struct UsageCounters : UsageCountersContainers, UsageCountersPortsMountsImages, UsageCountersTestcontainersAndGPUs {};
// Joins the three records into one type with 112 counters and no members of its own. The cache
// binds a heartbeat to a reference of this type before it sets counters by name, which keeps a
// report from reaching any other heartbeat field: one named EventsSentCount finds nothing here. A
// field put into one of the three records can be set by a reporting program, so only counters
// belong there.
BOOST_DESCRIBE_STRUCT(UsageCounters, (UsageCountersContainers, UsageCountersPortsMountsImages, UsageCountersTestcontainersAndGPUs), ())

// The settings in force (the collector "settings").
struct HeartbeatSettings {
  // No tag leaves zero values out here, in contrast to the counters, so a setting that is off and
  // one that no collector filled in look the same: false, 0 or empty.
  bool KubernetesEnabled = false;
  std::string KubernetesMode;
  int64_t KubernetesNodesCount = 0;
  std::string KubernetesNodesVersion;
  bool ExtensionsEnabled = false;
  bool ExtensionsPrivateMarketplace = false;
  bool OnlyMarketplaceExtensions = false;
  bool ShowExtensionSystemContainers = false;
  int64_t VmCPUs = 0;
  // The unit is part of the name. The host's memory in HeartbeatHost is named in MB, not MiB, so
  // the two figures should not be compared without a conversion.
  int64_t VmMemoryMiB = 0;
  int64_t VmSwapMiB = 0;
  int64_t DiskSizeMiB = 0;
  bool UsingCloudCLI = false;
  bool AutomaticUpdates = false;
  bool UseResourceSaver = false;
  bool ShowGeneralNotifications = false;
  bool ShowAnnouncementNotifications = false;
  bool ShowSurveyNotifications = false;
  bool ShowPromotionalNotifications = false;
  int64_t AutoPauseTimeoutSeconds = 0;
  bool UseGrpcfuse = false;
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  bool UseVirtualizationFrameworkVirtioFS = false;
  bool UseVirtualizationFrameworkRosetta = false;
  std::string NetworkType;
  bool UseTunnelry = false;
  bool ManualProxyConfigured = false;
  bool UseContainerdSnapshotter = false;
  bool HostNetworkingEnabled = false;
  bool EnableWasmShims = false;
  bool UseNorvakAI = false;
  bool UseInference = false;
  bool UseInferenceTCP = false;
  bool UsePrivilegedComponent = false;
  bool ContainerIsolation = false;
  bool SealcellNorvakSocketImgListUsed = false;
  bool SealcellNorvakSocketCmdListUsed = false;
  bool BlockNorvakLoad = false;
  bool DogfoodFeatureFlagsEnabled = false;
  int64_t SharedFolders = 0;
  std::string LastLoginDate;
  // Carries no unit in its name, unlike DiskSizeMiB above, and is a field apart from it.
  int64_t TotalDiskSize = 0;
};
BOOST_DESCRIBE_STRUCT(HeartbeatSettings, (), (KubernetesEnabled, KubernetesMode, KubernetesNodesCount, KubernetesNodesVersion, ExtensionsEnabled, ExtensionsPrivateMarketplace, OnlyMarketplaceExtensions, ShowExtensionSystemContainers, VmCPUs, VmMemoryMiB, VmSwapMiB, DiskSizeMiB, UsingCloudCLI, AutomaticUpdates, UseResourceSaver, ShowGeneralNotifications, ShowAnnouncementNotifications, ShowSurveyNotifications, ShowPromotionalNotifications, AutoPauseTimeoutSeconds, UseGrpcfuse, UseLibkrun, UseVirtualizationFramework, UseVirtualizationFrameworkVirtioFS, UseVirtualizationFrameworkRosetta, NetworkType, UseTunnelry, ManualProxyConfigured, UseContainerdSnapshotter, HostNetworkingEnabled, EnableWasmShims, UseNorvakAI, UseInference, UseInferenceTCP, UsePrivilegedComponent, ContainerIsolation, SealcellNorvakSocketImgListUsed, SealcellNorvakSocketCmdListUsed, BlockNorvakLoad, DogfoodFeatureFlagsEnabled, SharedFolders, LastLoginDate, TotalDiskSize))
// A remote feature flag that is on.
struct PublicFeature {
  // No field says on or off: a flag that is off has no entry, and its absence from the list is the
  // only sign of it.
  std::string Name;
  std::string Variant;
};
BOOST_DESCRIBE_STRUCT(PublicFeature, (), (Name, Variant))
NORVAK_TAGS(PublicFeature, {"Name", R"(case:"Pascal")"}, {"Variant", R"(case:"Pascal")"})

// The host (the collectors "gatherer" and "bugsnag").
struct HeartbeatHost {
  // Has to be named differently from Architecture in HeartbeatSystem: DailyHeartbeat derives from
  // both, and one name in two bases would make a plain access ambiguous.
  std::string Arch;
  int64_t HostLogicalCPUs = 0;
  int64_t HostMemoryMB = 0;
  // The Windows product: its build lab, edition and release.
  std::string DistroName;
  std::string DistroVersion;
  std::string DistroRelease;
  std::string HostHypervisor;
  // Starts as the default time and has no omit tag, so a first launch that nobody filled in goes
  // out as that value.
  base::Time FirstLaunchTime{};
  std::vector<PublicFeature> PublicFeatures;
  // The command-line configuration keeps registry credentials in itself (no credential store).
  bool UsingPlaintextAuth = false;
  int64_t ReportCacheSize = 0;
};
// Only the three Distro fields are tagged Snake, which gives distro_name, distro_version and
// distro_release; the other members keep the default style.
BOOST_DESCRIBE_STRUCT(HeartbeatHost, (), (Arch, HostLogicalCPUs, HostMemoryMB, DistroName, DistroVersion, DistroRelease,
                                          HostHypervisor, FirstLaunchTime, PublicFeatures, UsingPlaintextAuth,
                                          ReportCacheSize))
NORVAK_TAGS(HeartbeatHost, {"DistroName", R"(case:"Snake")"}, {"DistroVersion", R"(case:"Snake")"},
            {"DistroRelease", R"(case:"Snake")"})

// The usage data cache's timings (seconds) and the analytics routes' out-of-memory kill count.
struct HeartbeatUsage : UsageCounters, HeartbeatSettings, HeartbeatHost {
  // A duration in seconds, not a moment, despite its name: the cache works it out anew at each
  // collection as the time since it was created.
  double AppRunningSince = 0;
  // The cache measures it once. Without Kubernetes it ends at the engine's first "running"; with
  // Kubernetes enabled it ends when Kubernetes first reports "running". Until then it stays 0,
  // which means "not up yet" and not an instant start.
  double TotalAppStartupTime = 0;
  // Follows the latest start: a restart of the engine replaces it, while TotalAppStartupTime keeps
  // its first value.
  double NorvakStartupTime = 0;
  // Stays 0 until Kubernetes has reported "running", since the cache writes a start-up time only
  // when it is above 0.
  double KubernetesStartupTime = 0;
  // Lies outside UsageCounters although it is a count, so a proxy report cannot set it by name.
  uint64_t OomKills = 0;
};
// Three bases and five members give 171 fields: 112 counters, 43 settings, 11 for the host and
// these 5. The limit of 64 applies to a record's own members, so putting groups into bases is what
// lets the heartbeat grow past it.
BOOST_DESCRIBE_STRUCT(HeartbeatUsage, (UsageCounters, HeartbeatSettings, HeartbeatHost),
                      (AppRunningSince, TotalAppStartupTime, NorvakStartupTime, KubernetesStartupTime, OomKills))

// The analytics client's events.
struct DailyCliUsage : Common {
  // The fields match those of the cache's command-line records: Command, Context, Source and
  // Status are the four parts of the merge key, and Count, DurationSecs and
  // InvocationsFromTerminal are the sums.
  std::string Command;
  std::string Context;
  std::string Source;
  std::string Status;
  int64_t Count = 0;
  // A total over the merged invocations, not an average: 3.5 with a Count of 4 means 0.875 seconds
  // each.
  double DurationSecs = 0;
  int64_t InvocationsFromTerminal = 0;
};
BOOST_DESCRIBE_STRUCT(DailyCliUsage, (Common),
                      (Command, Context, Source, Status, Count, DurationSecs, InvocationsFromTerminal))
NORVAK_TAGS(DailyCliUsage, {"DurationSecs", R"(case:"Snake")"}, {"InvocationsFromTerminal", R"(case:"Snake")"})
struct DailyVSIntegrationBinaryUsage : Common {
  // The fields are those of the cache's NorvakCliUsage records, which are kept by Flag, Verbose
  // and Status with only Count added up. One flag seen both with and without Verbose therefore
  // makes two records.
  int64_t Count = 0;
  std::string Flag;
  std::string Status;
  bool Verbose = false;
};
BOOST_DESCRIBE_STRUCT(DailyVSIntegrationBinaryUsage, (Common), (Count, Flag, Status, Verbose))
struct UserShell {
  std::string CMD;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(UserShell, (), (CMD, Name))
struct EventInstalledTools : Common {
  // A map, so each tool appears once and the tools come out sorted by key.
  std::map<std::string, std::string> Tools;
  UserShell Shell;
};
BOOST_DESCRIBE_STRUCT(EventInstalledTools, (Common), (Tools, Shell))
struct HwGPU {
  std::string Vendor;
  std::string Product;
};
BOOST_DESCRIBE_STRUCT(HwGPU, (), (Vendor, Product))
struct HwProcessor {
  std::string Vendor;
  std::string Product;
  int64_t Cores = 0;
};
BOOST_DESCRIBE_STRUCT(HwProcessor, (), (Vendor, Product, Cores))
struct Hw {
  // This and Processors are lists, since a machine can have several of each; an empty list means
  // that none was recorded.
  std::vector<HwGPU> GPU;
  std::vector<HwProcessor> Processors;
  std::string RAM;
};
// GPU and RAM are named outright as gpu and ram; Processors has no tag and takes its name from the
// default rule.
BOOST_DESCRIBE_STRUCT(Hw, (), (GPU, Processors, RAM))
NORVAK_TAGS(Hw, {"GPU", R"(name:"gpu")"}, {"RAM", R"(name:"ram")"})
struct EventHw : Common, Hw {};
// Takes the hardware in as a base, not as a member, so GPU, Processors and RAM are the event's own
// fields beside Common's. Hw itself stays free of Common and can be filled on its own.
BOOST_DESCRIBE_STRUCT(EventHw, (Common, Hw), ())
struct EventBackendStarted : Common {};
// Carries nothing beyond Common: that it was sent is the whole message.
BOOST_DESCRIBE_STRUCT(EventBackendStarted, (Common), ())
struct EventUpdateSuccess : Common {};
BOOST_DESCRIBE_STRUCT(EventUpdateSuccess, (Common), ())
struct EventUpdateFailure : Common {};
// Separate from EventUpdateSuccess only by type; it has no field for a reason.
BOOST_DESCRIBE_STRUCT(EventUpdateFailure, (Common), ())

// A container's settings as they may leave the machine: paths cut to what the image holds,
// values classified, host-side bind sources dropped.
struct ImageUsage {
  // Not the same type as backend::analytics::ImageUsage, which the cache's RedactImageUsage takes
  // in. This one is meant for values that are already cut down, and nothing in the type enforces
  // that, so the fields must not be copied straight across from the other.
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  std::vector<std::string> ExposedPorts;
  bool TTY = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  std::vector<std::string> Env;
  std::vector<std::string> Cmd;
  std::vector<std::string> PortBindings;
  // Like IpcMode, PidMode, Image, Agent, VolumesTotal and ContainerID, it has a key name but no
  // omit mark in the tags, so its key is written even when the value is empty or 0.
  std::string RestartPolicyName;
  bool AutoRemove = false;
  std::vector<std::string> CapAdd;
  std::vector<std::string> CapDrop;
  std::string IpcMode;
  std::string PidMode;
  bool Privileged = false;
  bool PublishAllPorts = false;
  bool ReadonlyRootfs = false;
  std::string Runtime;
  std::vector<std::string> SecurityOpt;
  std::vector<std::string> Sysctls;
  std::string UserNsMode;
  std::string UtsMode;
  std::string Image;
  std::string WorkingDir;
  std::vector<std::string> Labels;
  // Not derived from the size of Labels: whoever fills the record has to set both.
  int64_t LabelsTotal = 0;
  std::string Agent;
  // A bare number without an omit mark: 0 is sent as 0, while an empty Binds or MountTargets is
  // left out.
  int64_t VolumesTotal = 0;
  std::string ContainerID;
  std::vector<std::string> Binds;
  std::vector<std::string> MountTargets;
  // Compares every member, and lists element by element, so the same entries in another order make
  // two records unequal.
  bool operator==(const ImageUsage&) const = default;
};
// NORVAK_OMIT, defined after this list, joins three string literals: NORVAK_OMIT("tty") becomes
// json:"tty,omitempty" serialize:"SkipDefault", which marks the field for omission under both
// tags. Its argument must be a literal, as only adjacent literals are joined. The keys are spelled
// by hand: userNsMode, utsMode and volumesTotal are in camel case while the others are not, and
// changing one changes the wire form.
BOOST_DESCRIBE_STRUCT(ImageUsage, (),
                      (AttachStdin, AttachStdout, AttachStderr, ExposedPorts, TTY, OpenStdin, StdinOnce, Env, Cmd,
                       PortBindings, RestartPolicyName, AutoRemove, CapAdd, CapDrop, IpcMode, PidMode, Privileged,
                       PublishAllPorts, ReadonlyRootfs, Runtime, SecurityOpt, Sysctls, UserNsMode, UtsMode, Image,
                       WorkingDir, Labels, LabelsTotal, Agent, VolumesTotal, ContainerID, Binds, MountTargets))
#define NORVAK_OMIT(key) R"(json:")" key R"(,omitempty" serialize:"SkipDefault")"
NORVAK_TAGS(ImageUsage, {"AttachStdin", NORVAK_OMIT("attach_stdin")}, {"AttachStdout", NORVAK_OMIT("attach_stdout")},
            {"AttachStderr", NORVAK_OMIT("attach_stderr")}, {"ExposedPorts", NORVAK_OMIT("exposed_ports")},
            {"TTY", NORVAK_OMIT("tty")}, {"OpenStdin", NORVAK_OMIT("open_stdin")},
            {"StdinOnce", NORVAK_OMIT("stdin_once")}, {"Env", NORVAK_OMIT("env")}, {"Cmd", NORVAK_OMIT("cmd")},
            {"PortBindings", NORVAK_OMIT("port_bindings")}, {"RestartPolicyName", R"(json:"restart_policy_name")"},
            {"AutoRemove", NORVAK_OMIT("auto_remove")}, {"CapAdd", NORVAK_OMIT("cap_add")},
            {"CapDrop", NORVAK_OMIT("cap_drop")}, {"IpcMode", R"(json:"ipc_mode")"}, {"PidMode", R"(json:"pid_mode")"},
            {"Privileged", NORVAK_OMIT("privileged")}, {"PublishAllPorts", NORVAK_OMIT("publish_all_ports")},
            {"ReadonlyRootfs", NORVAK_OMIT("readonly_rootfs")}, {"Runtime", NORVAK_OMIT("runtime")},
            {"SecurityOpt", NORVAK_OMIT("security_opt")}, {"Sysctls", NORVAK_OMIT("sysctls")},
            {"UserNsMode", NORVAK_OMIT("userNsMode")}, {"UtsMode", NORVAK_OMIT("utsMode")},
            {"Image", R"(json:"image")"}, {"WorkingDir", NORVAK_OMIT("working_dir")}, {"Labels", NORVAK_OMIT("labels")},
            {"LabelsTotal", NORVAK_OMIT("labels_total")}, {"Agent", R"(json:"agent")"},
            {"VolumesTotal", R"(json:"volumesTotal")"}, {"ContainerID", R"(json:"container_id")"},
            {"Binds", NORVAK_OMIT("binds")}, {"MountTargets", NORVAK_OMIT("mount_targets")})

// One container run: its settings, the signals sent to it and how it ended.
struct ContainerRun : ImageUsage {
  // Empty for a container that got no signal, and then left out by its omit tag.
  std::vector<std::string> KillSignals;
  // A number here but a string in EventTrustedImage, so the one cannot be assigned to the other
  // without a conversion.
  int64_t ExecDuration = 0;
  // Carries no omit mark: 0 is the ordinary exit code of a successful run and must be told from a
  // missing value.
  int64_t ExitCode = 0;
  // The defaulted comparison takes in the ImageUsage base as well as the three members.
  bool operator==(const ContainerRun&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContainerRun, (ImageUsage), (KillSignals, ExecDuration, ExitCode))
NORVAK_TAGS(ContainerRun, {"KillSignals", NORVAK_OMIT("kill_signals")}, {"ExecDuration", R"(json:"exec_duration")"},
            {"ExitCode", R"(json:"exit_code")"})
#undef NORVAK_OMIT
struct EventContainerRunV2 : Common {
  // A member, not a base: the run's fields sit together under the key create_container, apart from
  // Common's.
  ContainerRun CreateContainer;
};
BOOST_DESCRIBE_STRUCT(EventContainerRunV2, (Common), (CreateContainer))
NORVAK_TAGS(EventContainerRunV2, {"CreateContainer", R"(json:"create_container")"})

// What is said of a container's image: where it comes from and what it is built on.
struct ImageMeta {
  // None of this record's tags has an omit mark, so all eleven keys are written, empty lists and
  // false values included.
  std::string Registry;
  bool IsHubPublic = false;
  // A count only: the record has no place to say which layers they are.
  int64_t UnknownLayers = 0;
  std::vector<std::string> Layers;
  std::vector<std::string> LayerStructure;
  std::vector<std::string> Labels;
  std::string BaseImage;
  std::vector<std::string> Badges;
  std::vector<std::string> Hosts;
  bool HasCraftmillComment = false;
  bool IsBuildAndTagTimeEquivalent = false;
  bool operator==(const ImageMeta&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImageMeta, (),
                      (Registry, IsHubPublic, UnknownLayers, Layers, LayerStructure, Labels, BaseImage, Badges, Hosts,
                       HasCraftmillComment, IsBuildAndTagTimeEquivalent))
NORVAK_TAGS(ImageMeta, {"Registry", R"(json:"registry")"}, {"IsHubPublic", R"(json:"is_hub_public")"},
            {"UnknownLayers", R"(json:"unknown_layers")"}, {"Layers", R"(json:"layers")"},
            {"LayerStructure", R"(json:"layer_structure")"}, {"Labels", R"(json:"labels")"},
            {"BaseImage", R"(json:"base_image")"}, {"Badges", R"(json:"badges")"}, {"Hosts", R"(json:"hosts")"},
            {"HasCraftmillComment", R"(json:"has_craftmill_comment")"},
            {"IsBuildAndTagTimeEquivalent", R"(json:"is_build_and_tag_time_equivalent")"})
struct EventImageRegistry : Common {
  // Same member name and key as in EventContainerRunV2, but holding an ImageMeta: a reader has to
  // go by the event, not by the key create_container, to know what is inside.
  ImageMeta CreateContainer;
};
BOOST_DESCRIBE_STRUCT(EventImageRegistry, (Common), (CreateContainer))
NORVAK_TAGS(EventImageRegistry, {"CreateContainer", R"(json:"create_container")"})

// ---- end of the usage analytics' share ----

// The periodic usage snapshot; each component's collector fills its own fields.
// The WSL set-up (the collector "platform-specific").
struct WslDetail {
  std::string ProvisioningMode;
  std::string DataDistroLocation;
  std::vector<std::string> IntegratedDistros;
};
BOOST_DESCRIBE_STRUCT(WslDetail, (), (ProvisioningMode, DataDistroLocation, IntegratedDistros))

// The administrator's policy, the install settings, WSL and the engine (the collectors
// "accessmanagement", "adminsettings", "installsettings", "platform-specific", "norvakengine").
struct HeartbeatSystem {
  // Several collectors write into this one record, each its own fields, so a collector must not
  // reset the record as a whole: that would wipe what another had filled in.
  std::string OrgEnforcementMethod;
  bool AdminFileExists = false;
  bool AdminSettingsEnabled = false;
  std::string AdminSettingsKeys;
  // The allowed organisations' names, despite the key.
  std::vector<std::string> AllowedOrgsCount;
  std::string OrgUsingAdminControls;
  std::string InstallSettings;
  std::vector<WslDetail> WslExtraData;
  std::string InstallationType;
  std::string WslVersion;
  std::string WslKernelVersion;
  std::string Architecture;
  std::string Graphdriver;
  std::string Kernel;
  std::string NorvakOs;
  std::string OsType;
  bool IsExperimental = false;
  std::string Isolation;
  bool LiveRestore = false;
  int64_t Containers = 0;
  int64_t Images = 0;
  std::string SwarmStatus;
  int64_t RunningContainers = 0;
  std::string Commit;
  std::string Version;
  int64_t ComposeRunningContainers = 0;
  int64_t ComposeRunningStacks = 0;
};
// Eight members are tagged Snake, for instance OsType as os_type; the others, even neighbours such
// as WslVersion, keep the default style. The key of a new field therefore depends on whether it
// gets a tag.
BOOST_DESCRIBE_STRUCT(HeartbeatSystem, (),
                      (OrgEnforcementMethod, AdminFileExists, AdminSettingsEnabled, AdminSettingsKeys,
                       AllowedOrgsCount, OrgUsingAdminControls, InstallSettings, WslExtraData, InstallationType,
                       WslVersion, WslKernelVersion, Architecture, Graphdriver, Kernel, NorvakOs, OsType,
                       IsExperimental, Isolation, LiveRestore, Containers, Images, SwarmStatus, RunningContainers,
                       Commit, Version, ComposeRunningContainers, ComposeRunningStacks))
NORVAK_TAGS(HeartbeatSystem, {"NorvakOs", R"(case:"Snake")"}, {"OsType", R"(case:"Snake")"},
            {"IsExperimental", R"(case:"Snake")"}, {"LiveRestore", R"(case:"Snake")"},
            {"SwarmStatus", R"(case:"Snake")"}, {"RunningContainers", R"(case:"Snake")"},
            {"ComposeRunningContainers", R"(case:"Snake")"}, {"ComposeRunningStacks", R"(case:"Snake")"})

// The local model service's counts of one model and of one client, with their request counts
// in the fields of the wire form's embedded source record (zero counts left out).
struct InferenceModel {
  std::string Name;
  // The omitempty tag has nothing before its comma, so the key keeps its usual name and only the
  // omission of zeros is added: a model with FromHost 3 and no other counts is written with Name
  // and FromHost alone.
  uint32_t FromHost = 0;
  uint32_t FromVM = 0;
  uint32_t Pulls = 0;
};
BOOST_DESCRIBE_STRUCT(InferenceModel, (), (Name, FromHost, FromVM, Pulls))
NORVAK_TAGS(InferenceModel, {"FromHost", R"(json:",omitempty")"}, {"FromVM", R"(json:",omitempty")"},
            {"Pulls", R"(json:",omitempty")"})

struct InferenceUserAgent {
  // Has no Pulls field beside it: pulls are counted by model only.
  std::string UserAgent;
  uint32_t FromHost = 0;
  uint32_t FromVM = 0;
};
BOOST_DESCRIBE_STRUCT(InferenceUserAgent, (), (UserAgent, FromHost, FromVM))
NORVAK_TAGS(InferenceUserAgent, {"FromHost", R"(json:",omitempty")"}, {"FromVM", R"(json:",omitempty")"})

struct InferenceMetrics {
  // The two lists break the counts down by model and by client separately; nothing links them, so
  // which client used which model cannot be read from here.
  std::vector<InferenceModel> Models;
  std::vector<InferenceUserAgent> UserAgents;
};
BOOST_DESCRIBE_STRUCT(InferenceMetrics, (), (Models, UserAgents))

// The development environments' figures (the collector "devenvs"), under the keys the
// development-environments server answers them with.
struct HeartbeatDevEnvs {
  // Sixteen figures in four groups of four: without a suffix, Compose, Local and LocalCompose. The
  // word order is not uniform, as ComposeDevcontainers stands beside DevenvsCompose, so a name
  // cannot be put together by rule.
  int64_t Devcontainers = 0;
  int64_t Devenvs = 0;
  int64_t DevenvsModified = 0;
  int64_t DevenvsTotalModifiedFiles = 0;
  int64_t ComposeDevcontainers = 0;
  int64_t DevenvsCompose = 0;
  int64_t DevenvsComposeModified = 0;
  int64_t DevenvsComposeTotalModifiedFiles = 0;
  int64_t DevcontainersLocal = 0;
  int64_t DevenvsLocal = 0;
  int64_t DevenvsLocalModified = 0;
  int64_t DevenvsLocalTotalModifiedFiles = 0;
  int64_t DevcontainersLocalCompose = 0;
  int64_t DevenvsLocalCompose = 0;
  int64_t DevenvsLocalComposeModified = 0;
  int64_t DevenvsLocalComposeTotalModifiedFiles = 0;
};
// The json tag names the key outright and the Snake tag leads to the same spelling,
// devenvs_modified for DevenvsModified for example; the two have to be kept in step when a member
// is renamed.
BOOST_DESCRIBE_STRUCT(HeartbeatDevEnvs, (), (Devcontainers, Devenvs, DevenvsModified, DevenvsTotalModifiedFiles, ComposeDevcontainers, DevenvsCompose, DevenvsComposeModified, DevenvsComposeTotalModifiedFiles, DevcontainersLocal, DevenvsLocal, DevenvsLocalModified, DevenvsLocalTotalModifiedFiles, DevcontainersLocalCompose, DevenvsLocalCompose, DevenvsLocalComposeModified, DevenvsLocalComposeTotalModifiedFiles))
NORVAK_TAGS(HeartbeatDevEnvs,
            {"Devcontainers", R"(json:"devcontainers" case:"Snake")"},
            {"Devenvs", R"(json:"devenvs" case:"Snake")"},
            {"DevenvsModified", R"(json:"devenvs_modified" case:"Snake")"},
            {"DevenvsTotalModifiedFiles", R"(json:"devenvs_total_modified_files" case:"Snake")"},
            {"ComposeDevcontainers", R"(json:"compose_devcontainers" case:"Snake")"},
            {"DevenvsCompose", R"(json:"devenvs_compose" case:"Snake")"},
            {"DevenvsComposeModified", R"(json:"devenvs_compose_modified" case:"Snake")"},
            {"DevenvsComposeTotalModifiedFiles", R"(json:"devenvs_compose_total_modified_files" case:"Snake")"},
            {"DevcontainersLocal", R"(json:"devcontainers_local" case:"Snake")"},
            {"DevenvsLocal", R"(json:"devenvs_local" case:"Snake")"},
            {"DevenvsLocalModified", R"(json:"devenvs_local_modified" case:"Snake")"},
            {"DevenvsLocalTotalModifiedFiles", R"(json:"devenvs_local_total_modified_files" case:"Snake")"},
            {"DevcontainersLocalCompose", R"(json:"devcontainers_local_compose" case:"Snake")"},
            {"DevenvsLocalCompose", R"(json:"devenvs_local_compose" case:"Snake")"},
            {"DevenvsLocalComposeModified", R"(json:"devenvs_local_compose_modified" case:"Snake")"},
            {"DevenvsLocalComposeTotalModifiedFiles", R"(json:"devenvs_local_compose_total_modified_files" case:"Snake")"})

struct DailyHeartbeat : Common, HeartbeatUsage, HeartbeatSystem, HeartbeatDevEnvs {
  // The four bases hold the grouped fields and this record adds 19 of its own, 246 in all. Names
  // must stay distinct across the bases, since the cache writes plain hb.AppRunningSince and a
  // name found in two bases would not compile. A new heartbeat starts with zeros, false and empty
  // values, so a collector that adds nothing leaves its fields like that.
  base::Time Timestamp{};
  std::string GeneratedAt;
  // Lies outside UsageCounters, so a proxy report of this name is dropped instead of changing it.
  int64_t EventsSentCount = 0;
  int64_t EventsSentFromCache = 0;
  bool AIWorkbenchRunning = false;
  // Here too the struct keyword tells the type from the member of the same name.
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
  // Development-container starts since the previous heartbeat, by the tool that made them.
  int64_t DevContainerVSCodeStarted = 0;
  // One field for each tool; a start by another tool has no field of its own in this record.
  int64_t DevContainerJetBrainsStarted = 0;
  // Whether a remote-engine command-line context was in use since the previous heartbeat.
  bool HasEnabledCadenzaCloudEngine = false;
  // The engine's volumes, as the VM's volume-contents service counts them.
  int64_t VolumesCount = 0;
  // The local model service's requests and pulls by engine, the most requested model first.
  std::map<std::string, InferenceMetrics> Inference;
};
// Only the record's own members are listed; those of the four bases come in through the base list,
// and a base left out there would take its fields out of every walk over the heartbeat. In the
// tags below, omitempty leaves the inference key out when the map is empty.
BOOST_DESCRIBE_STRUCT(DailyHeartbeat, (Common, HeartbeatUsage, HeartbeatSystem, HeartbeatDevEnvs),
                      (Timestamp, GeneratedAt, EventsSentCount, EventsSentFromCache, AIWorkbenchRunning, Idle,
                       TotalContainerRuns, MustLogIn, LoggedIntoHub, HubID, HubIDWithoutDashes, Email, Organizations,
                       RegistryAddresses, DevContainerVSCodeStarted, DevContainerJetBrainsStarted,
                       HasEnabledCadenzaCloudEngine, VolumesCount, Inference))
NORVAK_TAGS(DailyHeartbeat, {"AIWorkbenchRunning", R"(case:"Pascal")"}, {"GeneratedAt", R"(case:"Snake")"},
            {"VolumesCount", R"(case:"Snake")"},
            {"Inference", R"(json:"inference,omitempty")"})

// A container exit with the base-image repositories its image was built on.
struct EventTrustedImage : Common {
  std::string Action;
  std::string ExecDuration;
  // A list, because an image can be built on more than one base repository.
  std::vector<std::string> Repos;
  std::vector<std::string> Types;
};
BOOST_DESCRIBE_STRUCT(EventTrustedImage, (Common), (Action, ExecDuration, Repos, Types))

}  // namespace norvak::corehost::analytics::data
