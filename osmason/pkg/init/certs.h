// The host's TLS certificates in the VM: the registry client files under /etc/norvak/certs.d
// and the host's authorities appended to the system bundle.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace norvak::osmason::init {

// Writes each client file under dir. A name that is absolute, holds "..", or would lead out
// of dir is refused; private keys are written 0600, everything else 0644.
base::Error WriteClientCertificates(const std::string& dir, const std::map<std::string, std::string>& client);

// Rebuilds bundle from its original (saved once as bundle + ".orig") followed by authorities.
base::Error MergeAuthorities(const std::string& bundle, const std::string& authorities);

}  // namespace norvak::osmason::init
