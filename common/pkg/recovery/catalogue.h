// The catalogue of every recovery the system offers. Entries are process-wide values that
// nothing changes; a component specialises one with WithMetadata. Inline, so that they
// exist before any constant of a file that includes this header.
#pragma once

#include <memory>
#include <string>

#include "common/pkg/recovery/recovery.h"

namespace norvak::recovery {

// Addresses behind the documentation links of the messages.
inline const std::string kDocsPrivilegedHelper = "https://docs.norvak.com/desktop/setup/install/windows-permission-requirements/";
inline const std::string kDocsWindowsRequirements = "https://docs.norvak.com/desktop/setup/install/windows-install/#system-requirements";
inline const std::string kDocsTroubleshooting = "https://docs.norvak.com/desktop/troubleshoot-and-support/troubleshoot/";
inline const std::string kDocsDiagnoseTerminal = "https://docs.norvak.com/desktop/troubleshoot-and-support/troubleshoot/#diagnose-from-the-terminal";
inline const std::string kDocsVirtualization = "https://docs.norvak.com/desktop/troubleshoot-and-support/troubleshoot/topics/#virtualization";
inline const std::string kDocsVmmsStart = "https://learn.microsoft.com/virtualization/hyper-v-on-windows/quick-start/enable-hyper-v";
inline const std::string kDocsWslKernel = "https://learn.microsoft.com/windows/wsl/install-manual#step-4---download-the-linux-kernel-update-package";
inline const std::string kDocsWslTroubleshooting = "https://learn.microsoft.com/windows/wsl/troubleshooting";

namespace detail {
inline std::shared_ptr<const Recovery> Entry(std::string id, std::string title, std::string message,
                                             std::vector<Action> actions) {
  return std::make_shared<const Recovery>(std::move(id), std::move(title), std::move(message), std::move(actions));
}
inline std::string Link(const std::string& label, const std::string& url) { return "[" + label + "](" + url + ")"; }
inline const std::string kDiagnosticsTail =
    "If the issue persists, " + Link("collect diagnostics and submit an issue", kDocsDiagnoseTerminal) + ".";
inline const std::string kServiceNotRunningMessage =
    "The Privileged helper service is not running. The service runs in the background with SYSTEM privileges. "
    "Norvak Desktop needs the service to interact with privileged parts of Windows.\n\nTo learn more about the "
    "privileged helper service and the functions it provides, " +
    Link("visit the docs", kDocsPrivilegedHelper) +
    ".\n\nWould you like to start the service? Windows will ask you for elevated access.";
inline const std::string kGroupMembershipMissingMessage =
    "It looks like the current user is not a member of the 'norvak-users' group. Group membership is required to "
    "run the Norvak Desktop Service.\n\nPlease ensure the user is a member of the group and restart Norvak Desktop.";
inline const std::string kWslIntegrationActions[] = {"Restart the WSL integration", "Skip %{distroName} WSL distro"};
}  // namespace detail

inline const std::shared_ptr<const Recovery> NorvakServiceNotRunning =
    detail::Entry("NorvakServiceNotRunning", "Privileged helper service is not running",
                  detail::kServiceNotRunningMessage, {"Start service", "Quit"});
inline const std::shared_ptr<const Recovery> NorvakServiceNotRunningWSL =
    detail::Entry("NorvakServiceNotRunningWSL", "Privileged helper service is not running",
                  detail::kServiceNotRunningMessage, {"Start service", "Continue"});
inline const std::shared_ptr<const Recovery> NorvakServiceGroupMembershipMissing =
    detail::Entry("NorvakServiceGroupMembershipMissing", "Group membership check",
                  detail::kGroupMembershipMissingMessage, {"Quit"});
inline const std::shared_ptr<const Recovery> NorvakServiceGroupMembershipLogoutRequired = detail::Entry(
    "NorvakServiceGroupMembershipLogoutRequired", "Group membership check",
    "The current user is a member of the 'norvak-users' group, but the changes will only take effect after you log "
    "out and back in.\n\nTo continue, select Quit and log out and back in.",
    {"Quit"});
inline const std::shared_ptr<const Recovery> NorvakServiceGroupMembershipMissingWSL = detail::Entry(
    "NorvakServiceGroupMembershipMissingWSL", "Group membership check",
    detail::kGroupMembershipMissingMessage + " Alternatively, you can continue " +
        detail::Link("without the service", kDocsPrivilegedHelper) + ".",
    {"Continue", "Quit"});
inline const std::shared_ptr<const Recovery> NorvakServiceGroupMembershipLogoutRequiredWsl = detail::Entry(
    "NorvakServiceGroupMembershipLogoutRequiredWsl", "Group membership check",
    "The current user is a member of the 'norvak-users' group, but the changes will only take effect after you log "
    "out and back in.\n\n Select Quit and log out and back in or you can continue " +
        detail::Link("without the service", kDocsPrivilegedHelper) + ".",
    {"Continue", "Quit"});
inline const std::shared_ptr<const Recovery> HyperVFeatureNotSupported = detail::Entry(
    "HyperVFeatureNotSupported", "Norvak Desktop - Hyper-V not supported",
    "Hyper-V is not supported by your Windows version. " +
        detail::Link("Check the documentation for the minimum requirements", kDocsWindowsRequirements) + ".",
    {"Quit"});
inline const std::shared_ptr<const Recovery> HyperVFeatureNotEnabled =
    detail::Entry("HyperVFeatureNotEnabled", "Norvak Desktop - Hyper-V not enabled",
                  "Hyper-V is disabled. Enable Hyper-V, restart your machine, and then start Norvak Desktop.", {"Quit"});
inline const std::shared_ptr<const Recovery> HyperVServiceNotAvailable = detail::Entry(
    "HyperVServiceNotAvailable", "Norvak Desktop - VMMS is not available",
    "The Virtual Machine Management Service is not available.\nThe service may not be running. For more "
    "information, follow " +
        detail::Link("Microsoft's documentation", kDocsVmmsStart),
    {"Quit"});
inline const std::shared_ptr<const Recovery> HyperVServiceError =
    detail::Entry("HyperVServiceError", "Norvak Desktop - Hyper-V service error",
                  "An unexpected Hyper-V service error occurred.\nRestart your machine.", {"Quit"});
inline const std::shared_ptr<const Recovery> HyperVError = detail::Entry(
    "HyperVError", "Norvak Desktop - Hyper-V setup error",
    "An unexpected error occurred while setting up Norvak with HyperV. Restart Norvak Desktop to try again.\n\n" +
        detail::kDiagnosticsTail,
    {"Restart", "Quit"});
inline const std::shared_ptr<const Recovery> HyperVHypervisorNotPresent = detail::Entry(
    "HyperVHypervisorNotPresent", "Norvak Desktop - Hypervisor not present",
    "Check that hardware-assisted virtualization (either Intel VMX or AMD SVM) and Data Execution Prevention "
    "(sometimes labeled XD or Execute Disable or NX) are enabled in your BIOS.\n\nAlso make sure that your "
    "bootloader is configured to launch Hyper-V.\n\nFor more information, visit the " +
        detail::Link("docs", kDocsVirtualization) + ".",
    {});
inline const std::shared_ptr<const Recovery> WslDriveMissing = detail::Entry(
    "WslDriveMissing", "Norvak Desktop - WSL drive missing",
    "The Norvak Desktop WSL data distro drive is missing.\n\n If this issue persists, run \"wsl --unregister "
    "norvak-desktop-data\" before restarting Norvak Desktop. Note that unregistering the data distro will delete any "
    "previously created containers.",
    {"Restart", "Quit"});
inline const std::shared_ptr<const Recovery> WslKernelVersionTooLow = detail::Entry(
    "WslKernelVersionTooLow", "Norvak Desktop - WSL kernel version too low",
    "Norvak Desktop requires a newer WSL kernel version.\n\nUpdate the WSL kernel by running \"wsl --update\" or "
    "follow " +
        detail::Link("Microsoft's documentation", kDocsWslKernel) + ".",
    {});
inline const std::shared_ptr<const Recovery> WslUnresponsive = detail::Entry(
    "WslUnresponsive", "Norvak Desktop - WSL is unresponsive",
    "Norvak Desktop is unable to communicate with the Windows Subsystem for Linux.\n\nRestart WSL and run Norvak "
    "Desktop again, or restart your machine. For more information, visit " +
        detail::Link("Microsoft's documentation", kDocsWslTroubleshooting) + ".",
    {});
inline const std::shared_ptr<const Recovery> WslDistroDirectoryError = detail::Entry(
    "WslDistroDirectoryError", "Norvak Desktop - Cannot prepare the WSL distro directory",
    "An unexpected error occurred while preparing a WSL distro destination directory.\n\n Either shut down WSL with "
    "`wsl --shutdown` and reopen Norvak Desktop, or reboot your machine. " +
        detail::kDiagnosticsTail,
    {});
inline const std::shared_ptr<const Recovery> WslVmCreationFailed = detail::Entry(
    "WslVmCreationFailed", "Norvak Desktop - Windows Hypervisor is not present",
    "Norvak Desktop is unable to detect a Hypervisor.\n\nHardware assisted virtualization and Data Execution "
    "Protection must be enabled in the BIOS. For more information, visit the " +
        detail::Link("documentation", kDocsVirtualization) + ".",
    {});
inline const std::shared_ptr<const Recovery> WslCommandError = detail::Entry(
    "WslCommandError", "Norvak Desktop - Unexpected WSL error",
    "An unexpected error occurred while executing a WSL command. \n\nEither shut down WSL down with `wsl "
    "--shutdown`, and/or reboot your machine. You can also try reinstalling WSL and/or Norvak Desktop. " +
        detail::kDiagnosticsTail,
    {});
inline const std::shared_ptr<const Recovery> WindowsContainersNotSupported = detail::Entry(
    "WindowsContainersNotSupported", "Norvak Desktop - Windows containers not supported",
    "Windows containers are not supported by your Windows version. " +
        detail::Link("Check documentation for minimum requirements", kDocsWindowsRequirements) + ".",
    {});
inline const std::shared_ptr<const Recovery> WindowsContainersNotEnabled = detail::Entry(
    "WindowsContainersNotEnabled", "Norvak Desktop - Windows containers not enabled",
    "The Windows containers feature is disabled. Enable it using the following PowerShell script (in an "
    "administrative PowerShell) and then restart your computer before using Norvak Desktop:\n\n"
    "Enable-WindowsOptionalFeature -Online -FeatureName $(\"Microsoft-Hyper-V\", \"Containers\") -All",
    {});
inline const std::shared_ptr<const Recovery> WindowsContainersDaemonConfigError = detail::Entry(
    "WindowsContainersDaemonConfigError", "Norvak Desktop - Windows daemon configuration error",
    "An error occurred while retrieving or applying the Windows daemon configuration file. Reset the configuration "
    "or modify the file at ~/.norvak/windows-daemon.json and restart Norvak Desktop.",
    {"Reset daemon config", "Quit"});
inline const std::shared_ptr<const Recovery> WslAbruptStop = detail::Entry(
    "WslAbruptStop", "Norvak Desktop - WSL distro terminated abruptly",
    "A WSL distro that Norvak Desktop relies on has exited unexpectedly. This usually happens as a result of an "
    "external entity terminating WSL (e.g. running wsl --shutdown). Restart Norvak Desktop. " +
        detail::kDiagnosticsTail,
    {"Restart", "Quit"});
inline const std::shared_ptr<const Recovery> UnhandledError = detail::Entry(
    "UnhandledError", "An unexpected error occurred",
    "Norvak Desktop encountered an unexpected error and needs to close.\n\nSearch our " +
        detail::Link("troubleshooting documentation", kDocsTroubleshooting) +
        " to find a solution or workaround. Alternatively, you can gather a diagnostics report and submit a support "
        "request or GitHub issue.",
    {"Quit", "Reset to factory defaults"});
inline const std::shared_ptr<const Recovery> VMHasShutdown = detail::Entry(
    "VMHasShutdown", "VM has shutdown",
    "The Component %{componentName} in the VM encountered an unexpected error.\nRestart Norvak Desktop. " +
        detail::kDiagnosticsTail,
    {});
inline const std::shared_ptr<const Recovery> KubectlLocked = detail::Entry(
    "KubectlLocked", "The kubectl config is locked",
    "The kubectl config cannot be modified because it is locked. This is may be due to an incorrect termination of "
    "a previous session. You can either unlock it or wait and try again.",
    {"Unlock", "Wait in the background"});
inline const std::shared_ptr<const Recovery> WslIntegration =
    detail::Entry("WslIntegration", "Unable to set up the WSL integration",
                  "An error occurred while setting up the WSL integration. Try again.",
                  {"Restart the WSL integration", "Disable the WSL integration"});
inline const std::shared_ptr<const Recovery> WslIntegrationTimeout = detail::Entry(
    "WslIntegrationTimeout", "Norvak Desktop - WSL integration timeout",
    "A timeout occurred while waiting for a WSL integration agent to become ready.\n\nThis can occur when starting "
    "after an abrupt termination. Shut down WSL with `wsl --shutdown` and restart Norvak Desktop again. " +
        detail::kDiagnosticsTail,
    {});
inline const std::shared_ptr<const Recovery> WslIntegrationDistroWatcher = detail::Entry(
    "WslIntegrationDistroWatcher", "Norvak Desktop - WSL integration default distro error",
    "The WSL distro watcher returned an error. Without it, Norvak Desktop cannot detect WSL distro changes. Restart "
    "to try running it again or continue without it.",
    {"Restart", "Continue"});
inline const std::shared_ptr<const Recovery> WslDistroProxyNotRunning = detail::Entry(
    "WslDistroProxyNotRunning", "Norvak Desktop - %{distroName}",
    "WSL integration with distro '%{distroName}' unexpectedly stopped. Do you want to restart it?",
    {detail::kWslIntegrationActions[0], detail::kWslIntegrationActions[1]});
inline const std::shared_ptr<const Recovery> WslDistroProxyTimeout = detail::Entry(
    "WslDistroProxyTimeout", "Norvak Desktop - %{distroName}",
    "WSL integration with distro '%{distroName}' timed out. Do you want to restart it?",
    {detail::kWslIntegrationActions[0], detail::kWslIntegrationActions[1]});
inline const std::shared_ptr<const Recovery> EnableWslDistroMounts = detail::Entry(
    "EnableWslDistroMounts", "Norvak Desktop - Cross-distro mounts are not enabled",
    "Cross distro mounts are not enabled for distro '%{distroName}'. Either enable it and restart the distro, or "
    "select Cancel to disable the WSL integration with this distro.",
    {"Enable", "Cancel"});
inline const std::shared_ptr<const Recovery> WslUpdateAccessDenied = detail::Entry(
    "WslUpdateAccessDenied", "Norvak Desktop - WSL update access denied",
    "Norvak Desktop was unable to update WSL.\n\nThis can occur if a request for elevated access was "
    "denied.\nRestart Norvak Desktop to try again.\n\n" +
        detail::kDiagnosticsTail,
    {"Restart", "Quit"});
inline const std::shared_ptr<const Recovery> WslVirtualMachinePlatformNotEnabled = detail::Entry(
    "WslVirtualMachinePlatformNotEnabled", "Norvak Desktop - Virtual Machine Platform not enabled",
    "Virtual Machine Platform is not enabled. Enable it using the following PowerShell script (in an administrative "
    "PowerShell) and then restart your computer before using Norvak Desktop:\n\n"
    "Enable-WindowsOptionalFeature -Online -FeatureName VirtualMachinePlatform",
    {});
inline const std::shared_ptr<const Recovery> WslUpdateFailed = detail::Entry(
    "WslUpdateFailed", "Norvak Desktop - WSL update failed",
    "An error occurred while updating WSL.\n\nEither restart Norvak Desktop to try again or manually update WSL "
    "with wsl --update.\n\n" +
        detail::kDiagnosticsTail,
    {"Restart", "Quit"});
inline const std::shared_ptr<const Recovery> WslUpdateRequired =
    detail::Entry("WslUpdateRequired", "Norvak Desktop - WSL update required",
                  "You can update automatically or manually with `wsl --update`", {"Update WSL automatically", "Quit"});
inline const std::shared_ptr<const Recovery> WSLManualUpdateRequired = detail::Entry(
    "WSLManualUpdateRequired", "Norvak Desktop - WSL update failed",
    "An error occurred while updating WSL.\n\nYou can manually update using `wsl --update`.\n\n" +
        detail::kDiagnosticsTail,
    {"Quit"});
inline const std::shared_ptr<const Recovery> InstallationBinaryNotFound =
    detail::Entry("InstallationBinaryNotFound", "Norvak Desktop - Installation binary not found",
                  "Norvak Desktop installation binary not found. Reinstall Norvak Desktop.", {"Quit"});
inline const std::shared_ptr<const Recovery> WslNorvakDistroInstallationFailure = detail::Entry(
    "WslNorvakDistroInstallationFailure", "Norvak Desktop distro installation failed",
    "Norvak Desktop was unable to configure its WSL2 distributions. Select Recover to try to recover from the "
    "failure. " +
        detail::kDiagnosticsTail,
    {"Recover WSL distro", "Quit"});
inline const std::shared_ptr<const Recovery> WslDataDistroKeepAliveFailedToStart = detail::Entry(
    "WslDataDistroKeepAliveFailedToStart", "Norvak Desktop distro installation timeout",
    "A timeout occurred while setting up Norvak in WSL. Restart Norvak Desktop. " + detail::kDiagnosticsTail,
    {"Restart", "Quit"});
inline const std::shared_ptr<const Recovery> SetNorvakCLIContext = detail::Entry(
    "SetNorvakCLIContext", "Ensuring Norvak CLI uses the Norvak Desktop context",
    "An unexpected error occurred while ensuring the right Norvak CLI context is used. Retry or check the Norvak CLI "
    "context configuration using the `norvak context` command.",
    {"Restart", "Quit"});
inline const std::shared_ptr<const Recovery> AppFactoryReset = detail::Entry(
    "AppFactoryReset", "Norvak Desktop factory reset",
    "An unexpected issue occurred while resetting Norvak Desktop to factory default. Retry or continue to startup.",
    {"Continue", "Retry"});
inline const std::shared_ptr<const Recovery> RecoveryIntegrityRepairFailed = detail::Entry(
    "RecoveryIntegrityRepairFailed", "Norvak Desktop - Partial repair executed",
    "An unexpected error occurred preventing the repair of all components. You may not have permission to repair "
    "all files, or another application may be overriding your configuration. Norvak Desktop will retry at the next "
    "start-up.",
    {"Quit"});

}  // namespace norvak::recovery
