/*
 * Builds, on first use, one fixed list that pairs a feature's key with its record: display name,
 * type, starting state and up to three texts. A small helper turns the short argument lists into
 * records, and the accessor hands out a read-only reference to the single shared list. The list
 * keeps the order in which its rows are written, and a caller looking for one key has to scan for
 * it. Nothing here changes a row after the list is built or consults a cache or a server.
 */
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/features/manager.h"

namespace norvak::corehost::features {

namespace {

// Builds one record from positional arguments, so their order carries the meaning. The three texts
// default to empty: the IPv6 row gives just a name, a type and a state, and its Label, Description
// and UserFacingDescription stay "". A row that needs a later text must fill the earlier ones:
// BuildsViewGABanner passes "", "" so that its sentence lands in UserFacingDescription and not in
// Label. The two strings before the flag have the same type, so swapping them compiles without
// complaint.
Feature Row(std::string name, std::string type, bool on, std::string label = {}, std::string description = {},
            std::string user_facing = {}) {
  Feature f;
  // The display name, not the key: the row keyed "IdleBalloon" has the Name "Idle Balloon". The
  // key stays outside the record, as the first half of the pair.
  f.Name = std::move(name);
  // Stored as given, with no check of the spelling. The rows use two values, "unleash" and
  // "internal", so a mistyped one would become a third type unnoticed.
  f.Type = std::move(type);
  // The state written in the table. Five rows start on: SidebarLayout, WSL2MonoDistroP1,
  // ContainerdV2Notification, DesktopSegmentTracking and TrayMenuV2.
  f.Enabled = on;
  // The fourth argument lands here even when it reads like a description: the long sentence of the
  // Stage row is its Label, and its Description is empty.
  f.Label = std::move(label);
  f.Description = std::move(description);
  f.UserFacingDescription = std::move(user_facing);
  return f;
}

}  // namespace

// Returns the same list on each call, by reference, so a caller that wants to alter a record has
// to copy it first. To add a feature, add a row. The vector does not reject a key that appears
// twice: both rows would be kept, and a scan from the front would meet the earlier one, so keys
// have to be kept unique by hand.
const std::vector<std::pair<FeatureName, Feature>>& AvailableFeatures() {
  // A function-local static is initialised once, on the first call, and the language makes
  // concurrent first calls wait for it. NoDestructor keeps the vector from being destroyed at
  // exit, so references handed out earlier stay valid while other statics are torn down. The outer
  // string of a pair is the key; adjacent string literals inside a row are joined into one text,
  // so a line broken in mid-sentence needs its space inside the quotes.
  static const base::NoDestructor<std::vector<std::pair<FeatureName, Feature>>> table(std::vector<std::pair<FeatureName, Feature>>{
      {"AskQuillonDesktop", Row("Ask Quillon", "unleash", false)},
      {"NightlyBuilds",
       Row("Nightly builds", "internal", false, "Enable nightly builds", "Switch the application update to the night builds")},
      {"ExternalRegistry", Row("External registry", "unleash", false)},
      {"BuildsViewEAPBanner", Row("Builds view EAP banner", "unleash", false, "", "", "Displays build EAP sign-up")},
      {"BuildsViewGABanner",
       Row("Builds view GA banner", "unleash", false, "", "", "Displays next gen Norvak build sign-up")},
      {"TrackTrustedImages", Row("Track Trusted Images", "unleash", false)},
      {"IdleBalloon", Row("Idle Balloon", "unleash", false, "Balloon VM memory when idle",
                          "When this is set, the system will balloon VM memory when idle")},
      {"GSExtensionsTest", Row("Getting started extensions test", "unleash", false)},
      {"LearningCenterAIML", Row("Learning center AI/ML", "unleash", false)},
      {"SidebarLayout", Row("Sidebar Layout", "unleash", true, "Enables new Sidebar Layout for Norvak Desktop")},
      {"NorvakProjects", Row("Norvak projects", "unleash", false)},
      {"InAppFeedback", Row("In-app feedback", "unleash", false)},
      {"Cadenza", Row("Cadenza", "internal", false, "Enables Cadenza")},
      {"Stage", Row("Stage", "internal", false,
                    "Connects to the staging registry and account service instead of production; quit and reopen the "
                    "application for the change to take effect")},
      {"VolumesCloudBackup", Row("Volumes cloud backup", "unleash", false)},
      {"LookwardHealthScoresDesktop", Row("Lookward health scores", "unleash", false)},
      {"LookwardHealthScoresDesktopShowBadge", Row("Lookward health scores badge", "unleash", false)},
      {"LookwardNotifications", Row("Lookward notifications", "unleash", false)},
      {"LookwardLegacyPlansAreDeprecated", Row("Lookward legacy plans deprecated", "unleash", false)},
      {"LookwardNewLayersListUI", Row("Lookward new layers list", "unleash", false)},
      {"LookwardRemediationDialog", Row("Lookward remediation dialog", "unleash", false)},
      {"WSL2MonoDistroP1",
       Row("WSL2 mono-distro", "internal", true, "WSL2 mono-distro mode",
           "Enables the mono-distro mode for the WSL2 engine in Norvak Desktop (requires factory reset to enable or "
           "disable)")},
      {"WSL2MonoDistroMigrationP2_1_1", Row("WSL2 mono-distro migration", "unleash", false,
                                            "WSL2 migrate to mono-distro",
                                            "Enables migration to mono-distro mode for the WSL2 engine")},
      {"DesktopTerminal", Row("Desktop terminal", "unleash", false)},
      {"ComposeAutoFileShares", Row("Compose: Automatic Synchronized File Share management", "unleash", false)},
      {"ContainerdV2Notification",
       Row("Containerd: Enables showing the containerd image store notification", "unleash", true)},
      {"KubernetesReportErrors", Row("Kubernetes: Report cluster start errors", "unleash", false)},
      {"NorvakPublicImageUsage", Row("Norvak Public Image Usage", "unleash", false)},
      {"DesktopSegmentTracking", Row("Segment usage tracking", "unleash", true,
                                     "Use Segment for Norvak Desktop usage tracking",
                                     "Use Segment for Norvak Desktop usage tracking")},
      {"DesktopPelvorTracking", Row("Norvak Pelvor usage tracking", "unleash", false,
                                    "Use Pelvor for Norvak Desktop usage tracking",
                                    "Use Pelvor for Norvak Desktop usage tracking")},
      {"DesktopModules",
       Row("Desktop modules", "unleash", false, "Allow updating Desktop modules", "Allow updating Desktop modules")},
      {"IPv6", Row("IPv6 support", "internal", false)},
      {"DataTransferBanner", Row("Data transfer banner", "unleash", false)},
      {"DesktopContentSecurityPolicy", Row("Desktop content security policy", "unleash", false)},
      {"LoginPromptV2", Row("Login prompt v2", "unleash", false)},
      {"LoginUpdatePrompt", Row("Login update prompt", "unleash", false)},
      {"SignInNudge", Row("Sign-in nudge", "unleash", false)},
      {"CentralizedAdminSettingsMVP", Row("Centralized admin settings", "unleash", false)},
      {"SupportTicketFlow", Row("Support ticket flow", "unleash", false)},
      {"MinimumWSLVersion", Row("Minimum WSL Version", "unleash", false, "Enables the minimum WSL version check")},
      {"Translume", Row("Translume", "unleash", false)},
      {"CliCompletions", Row("CLI completions", "unleash", false)},
      {"KubernetesDashboard", Row("Kubernetes dashboard", "unleash", false)},
      {"ContainerdEnableByDefault", Row("Make containerd the default image store", "unleash", false,
                                        "Enables the containerd image store by default on new installations")},
      {"ContainerdEnableAfterReset", Row("Enable containerd after reset", "unleash", false,
                                         "Enables the containerd image store when the user resets data")},
      {"HideSkipBtn", Row("Hide skip button", "unleash", false)},
      {"CreateContainer", Row("Create container", "unleash", false)},
      {"VWOIntegration", Row("VWO Integration", "unleash", false, "Enables VWO Integration")},
      {"LogsExplorerM1", Row("Logs explorer", "unleash", false)},
      {"DesktopOverview", Row("Desktop overview", "unleash", false)},
      {"NetworkingUI", Row("Networking view", "unleash", false)},
      {"NorvakFileStepMetadata", Row("Norvakfile step metadata", "unleash", false)},
      {"SidebarSettingsButton", Row("Sidebar settings button", "unleash", false)},
      {"ConsolidatedSurveysM0", Row("Consolidated surveys", "unleash", false)},
      {"RAGDevelopmentM4", Row("RAG development", "unleash", false)},
      {"TrayMenuV2", Row("Tray menu V2", "unleash", true, "Reimplements the tray menu to be faster and more reliable")},
      {"ElectronStatePersistence", Row("State persistence", "unleash", false)},
      {"NorvakCloud", Row("Norvak Cloud", "unleash", false, "Adds Norvak Cloud functionality")},
      {"DashboardContainerSyncV2", Row("Dashboard container sync v2", "unleash", false)},
      {"InferenceAvailable", Row("Inference available", "unleash", false)},
      {"TrackComposeCliCommands",
       Row("Track every compose cli command", "unleash", false, "Track every compose cli command")},
  });
  // The static is const, so the cast drops that const for the call to get(). The function's return
  // type puts it back, and callers see a const vector.
  return const_cast<base::NoDestructor<std::vector<std::pair<FeatureName, Feature>>>&>(table).get();
}

}  // namespace norvak::corehost::features
