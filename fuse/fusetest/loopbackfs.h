// A path file system over a host folder, for tests and benchmarks of the node tree and
// the path layer: every path operation is the same call on the folder.
#pragma once

#include <memory>
#include <string>

#include "fuse/pathfs/pathfs.h"

namespace norvak::fuse::fusetest {

class LoopbackFs : public pathfs::FileSystem {
 public:
  explicit LoopbackFs(std::string root);
  ~LoopbackFs() override;

  Status Access(std::string_view path, uint32_t mode, Context* ctx) override;
  Status Chmod(std::string_view path, uint32_t mode, Context* ctx) override;
  Status Chown(std::string_view path, uint32_t uid, uint32_t gid, Context* ctx) override;
  std::pair<std::shared_ptr<nodefs::File>, Status> Create(std::string_view path, uint32_t flags, uint32_t mode,
                                                          Context* ctx) override;
  std::pair<std::optional<Attr>, Status> GetAttr(std::string_view path, Context* ctx) override;
  Status Link(std::string_view oldPath, std::string_view newPath, Context* ctx) override;
  Status Mkdir(std::string_view path, uint32_t mode, Context* ctx) override;
  Status Mknod(std::string_view path, uint32_t mode, uint32_t dev, Context* ctx) override;
  std::pair<std::shared_ptr<nodefs::File>, Status> Open(std::string_view path, uint32_t flags, Context* ctx) override;
  std::pair<std::vector<DirEntry>, Status> OpenDir(std::string_view path, Context* ctx) override;
  std::pair<std::string, Status> Readlink(std::string_view path, Context* ctx) override;
  Status Rename(std::string_view oldPath, std::string_view newPath, Context* ctx) override;
  Status Rmdir(std::string_view path, Context* ctx) override;
  std::optional<StatfsOut> StatFs(std::string_view path) override;
  std::string String() const override { return "LoopbackFs(" + root_ + ")"; }
  Status Symlink(std::string_view value, std::string_view linkName, Context* ctx) override;
  Status Truncate(std::string_view path, uint64_t size, Context* ctx) override;
  Status Unlink(std::string_view path, Context* ctx) override;
  Status Utimens(std::string_view path, pathfs::OptionalTime atime, pathfs::OptionalTime mtime,
                 Context* ctx) override;

 private:
  // Paths are resolved below the folder's descriptor; "" is the folder itself.
  std::string rel(std::string_view path) const;
  std::string root_;
  int dirfd_ = -1;
};

}  // namespace norvak::fuse::fusetest
