/*
 * Mounts a node tree on a directory and serves it from a thread of its own until the returned
 * object is destroyed. Mount builds the bridge, then the server on top of it, then the thread.
 * Also provides a regular file held in memory, whose bytes are guarded by mu.
 */
#include <algorithm>
#include <cstring>

#include "fuse/fs/bridge.h"

namespace norvak::fuse::fs {

MountedFS::~MountedFS() {
  // Unmounting comes before Join, which waits for Serve to return. A mount that failed halfway
  // also ends here, possibly with no server yet.
  if (server_ != nullptr) server_->Unmount().IgnoreError();  // going away: nobody is left to tell
  serve_.Join();
}

base::Error MountedFS::Unmount() { return server_->Unmount(); }

base::Result<std::unique_ptr<MountedFS>> Mount(const std::string& dir, std::shared_ptr<Inode> root,
                                               const Options* opts) {
  Options defaults;
  if (opts == nullptr) {
    defaults.EntryTimeout = std::chrono::seconds(1);
    defaults.AttrTimeout = std::chrono::seconds(1);
    opts = &defaults;
  }
  std::unique_ptr<MountedFS> m(new MountedFS());
  m->bridge_ = NewNodeFS(std::move(root), *opts);
  auto server = NewServer(m->bridge_.get(), dir, &opts->MountOptions);
  if (!server.ok()) return server.error();
  m->server_ = std::move(*server);
  m->serve_ = base::Task("fuse-fs-serve", [s = m->server_.get()] { s->Serve(); });
  // On failure m is destroyed, which unmounts and joins the thread just started.
  if (base::Error err = m->server_->WaitMount()) return err;
  return m;
}

OpenResult MemRegularFile::Open(Context&, uint32_t) { return OpenResult{nullptr, FOPEN_KEEP_CACHE, OK}; }

std::pair<std::unique_ptr<ReadResult>, Errno> MemRegularFile::Read(Context&, FileHandle*, std::span<uint8_t> dest,
                                                                   int64_t off) {
  std::lock_guard l(mu);
  // A read past the end answers no bytes, as a regular file does.
  size_t start = std::min(Data.size(), size_t(std::max<int64_t>(off, 0)));
  // With 6 bytes stored, reading 10 at offset 4 gives start 4 and end 6, so two bytes.
  size_t end = std::min(Data.size(), start + dest.size());
  return {ReadResultData(std::span<const uint8_t>(Data.data() + start, end - start)), OK};
}

std::pair<uint32_t, Errno> MemRegularFile::Write(Context&, FileHandle*, std::span<const uint8_t> data, int64_t off) {
  std::lock_guard l(mu);
  if (off < 0) return {0, EINVAL};
  // Writing 2 bytes at offset 8 of a 6-byte file grows it to 10, with zeros at 6 and 7.
  size_t end = size_t(off) + data.size();
  if (Data.size() < end) Data.resize(end, 0);
  if (!data.empty()) std::memcpy(Data.data() + off, data.data(), data.size());
  return {uint32_t(data.size()), OK};
}

Errno MemRegularFile::Getattr(Context&, FileHandle*, AttrOut* out) {
  std::lock_guard l(mu);
  out->Attr = Attr;
  // The size is taken from Data, so a Size stored in Attr has no effect.
  out->Attr.Size = Data.size();
  return OK;
}

Errno MemRegularFile::Setattr(Context&, FileHandle*, const SetAttrIn* in, AttrOut* out) {
  std::lock_guard l(mu);
  // Only shrinking is defined; a larger size pads with zero bytes like ftruncate.
  if (auto [size, ok] = in->GetSize(); ok) Data.resize(size, 0);
  out->Attr = Attr;
  out->Attr.Size = Data.size();
  return OK;
}

Errno MemRegularFile::Flush(Context&, FileHandle*) { return OK; }

}  // namespace norvak::fuse::fs
