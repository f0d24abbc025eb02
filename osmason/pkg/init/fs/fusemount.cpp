#include "osmason/pkg/init/fs/fusemount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/grpcfuse/client/client.h"
#include "fuse/nodefs/connector.h"
#include "fuse/server.h"
#include "osmason/pkg/init/fs/log.h"

namespace norvak::osmason::init::fs {

namespace {

using fuse::nodefs::Inode;

// The largest read and write of a request, one call to the host each.
constexpr int kMaxRead = 1 << 20;
// Four of the largest reads: the kernel then has several of them in flight to the host while
// a sequential reader copies the one before, where a read-ahead of one read kept one or two.
constexpr int kReadahead = 4 * kMaxRead;

// Statuses the kernel can answer a notification with; ENOENT means "not cached", which is
// what the invalidation wanted.
bool Fine(WireCode c) { return c == kOK || c == kENOENT; }

class fuseMount final : public UserspaceFUSEMount {
 public:
  fuseMount(std::shared_ptr<grpcfuse::client::GrpcFs> gfs, std::shared_ptr<fuse::pathfs::PathNodeFs> pfs,
            std::unique_ptr<fuse::nodefs::FileSystemConnector> conn, std::string mountPoint)
      : gfs_(std::move(gfs)), pfs_(std::move(pfs)), conn_(std::move(conn)), mountPoint_(std::move(mountPoint)) {}
  ~fuseMount() override { Unmount(); }

  base::Error Start() {
    fuse::MountOptions o;
    o.AllowOther = true;
    // init runs as root and the VM's image has no fusermount.
    o.DirectMount = true;
    o.Options = {"max_read=" + std::to_string(kMaxRead)};
    o.FsName = "grpcfuse";
    o.Name = "grpcfuse";
    o.MaxBackground = 24;
    o.MaxWrite = kMaxRead;
    o.DisableXAttrs = true;
    o.IgnoreSecurityLabels = true;
    auto server = fuse::NewServer(conn_->RawFS(), mountPoint_, &o);
    if (!server.ok()) return server.error();
    server_ = std::move(*server);
    serve_ = base::Task("grpcfuse serve " + mountPoint_, [s = server_.get()] { s->Serve(); });
    if (auto err = server_->WaitMount()) return err;
    raiseReadahead();
    return {};
  }

  WireCode All(int64_t, const std::string& path) override {
    auto node = lookupNode(path);
    if (!node) return kENOENT;
    all(node.get(), path, false);
    parents(node.get(), path);
    return kOK;
  }
  WireCode Delete(int64_t, const std::string& dir, const std::string& name) override {
    auto d = lookupNode(dir);
    if (!d) return kENOENT;
    auto c = lookupNode(Join(dir, name));
    if (!c) return kENOENT;
    return conn_->DeleteNotify(d.get(), c.get(), name);
  }
  WireCode Entry(int64_t, const std::string& dir, const std::string& name) override {
    auto d = lookupNode(dir);
    if (!d) return kENOENT;
    return conn_->EntryNotify(d.get(), name);
  }
  WireCode Path(int64_t, const std::string& path) override { return pfs_->Notify(path); }
  // A call of our own through the mount, which the file system answers without the host:
  // the kernel then tells the watchers as for a change made in the VM. Nobody can watch in a
  // folder the kernel has not looked up, so a change in one costs no call.
  WireCode Raise(KernelEvent kind, const std::string& path) override {
    const auto slash = path.rfind('/');
    if (path.empty() || !lookupNode(slash == std::string::npos ? "" : path.substr(0, slash))) return kOK;
    using Kind = grpcfuse::client::EventCalls::Kind;
    const std::string vm = mountPoint_ + "/" + path;
    int rc = 0;
    switch (kind) {
      case KernelEvent::kModify:
      case KernelEvent::kAttrib: {
        // New modification time alone is a modify; both times an attribute change.
        const timespec times[2] = {{0, kind == KernelEvent::kModify ? UTIME_OMIT : UTIME_NOW}, {0, UTIME_NOW}};
        grpcfuse::client::EventCalls::Armed armed(gfs_->Events(), Kind::kTimes, path);
        rc = ::utimensat(AT_FDCWD, vm.c_str(), times, AT_SYMLINK_NOFOLLOW);
        break;
      }
      case KernelEvent::kCreate: {
        // The kernel checks that what it is answered has the kind it asked to make.
        auto [attr, st] = gfs_->GetAttr(path, nullptr);
        if (!st.Ok()) return kOK;  // gone again: its removal follows
        grpcfuse::client::EventCalls::Armed armed(gfs_->Events(), Kind::kCreate, path);
        if (attr->IsDir()) {
          rc = ::mkdir(vm.c_str(), 0755);
        } else if (attr->IsSymlink()) {
          rc = ::symlink(".", vm.c_str());
        } else {
          rc = ::mknod(vm.c_str(), (attr->IsFifo() ? S_IFIFO : S_IFREG) | 0644, 0);
        }
        break;
      }
      case KernelEvent::kUnlink: {
        // What the kernel still knows of it says whether a folder went.
        grpcfuse::client::EventCalls::Armed armed(gfs_->Events(), Kind::kRemove, path);
        struct stat st;
        rc = ::lstat(vm.c_str(), &st);
        if (rc == 0) rc = S_ISDIR(st.st_mode) ? ::rmdir(vm.c_str()) : ::unlink(vm.c_str());
        break;
      }
      case KernelEvent::kInvalidate: return kOK;
    }
    // Already told (a creation the kernel knows, a removal it has forgotten): nothing to raise.
    if (rc != 0) Log().Debugf("raising %d for %s: %v", static_cast<int>(kind), vm, base::Errno(errno));
    return kOK;
  }
  void Unmount() override {
    if (!server_) return;
    // Requests still waiting for the host would hold the unmount up.
    gfs_->Shutdown();
    if (auto err = server_->Unmount()) Log().Errorf("while unmounting filesystem: %v", err);
    serve_.Join();
    server_.reset();
  }

