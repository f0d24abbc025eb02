#include "osmason/pkg/common/jfs/fuse/jfs.h"

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/backend/secrets/secrets.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/client.h"
#include "engineclient/reference/reference.h"
#include "fuse/fs/fs.h"

namespace norvak::osmason::common::jfs::fuse {
namespace {

namespace nfs = ::norvak::fuse::fs;
using nfs::Errno;
using FuseContext = ::norvak::fuse::Context;
constexpr Errno kOK = ::norvak::fuse::OK;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("jfs"));
  return *log;
}

// Engine queries of one check: a request the kernel waits on must not hang on a stuck engine.
constexpr auto kCheckTimeout = std::chrono::seconds(30);

std::map<std::string, std::string> secretMap(const std::optional<std::map<std::string, std::string>>& labels) {
  return labels ? backend::secrets::SecretMapFromLabels(*labels) : std::map<std::string, std::string>{};
}

class norvakImpl : public norvakApi {
 public:
  explicit norvakImpl(std::shared_ptr<engineclient::client::Client> c) : client_(std::move(c)) {}

  base::Result<std::vector<ContainerListInfo>> list(const base::Context& ctx) override {
    engineclient::api::types::container::ListOptions opts;
    opts.All = true;
    auto all = client_->ContainerList(ctx, opts);
    if (!all.ok()) return all.error();
    std::vector<ContainerListInfo> out;
    for (const auto& c : *all) out.push_back({c.ID, secretMap(c.Labels)});
    return out;
  }

  base::Result<ContainerInfo> inspect(const base::Context& ctx, const std::string& containerID) override {
    auto c = client_->ContainerInspect(ctx, containerID);
    if (!c.ok()) return c.error();
    if (!c->Config) return base::Errorf("no config for container %s", containerID);
    ContainerInfo info;
    std::string imageID;
    if (c->ContainerJSONBase) {
      info.ContainerID = c->ContainerJSONBase->ID;
      imageID = c->ContainerJSONBase->Image;
      if (c->ContainerJSONBase->State) info.Pid = c->ContainerJSONBase->State->Pid;
    }
    auto img = client_->ImageInspect(ctx, imageID);
    if (!img.ok()) return img.error();
    auto names = getImageNames(img->RepoDigests);
    if (names.ok()) {
      info.Names = *names;
    } else {
      Log().Warnf("failed to get image names for container %s: %v", containerID, names.error());
    }
    info.Secrets = secretMap(c->Config->Labels);
    return info;
  }

 private:
  std::shared_ptr<engineclient::client::Client> client_;
};

