#include "osmason/pkg/init/fs/shares.h"

#include <sys/mount.h>
#include <unistd.h>

#include <memory>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/volume/volume.h"
#include "osmason/pkg/common/logging/logging.h"
#include "osmason/pkg/init/fs/fs.h"
#include "osmason/pkg/init/fs/log.h"
#include "platform/filepath.h"

namespace norvak::osmason::init::fs {

namespace {

constexpr unsigned long kShareFlags = MS_NOSUID | MS_NODEV;
constexpr const char* kVirtiofsData = "ignore_atime,no_xattr";

// The directory's place below root. The directories come from the host's settings: one that
// climbs out with ".." must not put a mount over the VM's own files.
base::Result<std::string> Below(const std::string& root, std::string_view dir) {
  std::string clean = platform::Clean(root);
  std::string p = platform::Join(clean, dir);
  if (p != clean && !platform::IsBelow(p, clean, '/'))
    return base::Errorf("shared directory %q would lie outside %s", dir, clean);
  return p;
}

platform::kernel::Kernel& KernelOf(const MountOptions& opts) {
  return opts.kernel ? *opts.kernel : platform::kernel::Get();
}

// The shared directories, each once and none inside another.
base::Result<std::vector<std::string>> SharedDirectories(const base::Context& ctx, const MountOptions& opts,
                                                         bool* useLibkrun) {
  if (!opts.settings) return base::Error::New("getting settings: the VM has no source of the host's settings");
  auto s = opts.settings(ctx);
  if (!s.ok()) return base::Wrap(s.error(), "getting settings");
  if (useLibkrun) *useLibkrun = s->UseLibkrun;
  auto dirs = volume::RemoveDirectoryOverlaps(s->FilesharingDirectories);
  if (!dirs.ok())
    return base::Wrap(dirs.error(), base::Sprintf("removing directory overlaps from %s",
                                                  base::Join(s->FilesharingDirectories, ",")));
  return dirs;
}

}  // namespace

base::Result<std::vector<SharePlan>> PlanVirtiofs(const std::vector<std::string>& directories, VirtiofsChoice choice,
                                                  const MountOptions& opts) {
  std::vector<SharePlan> plans;
  for (size_t i = 0; i < directories.size(); ++i) {
    const std::string& dir = directories[i];
    SharePlan p{.directory = dir, .tag = "virtiofs" + std::to_string(i)};
    auto target = Below(opts.hostMount, dir);
    if (!target.ok()) return target.error();
    p.folders.push_back({*target, "mount"});
    if (choice.useLibkrun) {
      std::string data = std::string(kVirtiofsData) + ",keep_cache";
      if (choice.writeback) data += ",writeback_cache";
      p.mounts.push_back({p.tag, *target, "virtiofs", data});
    } else {
      // The lower layers are named without the blanks a host path may carry around it.
      std::string name(base::TrimSpace(dir));
      auto initial = Below(opts.virtiofsRoot, name);
      if (!initial.ok()) return initial.error();
      auto mark = Below(opts.markRoot, name);
      if (!mark.ok()) return mark.error();
      p.folders.push_back({*initial, "initial mount"});
      p.folders.push_back({*mark, "mark mount"});
      p.mounts.push_back({p.tag, *initial, "virtiofs",
                          "subtype=" + p.tag + ",attr_timeout=3600,entry_timeout=3600," + kVirtiofsData});
      p.mounts.push_back({*initial, *mark, "fakeowner", "fakeowner,mark"});
      p.mounts.push_back({*mark, *target, "fakeowner", "fakeowner"});
    }
    plans.push_back(std::move(p));
  }
  return plans;
}

base::Error MountVirtiofs(const base::Context& ctx, const MountOptions& opts) {
  if (!opts.hostInfo) return base::Error::New("getting host info: the VM has no source of the host's information");
  auto info = opts.hostInfo(ctx);
  if (!info.ok()) return base::Wrap(info.error(), "getting host info");
  VirtiofsChoice choice;
  auto dirs = SharedDirectories(ctx, opts, &choice.useLibkrun);
  if (!dirs.ok()) return dirs.error();
  if (info->OS == "darwin" && choice.useLibkrun) {
    Log().Info("Writeback cache enabled");
    choice.writeback = true;
  }
  // Planned whole before the first mount, so that a directory that cannot be shared leaves
  // the VM as it was.
  auto plans = PlanVirtiofs(*dirs, choice, opts);
  if (!plans.ok()) return plans.error();
  auto& kernel = KernelOf(opts);
  for (const auto& p : *plans) {
    if (auto err = ctx.Err()) return err;
    for (const auto& f : p.folders) {
      if (auto err = platform::MkdirAll(f.path, 0755))
        return base::Wrap(err, base::Sprintf("creating %s directory %s", f.what, f.path));
    }
    for (const auto& m : p.mounts) {
      if (auto err = kernel.Mount(m.source, m.target, m.fstype, kShareFlags, m.data))
        return base::Wrap(err, base::Sprintf("running \"mount -t %s -onosuid,nodev %s %s\"", m.fstype, m.source,
                                             m.target));
    }
    if (choice.useLibkrun)
      Log().Infof("mounted %s on %s", p.tag, p.mounts.back().target);
    else
      Log().Infof("mounted %s on %s on %s", p.tag, p.mounts.front().target, p.directory);
  }
  Log().Info("all fakeowner mounts ok");
  return {};
}

base::Error MountHostfold(const base::Context& ctx, const MountOptions& opts) {
  auto& kernel = KernelOf(opts);
  if (kernel.Local()) {
    // The daemon speaks to the hypervisor's hostfold device, which the local VM has not.
    Log().Infof("refusing to start %s on the local VM: there is no hostfold transport", opts.hostfoldProgram);
    return base::Wrap(platform::kernel::ErrRefused,
                      base::Sprintf("starting %s: the local VM has no hostfold transport", opts.hostfoldProgram));
  }
  auto fd = opts.newLogger ? opts.newLogger("foldrelay") : common::logging::NewLogger("foldrelay");
  if (!fd.ok()) return base::Wrap(fd.error(), "creating logger");
  std::string hostSide = "u:" + opts.hostServices + "/hostfold-data.sock";
  std::string vmSide = "u:" + opts.guestServices + "/foldrelay.sock";
  base::TaskGroup& daemons = opts.daemons ? *opts.daemons : base::ProcessTasks();
  // Bound to the owner's context rather than the task's: the daemon serves the mounts for
  // the rest of the VM's life.
  auto cmd = std::make_shared<base::Command>(daemons.context(), opts.hostfoldProgram,
                                             std::vector<std::string>{"-d", hostSide, "-s", vmSide});
  cmd->Stdout = base::Stdio::Fd(*fd);
  cmd->Stderr = base::Stdio::Fd(*fd);
  base::Error started = cmd->Start();
  ::close(*fd);  // the daemon has its own copy
  if (started)
    return base::Wrap(started, base::Sprintf("running \"%s -d %s  -s %s\"", opts.hostfoldProgram, hostSide, vmSide));
  daemons.Go("foldrelay", [cmd](const base::Context& owner) {
    base::Error err = cmd->Wait();
    if (owner.Err()) return;  // stopped with the VM
    Log().Warnf("foldrelay has shutdown unexpectedly: %s", err ? err.Message() : std::string("exit status 0"));
  });

  auto dirs = SharedDirectories(ctx, opts, nullptr);
  if (!dirs.ok()) return dirs.error();
  for (const auto& dir : *dirs) {
    auto path = Below(opts.hostMount, dir);
    if (!path.ok()) return path.error();
    if (auto err = WaitForMount(ctx, *path, opts.mountWait)) return err;
  }
  Log().Info("all mounts ok");
  return {};
}

}  // namespace norvak::osmason::init::fs
