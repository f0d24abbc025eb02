// The checks behind the self-diagnosis tests, and the pieces of them worth testing alone.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/system/system.h"
#include "medicor/selfdiagnose/selfdiagnose.h"

namespace norvak::engineclient::api::types::network {
struct Inspect;
}

namespace norvak::medicor::selfdiagnose {

// The host.
base::Error runBootloaderHasVirtualizationEnabled(const base::Context& ctx);
base::Error runHostHasVirtualizationSupport(const base::Context& ctx);
base::Error checkWindowsFeature(const base::Context& ctx, const std::string& name, const std::string& description);
base::Error hyperVFeatureAvailable(const base::Context& ctx);
base::Error wslFeatureAvailable(const base::Context& ctx);
base::Error virtualMachinePlatformAvailable(const base::Context& ctx);
base::Error windowsContainersFeatureAvailable(const base::Context& ctx);
base::Error availableDiskSpaceOnHost(const base::Context& ctx);
base::Error availableDiskSpaceVM(const base::Context& ctx);
// The PowerShell command that asks a disk image's used and total bytes: the path a quoted literal.
std::string diskImageCommand(const std::string& path);
// The verdict on that command's output.
base::Error diskImageFreeSpace(const std::string& output);
base::Error serviceAPIIsReachable(const base::Context& ctx);
base::Error runIsPartOfNorvakUsersGroup(const base::Context& ctx);
base::Error checkForApp(const base::Context& ctx);
base::Error findBackendProcesses(const base::Context& ctx);
base::Error checkProcesses(const std::vector<system::HostProcess>& processes, const std::vector<std::string>& wanted);
base::Error backendAPIIsReachable(const base::Context& ctx);
base::Error proxyReachable(const base::Context& ctx);
base::Error findNorvakOnPATH(const base::Context& ctx);
base::Error checkSymlinks(const base::Context& ctx);
base::Error internetAccess(const base::Context& ctx);
base::Error isNorvakLoginOK(const base::Context& ctx);
base::Error isRestrictionsEnabled(const base::Context& ctx);

// The maker's public web site (plain HTTP) and the sign-in service's address: settings
// NORVAK_WEBSITE_URL and NORVAK_LOGIN_URL, else the product's own.
std::string websiteURL();
std::string loginURL();

// The VM, the engine and WSL.
base::Error findStringInInit(const base::Context& ctx, const std::string& text);
base::Error vmStartWorks(const base::Context& ctx);
base::Error vmRunning(const base::Context& ctx);
base::Error isNorvakEngineRunning(const base::Context& ctx);
base::Error norvakAPIWorks(const base::Context& ctx);
base::Error norvakCLIWorks(const base::Context& ctx);
base::Result<std::vector<std::string>> externalIPs();
base::Error networksDisjoint(const base::Context& ctx);
base::Error assertNoOverlaps(const std::vector<std::string>& hostIPs,
                             const std::vector<engineclient::api::types::network::Inspect>& networks);
base::Error wslCmdInstalled(const base::Context& ctx);
base::Error wslDistrosInstalled(const base::Context& ctx);
// The verdict on the distribution list (as WSL writes it) and whether the data disk exists.
base::Error wslDistroList(const std::string& output);
base::Result<std::string> wslDataDiskExists();
base::Error wslServiceRunning(const base::Context& ctx);
base::Error wslFSCorruption(const base::Context& ctx);
base::Result<std::vector<std::string>> wslListDisks(const base::Context& ctx);
bool isExt4Issue(const std::string& line);
base::Error wslCheckErrorOnAttachedDisks(const std::string& line, const std::vector<std::string>& devices);
// The verdict on the kernel log against the attached devices.
base::Error kernelLogVerdict(const std::string& dmesg, const std::vector<std::string>& devices);
base::Error wslTime(const base::Context& ctx);
// The verdict on the VM's "date -u -Iseconds" output at the host's time now.
base::Error vmClockVerdict(const std::string& output, base::Time now);

// Lines as the checks read them: split at line feeds, a carriage return before one dropped;
// a line over 64 KiB ends the text.
std::vector<std::string> readLines(const std::string& text);

}  // namespace norvak::medicor::selfdiagnose