// Every process's parent, read from the status records at one moment: children by parent, in
// ascending id order.
base::Result<std::map<int64_t, std::vector<int64_t>>> childrenByParent(const std::string& procRoot) {
  DIR* d = ::opendir(procRoot.c_str());
  if (d == nullptr) return base::PathErrno("open", procRoot, errno);
  std::vector<int64_t> pids;
  while (dirent* e = ::readdir(d)) {
    int64_t pid = 0;
    std::string_view n = e->d_name;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    if (ec == std::errc() && end == n.data() + n.size()) pids.push_back(pid);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  std::map<int64_t, std::vector<int64_t>> out;
  for (int64_t pid : pids) {
    // A process that ended since the listing has no children left to find.
    auto status = base::ReadFile(base::Sprintf("%s/%d/status", procRoot, pid));
    if (!status.ok()) continue;
    if (auto ppid = parentPid(*status)) out[*ppid].push_back(pid);
  }
  return out;
}

class JFile : public nfs::Inode,
              public nfs::NodeOpener,
              public nfs::NodeReader,
              public nfs::NodeWriter,
              public nfs::NodeGetattrer,
              public nfs::NodeSetattrer,
              public nfs::NodeFlusher {
 public:
  JFile(std::string name, const std::string& value, std::shared_ptr<PidAccessChecker> ac)
      : file(std::make_shared<nfs::MemRegularFile>()), name(std::move(name)), ac(std::move(ac)) {
    file->Data.assign(value.begin(), value.end());
  }

  nfs::OpenResult Open(FuseContext& ctx, uint32_t) override {
    if (Errno e = check(ctx); e != kOK) return {nullptr, 0, e};
    return {nullptr, ::norvak::fuse::FOPEN_KEEP_CACHE, kOK};
  }
  std::pair<std::unique_ptr<::norvak::fuse::ReadResult>, Errno> Read(FuseContext& ctx, nfs::FileHandle* f,
                                                                     std::span<uint8_t> dest, int64_t off) override {
    if (Errno e = check(ctx); e != kOK) return {nullptr, e};
    return file->Read(ctx, f, dest, off);
  }
  std::pair<uint32_t, Errno> Write(FuseContext&, nfs::FileHandle*, std::span<const uint8_t>, int64_t) override {
    return {0, EACCES};
  }
  Errno Getattr(FuseContext& ctx, nfs::FileHandle* f, ::norvak::fuse::AttrOut* out) override {
    return file->Getattr(ctx, f, out);
  }
  Errno Setattr(FuseContext&, nfs::FileHandle*, const ::norvak::fuse::SetAttrIn*, ::norvak::fuse::AttrOut*) override {
    return EACCES;
  }
  Errno Flush(FuseContext&, nfs::FileHandle*) override { return kOK; }

  const std::shared_ptr<nfs::MemRegularFile> file;
  const std::string name;
  const std::shared_ptr<PidAccessChecker> ac;

 private:
  // Only the name reaches a log line, never the value.
  Errno check(FuseContext& ctx) {
    const auto* caller = ctx.Value(FuseContext::CallerKey());
    // A process outside the mount's process namespace arrives with pid 0: it cannot be told.
    if (caller == nullptr || caller->Pid == 0) {
      Log().Errorf("Read: no caller in context. Denying read access for %s", name);
      return EACCES;
    }
    // The kernel names the calling thread; containers are found by their processes.
    int64_t pid = caller->Pid;
    if (auto status = base::ReadFile(base::Sprintf("/proc/%d/status", pid)); status.ok()) {
      pid = statusPid(*status, "Tgid:").value_or(pid);
    }
    auto [bctx, cancel] = base::WithTimeout(base::Context::Background(), kCheckTimeout);
    base::ScopedCancel release(cancel);
    auto granted = ac->HasAccess(bctx, pid, name);
    if (!granted.ok()) {
      Log().Errorf("Read: error checking access for %s: %v", name, granted.error());
      return EACCES;
    }
    if (!*granted) {
      Log().Errorf("Read: access denied to %d for %s", pid, name);
      return EACCES;
    }
    Log().Infof("Read: access granted to %d for %s", pid, name);
    return kOK;
  }
};

// The root: a flat folder of secret files that only the service changes. The library would
// drop a child on any process's unlink; here removals are refused.
class jfs : public nfs::Inode, public nfs::NodeUnlinker, public nfs::NodeRmdirer {
 public:
  explicit jfs(std::shared_ptr<PidAccessChecker> ac) : ac_(std::move(ac)) {}

  Errno Unlink(FuseContext&, std::string_view) override { return EACCES; }
  Errno Rmdir(FuseContext&, std::string_view) override { return EACCES; }

  base::Error CreateJFile(const std::string& name, const std::string& value) {
    // A name is one plain component: anything else would not be a file of this folder.
    if (auto err = backend::secrets::CheckName(name)) return err;
    auto node = std::make_shared<JFile>(name, value, ac_);
    FuseContext fctx;
    auto child = NewPersistentInode(fctx, node, nfs::StableAttr{});
    if (!AddChild(name, child, true)) return base::Errorf("creating file %s", name);
    return {};
  }

  base::Error DeleteJFile(const std::string& name) {
    auto [removed, live] = RmChild({name});
    (void)live;
    if (!removed) return base::Errorf("deleting file %s", name);
    return {};
  }

 private:
  std::shared_ptr<PidAccessChecker> ac_;
};

// The mounted tree. The server holds the root, so the root cannot hold the server: this does.
class mountedJFS : public JFS {
 public:
  mountedJFS(std::shared_ptr<jfs> root, std::unique_ptr<nfs::MountedFS> m) : root_(std::move(root)), mounted_(std::move(m)) {}
  ~mountedJFS() override { Unmount().IgnoreError(); }  // a destructor has nobody to tell

  base::Error CreateJFile(const base::Context&, const std::string& name, const std::string& value) override {
    return root_->CreateJFile(name, value);
  }
  base::Error DeleteJFile(const std::string& name) override { return root_->DeleteJFile(name); }
  base::Error Unmount() override {
    std::lock_guard l(mu_);
    if (mounted_ == nullptr) return {};
    auto err = mounted_->Unmount();
    // The request loop ends with the unmount; the tree goes once it has.
    mounted_.reset();
    return err;
  }

 private:
  std::shared_ptr<jfs> root_;
  std::mutex mu_;
  std::unique_ptr<nfs::MountedFS> mounted_;
};

}  // namespace

