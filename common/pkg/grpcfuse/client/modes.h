// Permission bits set in the VM that the host cannot keep. The host's file system stores only
// whether a file may be written (its read-only attribute) and shows every file 0755 or 0555:
// a `chmod 600` of a key or a `chmod 644` that tar or cp -p makes would otherwise answer
// success and show as it was. The bits asked for are kept here, by the host's file identity
// (so that hard links share them and a rename keeps them), and shown in place of the host's,
// for as long as the VM runs; the write bits still follow the host, which decides writing.
// Set-user-ID and set-group-ID bits are not kept: the owner the VM is shown is whoever asked
// first, so a kept set-ID bit could run a program as another user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fuse/types.h"

namespace norvak::grpcfuse::client {

class Modes {
 public:
  // Beyond this many files with kept bits, further ones show the host's bits: the memory
  // stays bounded whatever a tool changes.
  static constexpr size_t kMaxKept = 1 << 20;

  // After a successful change of the file's bits to perms: host holds its attributes as
  // the host shows them now.
  void Keep(const fuse::Attr& host, uint32_t perms);
  // Shows the kept bits of the file in attr, which holds what the host answered.
  void Apply(fuse::Attr* attr);
  // A file just made at path with perms: the kernel asks for its attributes at once, and
  // then (Made) its bits are kept, with no call of their own.
  void Created(std::string path, uint32_t perms);
  void Made(std::string_view path, const fuse::Attr& host);

 private:
  // Files made whose attributes were not asked for yet; a few, for the moment between.
  static constexpr size_t kMaxCreated = 256;

  void keepLocked(const fuse::Attr& host, uint32_t perms);

  std::mutex mu_;
  std::unordered_map<uint64_t, uint32_t> kept_;
  std::unordered_map<std::string, uint32_t> created_;
};

}  // namespace norvak::grpcfuse::client