 private:
  static std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }
  // The kernel reads ahead 128 KiB by default, which splits a large sequential read into
  // requests of that size, each a call to the host; a larger read-ahead makes it one call
  // per MiB, several at a time. The mount works without it (a read-only /sys). The device
  // comes from the mount table: a stat of the mount would wait for the host.
  void raiseReadahead() {
    std::ifstream table("/proc/self/mountinfo");
    std::string device;
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      if (fields >> id >> parent >> dev >> root >> point && point == mountPoint_) device = dev;  // the last one
    }
    if (device.empty()) return;
    std::string knob = "/sys/class/bdi/" + device + "/read_ahead_kb";
    std::string kb = std::to_string(kReadahead / 1024);
    int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, kb.data(), kb.size()) == static_cast<ssize_t>(kb.size());
    if (!ok) Log().Infof("keeping the kernel's read-ahead on %s: %v", mountPoint_, base::Errno(errno));
    if (fd >= 0) ::close(fd);
  }

  // A node the kernel has looked up; never asks the host.
  std::shared_ptr<Inode> lookupNode(const std::string& path) {
    auto [node, rest] = conn_->Node(conn_->RootInode(), path);
    if (!node || !rest.empty()) return nullptr;
    return node;
  }
  // Whether the host no longer has the path; asked about directories only.
  bool goneOnHost(const std::string& path) { return gfs_->GetAttr(path, nullptr).second == kENOENT; }

  WireCode all(Inode* node, const std::string& path, bool forced) {
    WireCode result = conn_->FileNotify(node, 0, 0);
    if (result == kENOENT) result = kOK;
    for (const auto& [name, child] : node->FsChildren()) {
      std::string childPath = Join(path, name);
      bool affected = forced || !child->IsDir() || goneOnHost(childPath);
      if (affected) {
        WireCode c = child->IsDir() ? conn_->DeleteNotify(node, child.get(), name) : conn_->EntryNotify(node, name);
        if (!Fine(c)) result = c;
      }
      WireCode c = all(child.get(), childPath, affected);
      if (!Fine(c)) result = c;
    }
    return result;
  }
  void parents(Inode* node, const std::string& path) {
    auto parent = node->Parent();
    if (!parent) return;
    conn_->FileNotify(parent->first.get(), 0, 0);
    if (goneOnHost(path)) conn_->DeleteNotify(parent->first.get(), node, parent->second);
    auto slash = path.rfind('/');
    parents(parent->first.get(), slash == std::string::npos ? "" : path.substr(0, slash));
  }

  std::shared_ptr<grpcfuse::client::GrpcFs> gfs_;
  std::shared_ptr<fuse::pathfs::PathNodeFs> pfs_;
  std::unique_ptr<fuse::nodefs::FileSystemConnector> conn_;
  std::string mountPoint_;
  std::unique_ptr<fuse::Server> server_;
  base::Task serve_;
};

}  // namespace

base::Result<std::shared_ptr<UserspaceFUSEMount>> FuseMounter::Mount(const pb::MountRequestFull& req,
                                                                     uint64_t exportID) {
  Log().Infof("attempting to mount filesystem %s with ID %d on %s", req.serverpath(), exportID, req.clientpath());
  auto gfs = std::make_shared<grpcfuse::client::GrpcFs>(client_, exportID);
  fuse::pathfs::PathNodeFsOptions po;
  po.ClientInodes = true;
  auto pfs = fuse::pathfs::NewPathNodeFs(gfs, &po);
  auto opts = std::make_shared<fuse::nodefs::Options>();
  opts->EntryTimeout = std::chrono::hours(1);
  opts->AttrTimeout = std::chrono::hours(1);
  // No negative caching: a cached "absent" would hide files created on the host until
  // their change event arrives.
  opts->NegativeTimeout = {};
  Log().Infof("kernel entry timeout: %s", base::FormatDuration(opts->EntryTimeout));
  Log().Infof("kernel attribute timeout: %s", base::FormatDuration(opts->AttrTimeout));
  Log().Infof("kernel negative timeout: %s", base::FormatDuration(opts->NegativeTimeout));
  auto conn = std::make_unique<fuse::nodefs::FileSystemConnector>(pfs->Root(), opts);
  auto m = std::make_shared<fuseMount>(gfs, pfs, std::move(conn), req.clientpath());
  if (auto err = m->Start()) return err;
  Log().Infof("Filesystem mounted to root %s", req.clientpath());
  return std::shared_ptr<UserspaceFUSEMount>(m);
}

}  // namespace norvak::osmason::init::fs
