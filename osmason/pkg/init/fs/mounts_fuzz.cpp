// Mount requests come over the service's socket: whatever they name, the table holds one
// mount of the whole tree, and lookups of any host path answer or fail cleanly.
#include <cstdint>
#include <cstdlib>

#include "osmason/pkg/init/fs/mounts.h"

namespace {

struct NoMount : norvak::osmason::init::fs::UserspaceFUSEMount {
  int32_t Raise(norvak::osmason::init::fs::KernelEvent, const std::string&) override { return 0; }
  int32_t All(int64_t, const std::string&) override { return 0; }
  int32_t Delete(int64_t, const std::string&, const std::string&) override { return 0; }
  int32_t Entry(int64_t, const std::string&, const std::string&) override { return 0; }
  int32_t Path(int64_t, const std::string&) override { return 0; }
  void Unmount() override {}
};

struct AnyMounter : norvak::osmason::init::fs::Mounter {
  norvak::base::Result<std::shared_ptr<norvak::osmason::init::fs::UserspaceFUSEMount>> Mount(
      const ::pb::MountRequestFull&, uint64_t) override {
    return std::shared_ptr<norvak::osmason::init::fs::UserspaceFUSEMount>(std::make_shared<NoMount>());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::fs;
  ::pb::MountRequest req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
  MountServer s(std::make_shared<AnyMounter>(), std::make_shared<GRPCFuseRewriter>());
  ::pb::MountResponse resp;
  for (int i = 0; i < 2; ++i)
    if (!s.Mount(nullptr, &req, &resp).ok()) std::abort();
  if (resp.status() != ::pb::MountResponse::ALREADYMOUNTED) std::abort();
  ::pb::MountListResponse list;
  if (!s.List(nullptr, nullptr, &list).ok() || list.mounts_size() != 1 || list.mounts(0).serverpath() != "/") std::abort();
  // The request's texts as a host path: only the mount at the host mount answers it.
  auto found = s.GetMount({req.serverpath(), req.clientpath()});
  if (found.ok() && found->row.ClientPath != "/host_mnt") std::abort();
  s.GetClientPath(req.serverpath()).IgnoreError();
  return 0;
}
