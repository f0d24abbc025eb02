// The Kubernetes files that the host hands over (the PKI tree, the CNI configuration),
// written under their folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "base/error.h"

namespace norvak::osmason::init::kubernetes {

// The mode of a file by its name: private keys are their owner's only.
mode_t PKIFileMode(const std::string& name);

// Writes each entry (a name relative to root, which may hold subfolders) with the mode that
// mode_of gives. A name that is empty, absolute or holds "..", and any link on the way,
// is refused: a name never leaves root. Folders are made 0755.
base::Error WriteTree(const std::map<std::string, std::string>& files, const std::string& root,
                      const std::function<mode_t(const std::string&)>& mode_of);

}  // namespace norvak::osmason::init::kubernetes
