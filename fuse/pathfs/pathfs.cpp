/*
 * Turns path names into nodes of the in-memory tree and nodes back into path names. Requests by
 * path start at the root node and go to the connector, which searches the tree, mounts, unmounts
 * or sends invalidations. In the other direction a node's path is not stored but rebuilt from its
 * parent links on each call, so it follows the tree as it stands. The client inode numbers kept on
 * nodes and the map keyed by them are reset together under one lock.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "base/format.h"
#include "fuse/pathfs/pathfs.h"

namespace norvak::fuse::pathfs {

namespace {


std::string typeName(const void* obj, const std::type_info& info) {
  (void)obj;
  int status = 0;
  char* d = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d != nullptr ? d : info.name();
  // __cxa_demangle returns a malloc'd buffer, so it is freed once copied; on failure the pointer
  // is null, which free accepts.
  std::free(d);
  // Keeps only what follows the last "::", so "a::b::Foo" becomes "Foo".
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

void logLine(const std::string& line) { StandardLogger()(line); }

}  // namespace

std::shared_ptr<PathNodeFs> NewPathNodeFs(std::shared_ptr<FileSystem> fs, const PathNodeFsOptions* opts) {
  return std::make_shared<PathNodeFs>(std::move(fs), opts != nullptr ? *opts : PathNodeFsOptions{});
}

PathNodeFs::PathNodeFs(std::shared_ptr<FileSystem> fs, PathNodeFsOptions opts)
    : fs_(std::move(fs)), options_(opts) {
  // Nodes hold raw pointers to this object and to its FileSystem, so neither may be destroyed
  // while a node is still in use.
  root_ = std::make_shared<pathInode>(this, fs_.get());
}

std::shared_ptr<nodefs::Node> PathNodeFs::Root() { return root_; }

std::string PathNodeFs::String() const {
  std::string name = fs_->String();
  // FileSystem is polymorphic, so typeid on the dereferenced pointer yields the most derived class
  // rather than FileSystem.
  if (name == "defaultFileSystem") name = typeName(fs_.get(), typeid(*fs_));
  return name;
}

std::string PathNodeFs::Path(nodefs::Inode* node) {
  auto* pn = dynamic_cast<pathInode*>(node->Node());
  // A node of another kind, or of another PathNodeFs, gives an empty string, which is also the
  // root's path.
  if (pn == nullptr || pn->pathFs_ != this) return {};
  return pn->GetPath();
}

std::pair<std::shared_ptr<nodefs::Inode>, std::vector<std::string>> PathNodeFs::LastNode(std::string_view path) {
  return connector_->Node(root_->Inode(), path);
}

std::shared_ptr<nodefs::Inode> PathNodeFs::Node(std::string_view path) {
  auto [node, rest] = LastNode(path);
  // Leftover components mean the walk stopped at an ancestor, so that node must not be passed off
  // as the one asked for.
  return rest.empty() ? node : nullptr;
}

std::shared_ptr<nodefs::Inode> PathNodeFs::LookupNode(std::string_view path) {
  return connector_->LookupNode(root_->Inode(), path);
}

std::vector<nodefs::WithFlags> PathNodeFs::AllFiles(std::string_view path, uint32_t mask) {
  auto n = Node(path);
  if (n == nullptr) return {};
  return n->Files(mask);
}

Status PathNodeFs::Mount(std::string_view path, std::shared_ptr<nodefs::Node> root,
                         std::shared_ptr<const nodefs::Options> opts) {
  std::string_view dir, name = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    dir = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  std::string cleaned(dir);
  if (!dir.empty()) {
    // Lexical clean: collapse separators and drop "." components.
    std::string out;
    size_t i = 0;
    // Runs up to and including dir.size() so that the last component, which has no slash after it,
    // is handled too. For "a/./b//../c" the result grows as "a", "a/b", "a", "a/c".
    while (i <= dir.size()) {
      size_t j = dir.find('/', i);
      if (j == std::string_view::npos) j = dir.size();
      std::string_view c = dir.substr(i, j - i);
      if (c == "..") {
        auto cut = out.rfind('/');
        // With a single component left there is no slash to cut at and the result becomes empty; a
        // further ".." leaves it empty, so the path cannot climb above the root.
        out.erase(cut == std::string::npos ? 0 : cut);
      } else if (!c.empty() && c != ".") {
        if (!out.empty()) out += '/';
        out += c;
      }
      i = j + 1;
    }
    cleaned = out;
  }
  std::shared_ptr<nodefs::Inode> parent = LookupNode(cleaned);
  if (parent == nullptr) return ENOENT;
  return connector_->Mount(parent.get(), name, std::move(root), std::move(opts));
}

Status PathNodeFs::Unmount(std::string_view path) {
  auto node = Node(path);
  if (node == nullptr) return ENOENT;
  return connector_->Unmount(node.get());
}

Status PathNodeFs::UnmountNode(nodefs::Inode* node) { return connector_->Unmount(node); }

Status PathNodeFs::FileNotify(std::string_view path, int64_t off, int64_t length) {
  auto node = Node(path);
  if (node == nullptr) return ENOENT;
  return connector_->FileNotify(node.get(), off, length);
}

Status PathNodeFs::EntryNotify(std::string_view dir, std::string_view name) {
  auto node = Node(dir);
  // Unlike Notify, this does not fall back to a known ancestor: a directory absent from the tree
  // is ENOENT.
  if (node == nullptr) return ENOENT;
  return connector_->EntryNotify(node.get(), name);
}

Status PathNodeFs::Notify(std::string_view path) {
  auto [node, rest] = LastNode(path);
  // With only "a" in the tree, "a/b/c" invalidates entry "b" under "a"; the deeper "c" plays no
  // part.
  if (!rest.empty()) return connector_->EntryNotify(node.get(), rest[0]);
  return connector_->FileNotify(node.get(), 0, 0);
}

void PathNodeFs::ForgetClientInodes() {
  if (!options_.ClientInodes) return;
  // Gathered before taking pathLock: the tree lock comes first.
  std::vector<std::shared_ptr<nodefs::Inode>> nodes;
  std::vector<std::shared_ptr<nodefs::Inode>> todo{root_->Inode()->shared_from_this()};
  while (!todo.empty()) {
    auto n = std::move(todo.back());
    todo.pop_back();
    for (auto& [name, ch] : n->FsChildren()) todo.push_back(ch);
    // The shared pointers keep the gathered nodes alive until their numbers are reset below.
    nodes.push_back(std::move(n));
  }
  std::unique_lock lock(pathLock_);
  // Map and per-node numbers are cleared under the same exclusive lock, so no holder of pathLock_
  // sees one reset without the other.
  clientInodeMap_.clear();
  for (const auto& n : nodes) {
    if (auto* p = dynamic_cast<pathInode*>(n->Node())) p->clientInode_ = 0;
  }
}

void PathNodeFs::RereadClientInodes() {
  if (!options_.ClientInodes) return;
  ForgetClientInodes();
  std::vector<std::shared_ptr<nodefs::Inode>> todo{root_->Inode()->shared_from_this()};
  while (!todo.empty()) {
    auto n = std::move(todo.back());
    todo.pop_back();
    Attr scratch{};
    (void)n->Node()->GetAttr(&scratch, nullptr, nullptr);
    auto children = n->FsChildren();
    // Depth first, a node before its children, children in name order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(it->second);
  }
}

// Climbs from the node to the topmost ancestor collecting names, then joins them in reverse. The
// topmost node reached decides whether the result is a real path or the deleted marker.
std::string pathInode::GetPath() {
  nodefs::Inode* self = Inode();
  nodefs::Inode* rootInode = pathFs_->root_->Inode();
  if (self == rootInode) return {};
  std::vector<std::string> names;
  names.reserve(10);
  std::shared_ptr<nodefs::Inode> cur = self->shared_from_this();
  while (true) {
    auto parent = cur->Parent();
    if (!parent) break;
    names.push_back(std::move(parent->second));
    cur = std::move(parent->first);
  }
  size_t size = 0;
  // One extra byte per name covers the separators: "a/bc" reserves 5 for 4 characters.
  for (const auto& n : names) size += n.size() + 1;
  std::string path;
  path.reserve(size);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  if (pathFs_->debug_) logLine(base::Sprintf("Inode = %q (%s)", path, fs_->String()));
  // Ending anywhere but at the root means the node was cut off from the tree, and the joined names
  // no longer lead to it. With node id 7 the answer is ".deleted.node{7}", or id 0 without a
  // connector.
  if (cur.get() == rootInode) return path;
  uint64_t handle = pathFs_->connector_ != nullptr ? pathFs_->connector_->nodeId(self) : 0;
  return base::Sprintf(".deleted.node{%d}", handle);
}

std::string pathInode::childPath(std::string_view name) {
  std::string p = GetPath();
  // Under the root the name stands alone, since paths carry no leading slash.
  if (p.empty()) return std::string(name);
  p += '/';
  p += name;
  return p;
}

// Changes only the tree and does not call the FileSystem; the new node starts with client inode 0,
// meaning none recorded.
std::shared_ptr<nodefs::Inode> pathInode::createChild(std::string_view name, bool isDir) {
  auto node = std::make_shared<pathInode>(pathFs_, fs_);
  return Inode()->NewChild(name, isDir, node);
}

bool pathInode::tracksClientInode() {
  // Directories are excluded whatever their number. No lock is taken here, though clientInode_ is
  // guarded by pathLock_.
  return clientInode_ != 0 && pathFs_->options_.ClientInodes && !Inode()->IsDir();
}

}  // namespace norvak::fuse::pathfs
