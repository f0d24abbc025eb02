// Unpacks tar streams below a folder of the VM.
#pragma once

#include <string_view>

#include "base/error.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::tarcache {

// Unpacks the archive below directory, entry by entry in archive order, except that
// symbolic and hard links are made after every other entry. Nothing is ever written outside
// directory: every path is resolved beneath it by the kernel, and once the links stand (all
// of them, or those made before one failed) each link whose destination leaves it is removed
// again and fails the extraction. The first failure stops the work and
// is returned; what was written until then stays.
struct UntarOptions {
  // Folders above an entry that the archive does not list are made (0755), as image layers
  // written without their folder entries need.
  bool makeParents = false;
};
base::Error UntarTo(httpclient::ReadCloser& in, std::string_view directory, UntarOptions options = {});

}  // namespace norvak::tarcache
