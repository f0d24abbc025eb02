/*
 * Keeps the kernel's view of the node tree in step with the Inodes. internalLookup resolves one
 * name, from the tree or by asking the parent's Node, and inodeMap_ counts what the kernel holds,
 * though the root answers to the fixed id 1. Sub-mounts are tied into the tree by Mount and cut
 * out by Unmount, both under the parent mount's exclusive tree lock. The notify calls reach the
 * kernel only once server_ is set.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "base/format.h"
#include "fuse/nodefs/connector.h"
#include "fuse/server.h"

namespace norvak::fuse::nodefs {

Context NewContext(const InHeader& header, const CancelSignal* cancel) {
  Context ctx;
  ctx.Caller = header.Caller;
  // The request outlives every Node call made for it, so the context only borrows its
  // cancel signal.
  if (cancel != nullptr) {
    // The aliasing constructor gets an empty owner, so this pointer never deletes the signal. A
    // copy of the context must not use Cancel once the request has ended.
    ctx.Cancel = std::shared_ptr<CancelSignal>(std::shared_ptr<CancelSignal>(), const_cast<CancelSignal*>(cancel));
  }
  return ctx;
}

std::unique_ptr<FileSystemConnector> NewFileSystemConnector(std::shared_ptr<nodefs::Node> root,
                                                            std::shared_ptr<const Options> opts) {
  if (opts == nullptr) {
    auto o = std::make_shared<Options>();
    o->EntryTimeout = std::chrono::seconds(1);
    o->AttrTimeout = std::chrono::seconds(1);
    o->Owner = CurrentOwner();
    opts = std::move(o);
  }
  return std::make_unique<FileSystemConnector>(std::move(root), std::move(opts));
}

FileSystemConnector::FileSystemConnector(std::shared_ptr<nodefs::Node> root, std::shared_ptr<const Options> opts)
    : log_(StandardLogger()) {
  rootNode_ = std::make_shared<Inode>(true, root);
  root->SetInode(rootNode_.get());
  mountRoot(opts);
  // The root holds one registration no FORGET takes back; the kernel calls it 1 throughout.
  lookupUpdate(rootNode_);
  debug_ = opts->Debug;
}

FileSystemConnector::~FileSystemConnector() = default;

void FileSystemConnector::mountRoot(const std::shared_ptr<const Options>& opts) {
  auto m = mountFs(rootNode_.get(), opts);
  m->connector = this;
}

// Points both mountPoint_ and mount_ of node at the new mount: the first marks a mount root, the
// second is what NewChild passes on to children. The mount refers back by raw pointer, so neither
// keeps the other alive through it. The caller must still set connector, and parentInode for a
// sub-mount.
std::shared_ptr<fileSystemMount> FileSystemConnector::mountFs(Inode* node, std::shared_ptr<const Options> opts) {
  auto m = std::make_shared<fileSystemMount>();
  m->mountInode = node;
  m->options = std::move(opts);
  node->mountPoint_ = m;
  node->mount_ = m;
  return m;
}

void FileSystemConnector::logf(std::string line) const {
  if (log_) log_(line);
}

uint64_t FileSystemConnector::nodeId(const Inode* node) const {
  if (node == rootNode_.get()) return 1;
  return inodeMap_.Handle(node);
}

std::shared_ptr<Inode> FileSystemConnector::toInode(uint64_t nodeid) const {
  if (nodeid == 1) return rootNode_;
  return inodeMap_.Decode(nodeid);
}

std::pair<uint64_t, uint64_t> FileSystemConnector::lookupUpdate(const std::shared_ptr<Inode>& node) {
  return inodeMap_.Register(node);
}

// Takes count off the number and, once it is freed, detaches the Inode if nothing needs it in the
// tree. From a count of 3, a FORGET of 2 leaves 1 and stops early; one more frees the number and
// goes on to the checks. Id 1 is not counted: its FORGET reports the unmount to the root Node.
void FileSystemConnector::forgetUpdate(uint64_t nodeid, uint64_t count) {
  if (nodeid == 1) {
    rootNode_->Node()->OnUnmount();
    return;
  }
  std::shared_ptr<Inode> node = inodeMap_.Decode(nodeid);
  if (node == nullptr) return;  // the kernel only forgets what it was given
  std::shared_ptr<fileSystemMount> mount = node->mount_;
  // Held from the count's drop to the last rmChild, so users of this lock see both as one step.
  std::unique_lock lock(mount->treeLock);
  auto [forgotten, obj] = inodeMap_.Forget(nodeid, int64_t(count));
  if (!forgotten) return;
  // A directory with children stays, since removing it would leave them unreachable by path. The
  // next lookup can register it again.
  if (node->children_ && !node->children_->empty()) return;
  if (!node->Node()->Deletable()) return;
  if (node == rootNode_ || node->mountPoint_ != nullptr) return;
  // rmChild erases pairs from node->parents_, so the loop needs a copy. An Inode added under two
  // names loses both entries.
  auto parents = node->parents_;
  for (const auto& p : parents) {
    if (auto parent = p.parent.lock()) parent->rmChild(p.name);
  }
  node->Node()->OnForget();
}

std::shared_ptr<Inode> FileSystemConnector::lookupMountUpdate(Attr* out, fileSystemMount* mount) {
  Status code = mount->mountInode->Node()->GetAttr(out, nullptr, nullptr);
  if (!code.Ok()) {
    logf(base::Sprintf("Root getattr should not return error %v", code.String()));
    out->Mode = S_IFDIR | 0755;
  }
  return mount->mountInode->shared_from_this();
}

// Tries three sources in order: a mount root answers through its own mount, a child already in the
// tree gets a GetAttr, and the parent's Node handles the rest. LookupKnownChildren sends known
// children to the Node too, but not mount roots, which are tested first. A known child is returned
// even when its GetAttr fails, so callers must consider both halves of the pair.
std::pair<std::shared_ptr<Inode>, Status> FileSystemConnector::internalLookup(const CancelSignal* cancel, Attr* out,
                                                                              Inode* parent, std::string_view name,
                                                                              const InHeader& header) {
  std::shared_ptr<Inode> child = parent->GetChild(name);
  if (child != nullptr && child->mountPoint_ != nullptr) {
    return {lookupMountUpdate(out, child->mountPoint_.get()), OK};
  }
  Context ctx = NewContext(header, cancel);
  if (child != nullptr && !parent->mount_->options->LookupKnownChildren) {
    Status code = child->Node()->GetAttr(out, nullptr, &ctx);
    return {child, code};
  }
  return parent->Node()->Lookup(out, name, &ctx);
}

namespace {

// Go's path.Clean, then the leading "/" stripped.
std::vector<std::string> cleanComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // A ".." cancels the component before it, unless that is a kept "..". With nothing to
      // cancel, it vanishes from an absolute path but stays in a relative one: "/a/../../x" gives
      // x, while "../x" gives ".." and x.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (path.empty() || path[0] != '/') {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(c);
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::pair<std::shared_ptr<Inode>, std::vector<std::string>> FileSystemConnector::Node(Inode* start,
                                                                                     std::string_view path) {
  std::shared_ptr<Inode> node = start != nullptr ? start->shared_from_this() : rootNode_;
  if (path.empty()) return {node, {}};
  std::vector<std::string> comps = cleanComponents(path);
  // Read locks gather from the start downwards and are held until return, so the walk sees one
  // state of the tree. A mount root is locked only inside the loop: its mount_ and mountPoint_ are
  // the same mount, and one thread must not lock a shared_mutex twice.
  std::vector<std::shared_lock<std::shared_mutex>> locks;
  if (node->mountPoint_ == nullptr) locks.emplace_back(node->mount_->treeLock);
  for (size_t i = 0; i < comps.size(); i++) {
    if (comps[i].empty()) continue;
    if (node->mountPoint_ != nullptr) locks.emplace_back(node->mountPoint_->treeLock);
    std::shared_ptr<Inode> next;
    if (node->children_) {
      auto it = node->children_->find(comps[i]);
      if (it != node->children_->end()) next = it->second;
    }
    if (next == nullptr) return {node, std::vector<std::string>(comps.begin() + long(i), comps.end())};
    node = std::move(next);
  }
  return {node, {}};
}

// Splits at each slash without cleaning, so path should be relative and free of empty, "." and
// ".." components. Only a missing Inode ends the walk; a known child whose GetAttr fails is still
// passed through.
std::shared_ptr<Inode> FileSystemConnector::LookupNode(Inode* start, std::string_view path) {
  std::shared_ptr<Inode> node = start->shared_from_this();
  if (path.empty()) return node;
  InHeader header{};
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    std::string_view comp = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    Attr scratch{};
    auto [next, code] = internalLookup(nullptr, &scratch, node.get(), comp, header);
    (void)code;
    if (next == nullptr) return nullptr;
    node = std::move(next);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return node;
}

Status FileSystemConnector::Mount(Inode* parent, std::string_view name, std::shared_ptr<nodefs::Node> root,
                                  std::shared_ptr<const Options> opts) {
  std::shared_ptr<fileSystemMount> parentMount = parent->mount_;
  std::shared_ptr<Inode> node;
  {
    std::unique_lock lock(parentMount->treeLock);
    if (!parent->children_) return ENOTDIR;
    if (parent->children_->count(name) != 0) return EBUSY;
    node = std::make_shared<Inode>(true, root);
    root->SetInode(node.get());
    if (opts == nullptr) opts = rootNode_->mountPoint_->options;
    // This comes before addChild because watcher returns nullptr once mountPoint_ is set, so OnAdd
    // is not called for a mount root.
    auto m = mountFs(node.get(), std::move(opts));
    m->connector = this;
    parent->addChild(name, node);
    m->parentInode = parent;
    if (debug_) {
      logf(base::Sprintf("Mount %s on subdir %s, parent i%d", typeid(*root).name(), name, nodeId(parent)));
    }
  }
  root->OnMount(this);
  return OK;
}

Status FileSystemConnector::Unmount(const base::Context& ctx, Inode* node) {
  std::shared_ptr<fileSystemMount> mount = node->mountPoint_;
  if (mount == nullptr) {
    logf(base::Sprintf("not a mountpoint: %d", nodeId(node)));
    return EINVAL;
  }
  uint64_t nodeID = nodeId(node);
  Inode* parentNode = mount->parentInode;
  if (parentNode == nullptr) return EINVAL;  // the connector's own root stays mounted
  std::shared_ptr<fileSystemMount> parentMount = parentNode->mount_;
  std::string name;
  uint64_t parentId = 0;
  {
    std::unique_lock parentLock(parentMount->treeLock);
    bool found = false;
    for (const auto& [n, ch] : *parentNode->children_) {
      if (ch.get() == node) {
        name = n;
        found = true;
        break;
      }
    }
    if (!found) base::ThrowPanic("not found");
    // Open directories count here too, as registerFileHandle puts their records in the same map.
    if (mount->openFiles.Count() > 0) return EBUSY;
    std::unique_lock lock(mount->treeLock);
    if (mount->mountInode != node) {
      base::ThrowPanic(base::Sprintf("got two different mount inodes %v vs %v", nodeId(mount->mountInode), nodeID));
    }
    if (!node->canUnmount()) return EBUSY;
    // Only the parent's entry goes: the root keeps its parent pair until the mount is cleared.
    parentNode->children_->erase(parentNode->children_->find(name));
    node->Node()->OnUnmount();
    parentId = parentNode == rootNode_.get() ? 1 : nodeId(parentNode);
  }
  // The kernel's FORGET takes a tree lock, so both are released while it is awaited.
  Status code = server_ != nullptr ? server_->DeleteNotify(parentId, nodeID, name) : Status(ENOENT);
  if (code.Ok()) {
    // The waits double from 100 microseconds. The fourteenth is 819.2 ms, and doubling that passes
    // one second, so the loop gives up after about 1.64 s in all. Without a server, the ENOENT
    // above skips the wait.
    auto delay = std::chrono::microseconds(100);
    while (true) {
      if (ctx.WaitFor(delay)) break;
      if (!inodeMap_.Has(nodeID)) break;
      delay *= 2;
      if (delay >= std::chrono::seconds(1)) {
        logf("kernel did not issue FORGET for node on Unmount.");
        break;
      }
    }
  }
  std::unique_lock parentLock(parentMount->treeLock);
  std::unique_lock lock(mount->treeLock);
  mount->mountInode = nullptr;
  node->mountPoint_ = nullptr;
  return OK;
}

Status FileSystemConnector::FileNotify(Inode* node, int64_t off, int64_t length) {
  uint64_t id = nodeId(node);
  if (id == 0 || server_ == nullptr) return OK;
  return server_->InodeNotify(id, off, length);
}

Status FileSystemConnector::FileNotifyStoreCache(Inode* node, int64_t off, std::span<const uint8_t> data) {
  uint64_t id = nodeId(node);
  // Unlike FileNotify, which has nothing to invalidate and reports OK, this must fail: the
  // caller's data was not stored.
  if (id == 0 || server_ == nullptr) return ENOENT;
  return server_->InodeNotifyStoreCache(id, off, data);
}

std::pair<int, Status> FileSystemConnector::FileRetrieveCache(Inode* node, int64_t off, std::span<uint8_t> dest) {
  uint64_t id = nodeId(node);
  if (id == 0 || server_ == nullptr) return {0, OK};
  return server_->InodeRetrieveCache(id, off, dest);
}

Status FileSystemConnector::EntryNotify(Inode* dir, std::string_view name) {
  uint64_t id = nodeId(dir);
  if (id == 0 || server_ == nullptr) return OK;
  return server_->EntryNotify(id, name);
}

Status FileSystemConnector::DeleteNotify(Inode* dir, Inode* child, std::string_view name) {
  uint64_t id = nodeId(dir);
  if (id == 0 || server_ == nullptr) return OK;
  return server_->DeleteNotify(id, nodeId(child), name);
}

std::string FileSystemConnector::String() const {
  if (rootNode_ == nullptr || rootNode_->mountPoint_ == nullptr) return "vellum:unmounted";
  const nodefs::Node* root = rootNode_->Node();
  if (root == nullptr) return "vellum:unmounted";
  const char* mangled = typeid(*root).name();
  int status = 0;
  // The result is a malloc'ed buffer, so it goes back through std::free, after name has copied the
  // text. On failure the mangled name serves instead.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  // The mount's subtype: the type's own name, without its namespaces.
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

}  // namespace norvak::fuse::nodefs
