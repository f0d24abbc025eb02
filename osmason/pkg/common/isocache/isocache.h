// The cache of the host's ISO files on the data root: the VM mounts its ISOs from verified
// copies there, so that a start whose ISO is cached reads nothing from the Windows drive.
//
// Layout under the cache root: "entries/<name>/<digest>" is the copy of a file named <name>
// whose SHA-256 is <digest> (lower-case hexadecimal), and "entries/<name>/<digest>.hash"
// holds the digest. The ".hash" file is written only once the copy is flushed and verified,
// so a copy cut short (a crash, a kill) is never taken for a cached one. Entries of other
// names or digests are left alone.
#pragma once

#include <string>

#include "base/result.h"

namespace norvak::osmason::common::isocache {

class Cache {
 public:
  // root: the data root joined with "isocache".
  explicit Cache(std::string root) : root_(std::move(root)) {}

  // The path of the verified copy of source whose SHA-256 is digest, copying source into the
  // cache when that copy is not there yet. A copy that does not match digest is removed.
  base::Result<std::string> Copy(const std::string& source, const std::string& digest) const;

 private:
  std::string root_;
};

}  // namespace norvak::osmason::common::isocache
