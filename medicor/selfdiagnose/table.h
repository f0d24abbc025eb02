// The catalogue of self-diagnosis tests and their links, some of which follow the mode the
// desktop is set to.
#pragma once

#include <vector>

#include "medicor/selfdiagnose/selfdiagnose.h"

namespace norvak::medicor::selfdiagnose {

struct Table {
  test errorRoot, warningRoot;
  test appIsRunning, bootloaderHasVirtualizationEnabled, norvakCLIWorks, norvakEngineRunning,
      isPartOfNorvakUsersGroup, serviceAPIIsReachable, backendAPIIsReachable, proxyReachable, isPathOK,
      backendProcessesRunning, symlinksInstalled, vmRunning, vmStartWorks, hostHasVirtualizationSupport,
      hyperVFeatureAvailable, wslFeatureAvailable, virtualMachinePlatformAvailable,
      windowsContainersFeatureAvailable, wslCmdInstalled, wslDistrosInstalled, wslServiceRunning,
      availableDiskSpaceOnHost, availableDiskSpaceVM, wslFSCorruption, restrictionsEnabled, norvakAPIWorks,
      networksDisjoint, hasInternetAccess, wslTime, isNorvakLoginOK;

  // Every numbered test, in the order of their numbers.
  std::vector<test*> All();
};

// A fresh table with its links, the mode links from the settings as they read now.
std::unique_ptr<Table> NewTable();

// The program's table, built on first use (medicor builds it at start, before its command line).
Table& Tests();

}  // namespace norvak::medicor::selfdiagnose
