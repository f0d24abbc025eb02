/*
 * Builds the graph of self-diagnosis tests: nodes first receive their numbers, texts and checks,
 * then the links to their prerequisites, and two roots gather what counts as an error and what
 * counts as a warning. The links are plain pointers between members of one Table, so a linked
 * Table must stay at its address and may not be copied. Fixed links are assigned before the mode
 * links are appended, because an assignment would drop earlier ones. The settings are read while
 * the graph is built, so the shared table keeps the mode it found on first use.
 */
#include "medicor/selfdiagnose/table.h"

#include "base/no_destructor.h"
#include "common/pkg/paths/paths.h"
#include "medicor/selfdiagnose/checks.h"

namespace norvak::medicor::selfdiagnose {

namespace {

// Shared by the descriptions of the two WSL features. The text of hostHasVirtualizationSupport
// spells out the same address itself, so a change has to be made there too.
constexpr const char* kVirtualizationPage = "https://docs.norvak.example/desktop/troubleshoot/topics/#virtualization";

// Fills in the descriptive fields and the check but leaves DependsOn alone; the links are made
// once the nodes are filled in.
void set(test& t, int64_t id, const char* segment, const char* title, std::string description, check run) {
  t.ID = id;
  t.SegmentID = segment;
  t.Title = title;
  t.Description = std::move(description);
  t.run = std::move(run);
}

}  // namespace

// The pointers lead into this object and are valid as long as it lives. The roots have no number
// and are left out. Numbers have gaps, so a position is not an ID: hasInternetAccess has number 33
// but index 27. A new test must be added to this list by hand as well as to the struct and
// NewTable.
std::vector<test*> Table::All() {
  return {&appIsRunning,
          &bootloaderHasVirtualizationEnabled,
          &norvakCLIWorks,
          &norvakEngineRunning,
          &isPartOfNorvakUsersGroup,
          &serviceAPIIsReachable,
          &backendAPIIsReachable,
          &proxyReachable,
          &isPathOK,
          &backendProcessesRunning,
          &symlinksInstalled,
          &vmRunning,
          &vmStartWorks,
          &hostHasVirtualizationSupport,
          &hyperVFeatureAvailable,
          &wslFeatureAvailable,
          &virtualMachinePlatformAvailable,
          &windowsContainersFeatureAvailable,
          &wslCmdInstalled,
          &wslDistrosInstalled,
          &wslServiceRunning,
          &availableDiskSpaceOnHost,
          &availableDiskSpaceVM,
          &wslFSCorruption,
          &restrictionsEnabled,
          &norvakAPIWorks,
          &networksDisjoint,
          &hasInternetAccess,
          &wslTime,
          &isNorvakLoginOK};
}

std::unique_ptr<Table> NewTable() {
  // The Table lives on the heap, so handing the unique_ptr to the caller moves ownership without
  // moving the nodes that the links point to.
  auto tb = std::make_unique<Table>();
  Table& t = *tb;
  // The roots check nothing themselves. They still need a check that succeeds, since a test
  // without one is reported as not implemented; with it, a root fails through its prerequisites
  // alone.
  const check ok = [](const base::Context&) { return base::Error{}; };
  t.errorRoot.run = ok;
  t.warningRoot.run = ok;

  set(t.appIsRunning, 1, "appIsRunning", "is the application running?", "Is the Norvak Desktop application running?",
      checkForApp);
  set(t.bootloaderHasVirtualizationEnabled, 2, "bootloaderHasVirtualizationEnabled",
      "does the bootloader have virtualization enabled?",
      "The Norvak engine runs inside a Linux VM. Therefore Windows must boot with the Microsoft Hypervisor "
      "enabled.\nRun:\n bcdedit /set hypervisorlaunchtype auto\n",
      runBootloaderHasVirtualizationEnabled);
  set(t.norvakCLIWorks, 3, "norvakCLIWorks", "is the Norvak CLI working?",
      "The Norvak CLI is needed to build, share and run applications.", selfdiagnose::norvakCLIWorks);
  set(t.norvakEngineRunning, 4, "norvakEngineRunning", "is the Norvak engine running?",
      "The Norvak engine manages all containers and images on the host. Check the norvakd.log to see why it "
      "failed to start.",
      isNorvakEngineRunning);
  set(t.isPartOfNorvakUsersGroup, 5, "isPartOfNorvakUsersGroup", "is the user in the norvak-users group?",
      "The current user must be member of the norvak-users group. Press the Win + R keys to open Run, type "
      "lusrmgr.msc into Run, followed by Enter to open Local Users and Groups.",
      runIsPartOfNorvakUsersGroup);
  set(t.serviceAPIIsReachable, 6, "serviceAPIIsReachable", "is the Norvak Desktop Service responding?",
      "The Norvak Desktop Service is needed to start the Norvak engine. Open the list of Services and configure "
      "the Norvak Desktop Service to start automatically.",
      selfdiagnose::serviceAPIIsReachable);
  set(t.backendAPIIsReachable, 7, "backendAPIIsReachable", "is the backend responding?",
      "The corehost process is needed to start Norvak engine.", selfdiagnose::backendAPIIsReachable);
  set(t.proxyReachable, 10, "proxyReachable", "is the Norvak API proxy responding?",
      "The Norvak API proxy is needed to forward commands to Norvak engine.", selfdiagnose::proxyReachable);
  set(t.isPathOK, 13, "isPathOK", "is the $PATH ok?", "The directory containing the norvak CLI tools must be on the $PATH",
      findNorvakOnPATH);
  set(t.backendProcessesRunning, 14, "backendProcessesRunning", "are the backend processes running?",
      "Not all of the backend processes are running.", findBackendProcesses);
  set(t.symlinksInstalled, 15, "symlinksInstalled", "are the binary symlinks installed?",
      "The symlinks to the norvak CLI etc are needed for norvak commands to work.", checkSymlinks);
  set(t.vmRunning, 16, "vmRunning", "is the Osmason VM running?",
      "The Norvak engine runs inside a Linux VM. Therefore the VM must be running.", selfdiagnose::vmRunning);
  set(t.vmStartWorks, 17, "vmStartWorks", "can a VM be started?",
      "The Norvak engine runs inside a Linux VM. Therefore we must be able to start Virtual Machines.",
      selfdiagnose::vmStartWorks);
  set(t.hostHasVirtualizationSupport, 18, "hostHasVirtualizationSupport", "does the host support virtualization?",
      "The Norvak engine runs inside a Linux VM. Therefore the host must support virtualization.\n\nCheck that "
      "hardware-assisted virtualization (either Intel VMX or AMD SVM) and Data Execution Prevention (sometimes "
      "labeled XD or Execute Disable or NX) are enabled in your BIOS.\n\nCheck your bootloader is configured to "
      "launch Hyper-V.\n\nSee https://docs.norvak.example/desktop/troubleshoot/topics/#virtualization for "
      "Windows.\n    https://docs.norvak.example/desktop/install/mac/#incompatible-processors for Mac.\n    "
      "https://docs.norvak.example/desktop/install/linux/#kvm-virtualization-support for Linux.",
      runHostHasVirtualizationSupport);
  set(t.hyperVFeatureAvailable, 20, "hyperVFeatureAvailable", "is the Hyper-V Windows Feature enabled?",
      "The Hyper-V Windows Feature is needed to run Linux containers in a Hyper-V VM. This is an alternative to "
      "WSL 2.",
      selfdiagnose::hyperVFeatureAvailable);
  set(t.wslFeatureAvailable, 21, "wslFeatureAvailable", "is the WSL 2 Windows Feature enabled?",
      std::string("The Microsoft-Windows-Subsystem-Linux Windows Feature is needed to run containers in WSL 2.\nSee ") +
          kVirtualizationPage + "\n",
      selfdiagnose::wslFeatureAvailable);
  set(t.virtualMachinePlatformAvailable, 22, "virtualMachinePlatformAvailable",
      "is the Virtual Machine Platform Windows Feature enabled?",
      std::string("The Virtual Machine Platform Windows Feature is needed to use WSL 2.\nSee ") + kVirtualizationPage +
          "\n",
      selfdiagnose::virtualMachinePlatformAvailable);
  set(t.windowsContainersFeatureAvailable, 23, "windowsContainersFeatureAvailable",
      "is the Containers Windows Feature enabled?",
      "The Containers Windows Feature is needed to use Windows OSes inside containers.",
      selfdiagnose::windowsContainersFeatureAvailable);
  set(t.wslCmdInstalled, 24, "wslCmdInstalled", "is WSL installed?",
      "The Norvak engine runs inside a WSL environment. Therefore WSL must be installed. Try running `wsl "
      "--status`.",
      selfdiagnose::wslCmdInstalled);
  set(t.wslDistrosInstalled, 25, "wslDistrosInstalled", "are WSL distros installed?",
      "The Norvak engine uses several WSL distributions. Therefore these must be installed.",
      selfdiagnose::wslDistrosInstalled);
  set(t.wslServiceRunning, 26, "wslServiceRunning", "is the WSL LxssManager service running?",
      "The WSL LxssManager service must be running. Try running `sc config LxssManager start=auto` from an "
      "Administrator cmd.exe.",
      selfdiagnose::wslServiceRunning);
  set(t.availableDiskSpaceOnHost, 27, "availableDiskSpaceOnHost", "is there available disk space on the host?",
      "Verify free disk space on host. If it's filling up, we could get random error messages.",
      selfdiagnose::availableDiskSpaceOnHost);
  set(t.availableDiskSpaceVM, 28, "availableDiskSpaceVM", "is there available VM disk space?",
      "Verify the available VM disk space. Try running `norvak system prune` to clean up.",
      selfdiagnose::availableDiskSpaceVM);
  set(t.wslFSCorruption, 29, "wslFSCorruption", "is the WSL 2 Linux filesystem corrupt?",
      "If the WSL 2 Linux filesystem is corrupt then Norvak Desktop cannot start.\nThere is a known issue fixed in "
      "Windows Insider builds which can cause filesystem corruption, see:\n"
      "https://wsl.example/issues/filesystem-corruption .\n\nTry running \"wsl --shutdown\" to stop your WSL Virtual "
      "Machine. When it restarts it will\nrun a filesystem check and hopefully fix the problem.\n",
      selfdiagnose::wslFSCorruption);
  set(t.restrictionsEnabled, 30, "restrictionsEnabled", "is the pullgate authorized?",
      "Pullgate allow system administrators to control what containers can be pulled.", isRestrictionsEnabled);
  set(t.norvakAPIWorks, 31, "norvakAPIWorks", "does the Norvak API work?",
      "If the Norvak API is not available from the host then Norvak Desktop will not work correctly.",
      selfdiagnose::norvakAPIWorks);
  set(t.networksDisjoint, 32, "networksDisjoint", "do Norvak networks overlap with host IPs?",
      "If the subnet used by a Norvak network overlaps with an IP used by the host, then containers\nwon't be able "
      "to contact the overlapping IP addresses.\n\nTry configuring the IP address range used by networks: in your "
      "norvak-compose.yml.\nSee https://docs.norvak.example/compose/compose-file/#ipv4_address-ipv6_address",
      selfdiagnose::networksDisjoint);
  set(t.hasInternetAccess, 33, "hasInternetAccess", "does the host have Internet access?",
      "If the host does not have Internet access then containers will also not have Internet access.\n\nThe lack of "
      "Internet access could be caused by\n- physical disconnection: check your ethernet cable or Wifi network\n- "
      "the local network firewall policy: check with your IT department if access to norvak.example is expected "
      "to work\n- a VPN (or lack of one): try again with or without the VPN running",
      internetAccess);
  set(t.wslTime, 35, "wslTime", "is the VM time synchronized?",
      "The VM time must be in sync with the host, otherwise Norvak Desktop will not work correctly.\n\nEnsure you "
      "are using a modern WSL 2 kernel (see \"wsl --update\"). If this problem persists,\ntry manually "
      "synchronizing the VM clock with \"sudo hwclock -s\".",
      selfdiagnose::wslTime);
  set(t.isNorvakLoginOK, 37, "isNorvakLoginOK", "is the connection to Norvak working?",
      "Some functions require access to Norvak, possibly through a HTTP proxy.", selfdiagnose::isNorvakLoginOK);

  // The links that always exist.
  t.appIsRunning.DependsOn = {&t.hostHasVirtualizationSupport};
  // The order matters for the report: a test with several failed prerequisites names the first of
  // them. If both the engine and the path check fail, this one says that the engine is its failed
  // prerequisite.
  t.norvakCLIWorks.DependsOn = {&t.norvakEngineRunning, &t.isPathOK, &t.symlinksInstalled};
  t.norvakEngineRunning.DependsOn = {&t.vmRunning};
  t.isPartOfNorvakUsersGroup.DependsOn = {&t.vmRunning};
  // Both this test and proxyReachable wait for the backend processes, which in turn wait for the
  // VM, so a stopped VM is reported as the cause instead of two silent endpoints.
  t.backendAPIIsReachable.DependsOn = {&t.backendProcessesRunning};
  t.proxyReachable.DependsOn = {&t.backendProcessesRunning};
  t.backendProcessesRunning.DependsOn = {&t.vmRunning};
  // The middle of the longest chain. If the bootloader check fails, the failure passes through
  // hostHasVirtualizationSupport to appIsRunning and vmStartWorks, then to vmRunning,
  // norvakEngineRunning and norvakCLIWorks, none of which runs its own check. The bootloader check
  // is then the cause reported for that chain.
  t.vmRunning.DependsOn = {&t.appIsRunning, &t.vmStartWorks};
  t.vmStartWorks.DependsOn = {&t.hostHasVirtualizationSupport};
  t.wslFeatureAvailable.DependsOn = {&t.virtualMachinePlatformAvailable};
  t.wslCmdInstalled.DependsOn = {&t.wslFeatureAvailable};
  // wslFeatureAvailable is already a prerequisite of wslCmdInstalled. Naming it twice costs
  // nothing, as a test reached by several paths is evaluated once.
  t.wslDistrosInstalled.DependsOn = {&t.wslCmdInstalled, &t.wslFeatureAvailable};
  t.wslServiceRunning.DependsOn = {&t.wslFeatureAvailable};
  // The check runs commands inside the norvak-desktop distribution, so without that distribution
  // it could tell nothing about the filesystem.
  t.wslFSCorruption.DependsOn = {&t.wslDistrosInstalled};
  t.restrictionsEnabled.DependsOn = {&t.norvakEngineRunning};
  t.norvakAPIWorks.DependsOn = {&t.norvakEngineRunning, &t.symlinksInstalled};
  // The check asks the engine for its networks, so it makes sense only once the API answers.
  t.networksDisjoint.DependsOn = {&t.norvakAPIWorks};
  // The clock is read by running date in the norvak-desktop distribution, which needs the wsl
  // command and the distribution itself.
  t.wslTime.DependsOn = {&t.wslFeatureAvailable, &t.wslCmdInstalled, &t.wslDistrosInstalled};
  t.isNorvakLoginOK.DependsOn = {&t.norvakEngineRunning};

  // The links added at start, some by mode.
  t.hostHasVirtualizationSupport.DependsOn.push_back(&t.bootloaderHasVirtualizationEnabled);
  // The error walk follows this order. Disk space comes first and has no prerequisites, so it is
  // reported even if the whole VM chain fails.
  for (test* p : {&t.availableDiskSpaceOnHost, &t.availableDiskSpaceVM, &t.norvakAPIWorks, &t.norvakCLIWorks}) {
    t.errorRoot.DependsOn.push_back(p);
  }
  // Done before the settings are read for the first time here. Checks that run later, such as the
  // search of the VM's console log, take their folders from paths too.
  paths::Init(paths::ModeHost);
  // If the settings cannot be read, the link is left out and the table is still built. The error
  // has to be tested as well as the flag, because parseSettings can return values along with an
  // error.
  if (auto [s, err] = getSettings(); !err && s.UseWindowsContainers) {
    t.norvakEngineRunning.DependsOn.push_back(&t.windowsContainersFeatureAvailable);
  }
  // These follow the tests above in the walk. Several lead back to vmRunning, which has its
  // outcome by then and is not evaluated again.
  for (test* p : {&t.isPartOfNorvakUsersGroup, &t.isNorvakLoginOK, &t.backendAPIIsReachable, &t.proxyReachable,
                  &t.serviceAPIIsReachable}) {
    t.errorRoot.DependsOn.push_back(p);
  }
  // networksDisjoint needs norvakAPIWorks, which is under the error root as well. If the API is
  // down, that failure therefore shows up in both walks, as an error and as a warning, from a
  // single evaluation.
  t.warningRoot.DependsOn = {&t.hasInternetAccess, &t.networksDisjoint};
  t.errorRoot.DependsOn.push_back(&t.restrictionsEnabled);
  // A settings file holding an empty object counts as Hyper-V mode, so the link is made there too;
  // settings that fail to parse do not add it.
  if (auto [s, err] = getSettings(); !err && isHyperVMode(s)) {
    t.hostHasVirtualizationSupport.DependsOn.push_back(&t.hyperVFeatureAvailable);
  }
  // In WSL 2 mode the VM can start only if WSL works, so the WSL tests become prerequisites of
  // vmStartWorks and their failures travel up to the engine and the CLI.
  if (auto [s, err] = getSettings(); !err && isWSL2Mode(s)) {
    auto& deps = t.vmStartWorks.DependsOn;
    // Inserted at the end, so hostHasVirtualizationSupport stays the first prerequisite and the
    // first to be named. None of the five leads back to vmStartWorks, which keeps the graph free
    // of cycles; a new prerequisite must keep it so.
    deps.insert(deps.end(), {&t.wslCmdInstalled, &t.wslDistrosInstalled, &t.wslServiceRunning, &t.wslFSCorruption,
                             &t.wslTime});
  }
  return tb;
}

Table& Tests() {
  // The local static is built once, even if several threads call at the same time, and
  // NoDestructor leaves it alive at exit, so pointers to its tests hold until the process ends.
  // Callers share one set of nodes, along with the outcomes stored in them; a change of settings
  // needs a new table from NewTable.
  static base::NoDestructor<std::unique_ptr<Table>> table(NewTable());
  return **table;
}

}  // namespace norvak::medicor::selfdiagnose
