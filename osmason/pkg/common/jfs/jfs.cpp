#include "osmason/pkg/common/jfs/jfs.h"

#include <memory>

#include "common/pkg/logger/logger.h"
#include "engineclient/client/client.h"
#include "osmason/pkg/common/jfs/fuse/jfs.h"
#include "osmason/pkg/common/jfs/handlers/handlers.h"
#include "osmason/pkg/common/jfs/manager/manager.h"
#include "platform/filepath.h"

namespace norvak::osmason::common::jfs {
namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("jfs"));
  return *log;
}

}  // namespace

base::Error Run(const base::Context& ctx, platform::Listener& listener, const Options& opts) {
  if (auto err = platform::MkdirAll(opts.mountpoint, 0700)) return base::NewPathError("mkdirAll", opts.mountpoint, err);
  auto store = db::NewDB(platform::Join(opts.storeDir, db::kFile));
  if (!store.ok()) return store.error();
  struct closeStore {
    db::Db& d;
    ~closeStore() {
      if (auto err = d.Close()) Log().Errorf("%v", err);
    }
  } closing{**store};
  // The VM's own engine client: the host's default options name host paths, which the VM lacks.
  auto client = engineclient::client::NewClientWithOpts(
      {engineclient::client::WithHost(opts.engineHost),
       engineclient::client::WithHTTPHeaders({{"User-Agent", "Norvak-Desktop-VM"}})});
  if (!client.ok()) return client.error();
  auto m = std::make_shared<manager::Manager>(*store);
  auto checker = std::make_shared<fuse::PidContainerAccessChecker>(fuse::NewNorvakApi(*client), m);
  auto fs = fuse::NewJFS(checker, opts.mountpoint);
  if (!fs.ok()) return fs.error();
  // Declared after the store's closer: the file system is unmounted first.
  struct unmount {
    fuse::JFS& fs;
    ~unmount() {
      if (auto err = fs.Unmount()) Log().Errorf("%v", err);
    }
  } unmounting{**fs};
  if (auto err = fuse::PreloadSecrets(ctx, **fs, **store)) return err;
  handlers::Handler handler(*fs, m);
  auto server = handlers::NewIpcServer(handler);
  return server->Run(ctx, listener);
}

}  // namespace norvak::osmason::common::jfs
