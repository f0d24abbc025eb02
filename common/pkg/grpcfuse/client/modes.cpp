#include "common/pkg/grpcfuse/client/modes.h"

namespace norvak::grpcfuse::client {

namespace {

constexpr uint32_t kPerms = 0777;
constexpr uint32_t kWrite = 0222;

}  // namespace

void Modes::Keep(const fuse::Attr& host, uint32_t perms) {
  std::lock_guard l(mu_);
  keepLocked(host, perms);
}

void Modes::keepLocked(const fuse::Attr& host, uint32_t perms) {
  if (host.Ino == 0) return;  // no identity to keep them by
  perms &= kPerms;
  // Bits the host shows by itself need no keeping.
  if (perms == (host.Mode & kPerms)) {
    kept_.erase(host.Ino);
    return;
  }
  if (kept_.size() >= kMaxKept && !kept_.contains(host.Ino)) return;
  kept_[host.Ino] = perms;
}

void Modes::Created(std::string path, uint32_t perms) {
  std::lock_guard l(mu_);
  if (created_.size() >= kMaxCreated) created_.clear();  // never asked for: nothing to keep
  created_[std::move(path)] = perms;
}

void Modes::Made(std::string_view path, const fuse::Attr& host) {
  std::lock_guard l(mu_);
  if (created_.empty()) return;
  auto it = created_.find(std::string(path));
  if (it == created_.end()) return;
  keepLocked(host, it->second);
  created_.erase(it);
}

void Modes::Apply(fuse::Attr* attr) {
  if (attr->Ino == 0) return;
  std::lock_guard l(mu_);
  auto it = kept_.find(attr->Ino);
  if (it == kept_.end()) return;
  uint32_t perms = it->second;
  // Made read-only on the host, or never writable there: nobody writes it.
  if ((attr->Mode & 0200) == 0) perms &= ~kWrite;
  attr->Mode = (attr->Mode & ~kPerms) | perms;
}

}  // namespace norvak::grpcfuse::client
