// The little of the container runtime's API that the VM's image views use: its images, the
// blobs of its content store, leases and snapshot views, over the runtime's gRPC socket. Every
// call carries the runtime namespace the client was made for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::common::containerd {

inline constexpr const char* kDefaultAddress = "/run/containerd/containerd.sock";
// The namespace in which the engine keeps its images.
inline constexpr const char* kDefaultNamespace = "tavro";

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
};

struct Image {
  std::string Name;
  Descriptor Target;
};

// A mount the runtime describes and the caller performs.
struct Mount {
  std::string Type;
  std::string Source;
  std::string Target;
  std::vector<std::string> Options;
};

struct Platform {
  std::string OS;
  std::string Architecture;
  std::string Variant;
};
// The platform this program runs on, as the runtime names platforms ("linux", "amd64").
Platform DefaultPlatform();

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<std::vector<Image>> ListImages(const base::Context& ctx,
                                                      const std::vector<std::string>& filters) = 0;
  // The whole blob; one larger than limit is refused rather than read.
  virtual base::Result<std::string> ReadBlob(const base::Context& ctx, const Descriptor& desc, int64_t limit) = 0;
  // A lease that expires by itself after expireAfter, should its holder never release it.
  virtual base::Result<std::string> CreateLease(const base::Context& ctx, base::Duration expireAfter) = 0;
  virtual base::Error DeleteLease(const base::Context& ctx, const std::string& id) = 0;
  // A read-only view of the committed snapshot parent under key, held by the lease.
  virtual base::Result<std::vector<Mount>> View(const base::Context& ctx, const std::string& snapshotter,
                                                const std::string& key, const std::string& parent,
                                                const std::string& lease) = 0;
};

// Connects lazily: a runtime that is not there fails the first call, not this one.
base::Result<std::unique_ptr<Client>> NewClient(const std::string& address, const std::string& ns);

// The image's layer diff identifiers for the platform: an index is narrowed to the platform's
// manifest, whose config names them.
base::Result<std::vector<std::string>> RootFS(const base::Context& ctx, Client& client, const Descriptor& target,
                                              const Platform& platform);

// The OCI chain identifier of a stack of layer diff identifiers, bottom first.
std::string ChainID(const std::vector<std::string>& diffIDs);

}  // namespace norvak::osmason::common::containerd
