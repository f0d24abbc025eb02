#include "osmason/pkg/init/fs/task.h"

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/sync.h"
#include "osmason/pkg/init/fs/fs.h"
#include "osmason/pkg/init/fs/log.h"

namespace norvak::osmason::init {

base::Error RunFileSharing(const base::Context& ctx, FileSharingTask task) {
  using namespace fs;
  auto set = [](std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  if (!task.metadataReady(ctx)) return {};
  FUSEServerConfig cfg;
  cfg.fsAddr = FileServerAddr(task.cmdline, task.forwardDir);
  set(cfg.eventSocket, task.eventSocket);
  set(cfg.mountSocket, task.mountSocket);
  set(cfg.hostMount, task.hostMount);
  set(cfg.events.injectDir, task.injectDir);
  MountOptions mopts{.mountSocket = cfg.mountSocket, .hostMount = cfg.hostMount, .localVM = task.localVM};
  mopts.settings = task.settings;
  mopts.hostInfo = task.hostInfo;
  std::string modeFile(kModeFile);
  set(modeFile, task.modeFile);

  auto server = FUSEServer::New(cfg);
  if (!server.ok()) return server.error();
  std::ifstream in(modeFile, std::ios::binary);
  if (!in) return base::Wrap(base::Errno(errno), base::Sprintf("reading file %s", modeFile));
  std::stringstream word;
  word << in.rdbuf();
  // Used exactly as written: a stray newline makes the mode unknown rather than guessed.
  FilesharingMode mode = word.str();
  Log().Infof("filesharing mode is: %s", mode);

  auto [gctx, cancel] = base::WithCancel(ctx);
  base::ScopedCancel stop(cancel);
  base::ErrGroup group(gctx);
  // A member without a thread: the services wait for the group's end on the event loop.
  auto member = group.Begin();
  (*server)->Start(group.context(), mode, [member](base::Error err) { member(err); });
  if (!task.localVM && !task.fakeownerLoaded(group.context())) {
    cancel();
    return group.Wait();
  }
  if (auto err = Mount(group.context(), mode, mopts)) {
    cancel();
    group.Wait().IgnoreError();  // the mount's failure is the task's
    return err;
  }
  task.fsReady();
  return group.Wait();
}

}  // namespace norvak::osmason::init
