// The registry access policy as the VM enforces it: the shared allow list, rebuilt from the
// backend's wire form entry by entry.
#pragma once

#include "common/pkg/backend/registryaccess/registryaccess.h"
#include "common/pkg/registryaccesstypes/registryaccesstypes.h"

namespace norvak::osmason::init::dns::leases {

using registryaccesstypes::Access;
using registryaccesstypes::Download;
using registryaccesstypes::IPText;
using registryaccesstypes::Net;
using registryaccesstypes::ParseNet;
using registryaccesstypes::Times;
using registryaccesstypes::Value;

Download PolicyToDownload(const backend::registryaccess::Policy& p);

}  // namespace norvak::osmason::init::dns::leases
