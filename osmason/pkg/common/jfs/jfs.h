// The secrets service on the guest-service socket "jfs.sock": the store, the access manager
// and the secrets file system of one run, and the API that changes them.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "osmason/pkg/common/jfs/db/db.h"
#include "platform/conn.h"

namespace norvak::osmason::common::jfs {

struct Options {
  std::string mountpoint = "/run/jfs";
  // Holds "store.db"; the data disk's mount prepares it.
  std::string storeDir = db::kDir;
  std::string engineHost = "unix:///var/run/norvak.sock";
};

// The service's whole life: mounts the file system with a file per stored secret, serves the
// API on listener until ctx ends, then unmounts and closes the store.
base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, const Options& opts = {});
// The same served from the event loop, holding no thread between requests: returns at once, and
// calls finish with what Run would return once all is unmounted and closed. The listener lives
// until then.
void Start(const base::Context& ctx, netconn::SocketListener& listener, const Options& opts,
           std::function<void(base::Error)> finish);

}  // namespace norvak::osmason::common::jfs