base::Result<ImageNames> getImageNames(const std::optional<std::vector<std::string>>& repoDigests) {
  if (!repoDigests || repoDigests->size() != 1) return base::Errorf("multi tag images are not supported");
  const std::string& digest = repoDigests->front();
  auto ref = engineclient::reference::ParseNormalizedNamed(digest);
  if (!ref.ok()) return base::Errorf("parsing repo digest %s: %s", digest, ref.error().Message());
  if (!ref->HasName()) return base::Errorf("extracting repo from repo digest %s: %s", digest, "not a named reference");
  auto normalized = engineclient::reference::ParseNormalizedNamed(ref->Name());
  if (!normalized.ok()) return base::Errorf("parsing normalized name %s: %s", ref->Name(), normalized.error().Message());
  return ImageNames{engineclient::reference::FamiliarName(*normalized), digest};
}

std::shared_ptr<norvakApi> NewNorvakApi(std::shared_ptr<engineclient::client::Client> client) {
  return std::make_shared<norvakImpl>(std::move(client));
}

std::optional<int64_t> parentPid(std::string_view status) { return statusPid(status, "PPid:"); }

std::optional<int64_t> statusPid(std::string_view status, std::string_view key) {
  for (std::string_view line : base::Split(status, "\n")) {
    if (!base::HasPrefix(line, key)) continue;
    std::string_view v = base::TrimSpace(line.substr(key.size()));
    int64_t ppid = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ppid);
    if (ec != std::errc() || end != v.data() + v.size() || ppid < 0) return std::nullopt;
    return ppid;
  }
  return std::nullopt;
}

namespace {

using childrenMap = std::map<int64_t, std::vector<int64_t>>;

// The kernel's own list of a process's children: the union of its threads' lists, ascending.
// Empty for a process that ended meanwhile.
std::vector<int64_t> kernelChildren(const std::string& procRoot, int64_t pid) {
  std::vector<int64_t> out;
  const std::string tasks = base::Sprintf("%s/%d/task", procRoot, pid);
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto list = base::ReadFile(tasks + "/" + e->d_name + "/children");
    if (!list.ok()) continue;
    for (std::string_view w : base::Fields(*list)) {
      int64_t c = 0;
      auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), c);
      if (ec == std::errc() && end == w.data() + w.size()) out.push_back(c);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// children: the whole process tree, read once by the caller's first walk that needs it. Where
// the kernel lists each process's children itself, the walk reads only the root's subtree.
base::Result<bool> isDescendant(int64_t rootPid, int64_t pid, const std::string& procRoot,
                                std::optional<childrenMap>& children) {
  struct stat st {};
  const std::string root = base::Sprintf("%s/%d", procRoot, rootPid);
  if (::stat(root.c_str(), &st) != 0) {
    return base::Errorf("failed to create process object for PID %d: %w", rootPid, base::PathErrno("stat", root, errno));
  }
  const bool kernelLists = ::access(base::Sprintf("%s/task/%d/children", root, rootPid).c_str(), R_OK) == 0;
  if (!kernelLists && !children) {
    auto read = childrenByParent(procRoot);
    if (!read.ok()) return read.error();
    children = std::move(*read);
  }
  // The process tree has no cycles: the walk ends without a visited set.
  std::deque<int64_t> queue{rootPid};
  while (!queue.empty()) {
    int64_t p = queue.front();
    queue.pop_front();
    std::vector<int64_t> listed;
    if (kernelLists) {
      listed = kernelChildren(procRoot, p);
    } else if (auto it = children->find(p); it != children->end()) {
      listed = it->second;
    }
    for (int64_t c : listed) {
      if (c == pid) return true;
      queue.push_back(c);
    }
  }
  return false;
}

}  // namespace

