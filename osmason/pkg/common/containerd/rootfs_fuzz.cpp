// An image's documents as the runtime's content store hands them back: the input plays every
// blob, so an index may name itself and a manifest may be its own config.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engineclient/reference/reference.h"
#include "osmason/pkg/common/containerd/containerd.h"

namespace {

using namespace norvak::osmason::common::containerd;

// Answers every digest with the same bytes, so each reference in a document leads back to that
// document.
class inputStore final : public Client {
 public:
  explicit inputStore(std::string blob) : blob_(std::move(blob)) {}
  norvak::base::Result<std::vector<Image>> ListImages(const norvak::base::Context&,
                                                      const std::vector<std::string>&) override {
    return std::vector<Image>{};
  }
  norvak::base::Result<std::string> ReadBlob(const norvak::base::Context&, const Descriptor& d, int64_t limit) override {
    // Both the claimed and the real size are held to limit, as in the gRPC client.
    if (d.Size > limit || static_cast<int64_t>(blob_.size()) > limit) return norvak::base::Error::New("too large");
    return blob_;
  }
  norvak::base::Result<std::string> CreateLease(const norvak::base::Context&, norvak::base::Duration) override {
    return std::string("l");
  }
  norvak::base::Error DeleteLease(const norvak::base::Context&, const std::string&) override { return {}; }
  norvak::base::Result<std::vector<Mount>> View(const norvak::base::Context&, const std::string&, const std::string&,
                                                const std::string&, const std::string&) override {
    return std::vector<Mount>{};
  }

 private:
  std::string blob_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the target's media type: 5 gives 5 % 4 = 1, a manifest. With text/plain
  // the walk reaches its refusal of unexpected types.
  const char* types[] = {"application/vnd.oci.image.index.v1+json", "application/vnd.oci.image.manifest.v1+json",
                         "application/vnd.norvak.distribution.manifest.list.v2+json", "text/plain"};
  // The remaining bytes are the blob. Size 0 was turned away above, so size - 1 does not wrap.
  inputStore store(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const Descriptor target{types[data[0] % 4], "sha256:" + std::string(64, 'a'), static_cast<int64_t>(size - 1)};
  auto diffIDs = RootFS(norvak::base::Context::Background(), store, target, DefaultPlatform());
  if (!diffIDs.ok()) return 0;
  // RootFS checks each diff id before returning it, so a malformed one here means that rule is
  // broken. An error from RootFS is an accepted outcome and has already ended the run.
  for (const auto& d : *diffIDs) {
    if (norvak::engineclient::reference::ValidateDigest(d)) std::abort();
  }
  // ChainID of no ids is the empty string, which does not have the form of a digest; hence the
  // test for an empty list first.
  if (!diffIDs->empty() && norvak::engineclient::reference::ValidateDigest(ChainID(*diffIDs))) std::abort();
  return 0;
}
