#include "osmason/pkg/common/jfs/jfs.h"

#include <future>
#include <memory>

#include "common/pkg/ipc/server.h"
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

base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, const Options& opts) {
  std::promise<base::Error> done;
  Start(ctx, listener, opts, [&done](base::Error err) { done.set_value(std::move(err)); });
  return done.get_future().get();
}

void Start(const base::Context& ctx, netconn::SocketListener& listener, const Options& opts,
           std::function<void(base::Error)> finish) {
  if (auto err = platform::MkdirAll(opts.mountpoint, 0700)) return finish(base::NewPathError("mkdirAll", opts.mountpoint, err));
  auto store = db::NewDB(platform::Join(opts.storeDir, db::kFile));
  if (!store.ok()) return finish(store.error());
  // What one run holds, let go in this order once the server has stopped: the server and its
  // handler, then the file system is unmounted, then the store is closed.
  struct Running {
    std::shared_ptr<db::Db> store;
    std::shared_ptr<fuse::JFS> fs;
    std::unique_ptr<handlers::Handler> handler;
    std::unique_ptr<ipc::Server> server;
    ~Running() {
      handler.reset();
      if (fs) {
        if (auto err = fs->Unmount()) Log().Errorf("%v", err);
      }
      if (auto err = store->Close()) Log().Errorf("%v", err);
    }
  };
  auto run = std::make_shared<Running>();
  run->store = *store;
  // The VM's own engine client: the host's default options name host paths, which the VM lacks.
  auto client = engineclient::client::NewClientWithOpts(
      {engineclient::client::WithHost(opts.engineHost),
       engineclient::client::WithHTTPHeaders({{"User-Agent", "Norvak-Desktop-VM"}})});
  if (!client.ok()) return finish(client.error());
  auto m = std::make_shared<manager::Manager>(*store);
  auto checker = std::make_shared<fuse::PidContainerAccessChecker>(fuse::NewNorvakApi(*client), m);
  auto fs = fuse::NewJFS(checker, opts.mountpoint);
  if (!fs.ok()) return finish(fs.error());
  run->fs = *fs;
  if (auto err = fuse::PreloadSecrets(ctx, **fs, **store)) {
    run.reset();
    return finish(err);
  }
  run->handler = std::make_unique<handlers::Handler>(*fs, m);
  run->server = handlers::NewIpcServer(*run->handler);
  ipc::Server& server = *run->server;
  server.Start(ctx, listener, {}, [run, finish = std::move(finish)](base::Error err) mutable {
    // The server goes once its shutdown, this callback, has returned.
    std::unique_ptr<ipc::Server> last = std::move(run->server);
    run.reset();
    finish(std::move(err));
  });
}

}  // namespace norvak::osmason::common::jfs