base::Result<bool> IsDescendantBFS(int64_t rootPid, int64_t pid, const std::string& procRoot) {
  std::optional<childrenMap> children;
  return isDescendant(rootPid, pid, procRoot, children);
}

bool JoinedContainer(int64_t mainPid, int64_t pid, const std::string& procRoot) {
  auto link = [&](const std::string& of) -> std::string {
    char buf[64];
    ssize_t n = ::readlink((procRoot + "/" + of + "/ns/pid").c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  };
  const std::string ns = link(std::to_string(mainPid));
  if (ns.empty() || ns != link(std::to_string(pid)) || ns == link("self")) return false;
  auto cgroup = base::ReadFile(base::Sprintf("%s/%d/cgroup", procRoot, mainPid));
  auto other = base::ReadFile(base::Sprintf("%s/%d/cgroup", procRoot, pid));
  return cgroup.ok() && other.ok() && !cgroup->empty() && *cgroup == *other;
}

base::Result<ContainerInfo> PidContainerAccessChecker::GetContainerInfo(const base::Context& ctx, int64_t pid) {
  auto all = api_->list(ctx);
  if (!all.ok()) return all.error();
  // Where the whole process tree must be read, one reading serves every container of this
  // check: it is a pass over all of the VM's processes, which once per container made a check
  // of a hundred containers take a second.
  std::optional<childrenMap> children;
  for (const auto& c : *all) {
    auto info = api_->inspect(ctx, c.ContainerID);
    if (!info.ok() || info->Pid == 0) continue;
    if (info->Pid == pid) return *info;
    auto d = isDescendant(info->Pid, pid, "/proc", children);
    if (!d.ok()) {
      Log().Warnf("while checking if %d is descendant of %d: %v", pid, info->Pid, d.error());
      continue;
    }
    if (*d || JoinedContainer(info->Pid, pid)) return *info;
  }
  return base::Errorf("no container found for pid %d", pid);
}

base::Result<bool> PidContainerAccessChecker::HasAccess(const base::Context& ctx, int64_t pid,
                                                        const std::string& secretName) {
  auto info = GetContainerInfo(ctx, pid);
  if (!info.ok()) return info.error();
  auto target = info->Secrets.find(secretName);
  if (target == info->Secrets.end() || target->second.empty()) return false;
  std::vector<std::string> names;
  if (info->Names) names = {info->Names->FamiliarName, info->Names->NormalizedName};
  auto denied = manager_->HasAccess(secretName, names);
  return !denied;
}

base::Result<std::shared_ptr<JFS>> NewJFS(std::shared_ptr<PidAccessChecker> checker, const std::string& mountpoint) {
  auto root = std::make_shared<jfs>(std::move(checker));
  // Zero options: the kernel asks again at every lookup and attribute read, and no user other
  // than the mounting one is let in.
  nfs::Options opts;
  opts.MountOptions.FsName = "jfs";
  opts.MountOptions.Name = "jfs";
  // The service runs as root, and the VM's image has no fusermount.
  opts.MountOptions.DirectMount = true;
  auto m = nfs::Mount(mountpoint, root, &opts);
  if (!m.ok()) return m.error();
  return std::shared_ptr<JFS>(std::make_shared<mountedJFS>(root, std::move(*m)));
}

base::Error PreloadSecrets(const base::Context& ctx, JFS& jfs, db::SecretStorage& store) {
  auto all = store.ListSecrets();
  if (!all.ok()) return all.error();
  for (const auto& [name, s] : *all) {
    if (auto err = jfs.CreateJFile(ctx, name, s.Value)) return err;
  }
  return {};
}

}  // namespace norvak::osmason::common::jfs::fuse
