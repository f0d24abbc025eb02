// Sharing the command-line configuration of a distribution with the Windows user's profile:
// the context store becomes a link to the Windows store (after merging in what only the
// distribution had), and single folders or files become links to their Windows copies.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "cli/context/store/store.h"

namespace norvak::osmason::guestlink {

enum class contextSyncStrategy { syncNoop, syncCreateLink, syncRetargetLink, syncMergeAndLink };

// Links the distribution's store folder local to the Windows store folder windows.
base::Error syncContextStores(const std::string& local, const std::string& windows);
base::Result<contextSyncStrategy> detectContextSyncStrategy(const std::string& local, const std::string& windows);

base::Error copyContexts(cli::context::store::Store& source, cli::context::store::Store& target);
// Copies one context, under its own name or the first free "<name>-<n>".
base::Error copyContext(const std::string& name, cli::context::store::Store& source, cli::context::store::Store& target);
// Whether the name is free in the target; a lookup that fails other than "not found" is that
// error, which ends a search for a free name.
base::Result<bool> isContextNameAvailable(cli::context::store::Store& target, const std::string& name);

// Makes linkPath (where "~" at the front is the home folder) a link to windowsPath.
base::Error linkPathToWindows(const std::string& windowsPath, std::string linkPath);

base::Result<bool> equalPaths(const std::string& a, const std::string& b);
// The same last element in the same parent folder, which may be reached under two spellings.
base::Result<bool> equalParentDir(const std::string& a, const std::string& b);

// The commands.
base::Error syncContextStoreCommand(const std::string& windowsStore);
base::Error syncHomeSubdirCommand(const std::string& windowsFolder);
base::Error syncFileCommand(const std::string& windowsPath, const std::string& linkPath);

}  // namespace norvak::osmason::guestlink
