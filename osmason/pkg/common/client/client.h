// The typed client of the VM's lifecycle server: one operation per route.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "common/pkg/ipc/client.h"

namespace norvak::osmason::common::client {

// The body of the start request. The test fills it by position, so reordering the fields changes
// what such callers send.
struct StartKubernetesRequest {
  // Keyed by name with the content as value, as in the test's "ca.crt" with "PEM".
  std::map<std::string, std::string> PKI;
  std::map<std::string, std::string> CNI;
  std::string BinariesImage;
  bool ReportErrors = false;
};
// The description lists the members and the tags give their JSON keys, such as "pki" for PKI. A
// new field belongs in both lists.
BOOST_DESCRIBE_STRUCT(StartKubernetesRequest, (), (PKI, CNI, BinariesImage, ReportErrors))
NORVAK_TAGS(StartKubernetesRequest, {"PKI", R"(json:"pki")"}, {"CNI", R"(json:"cni")"},
            {"BinariesImage", R"(json:"binariesImage")"}, {"ReportErrors", R"(json:"reportErrors")"})

struct PullKubernetesRequest {
  std::string MirrorImagesRepo;
};
BOOST_DESCRIBE_STRUCT(PullKubernetesRequest, (), (MirrorImagesRepo))
NORVAK_TAGS(PullKubernetesRequest, {"MirrorImagesRepo", R"(json:"mirrorImagesRepo")"})

class Client {
 public:
  // NewClient hands out the implementation as a unique_ptr to this base, so deleting it correctly
  // needs a virtual destructor.
  virtual ~Client() = default;
  virtual base::Error EnsureKubeControllers(const base::Context& ctx) = 0;
  // Takes no context, so the caller cannot cancel it; the implementation passes a fixed long
  // duration. StartProfile and UninstallWasmRuntimes work the same way.
  virtual base::Error InstallWasmRuntimes() = 0;
  // An already ended context gives its own error and no ping is sent.
  virtual base::Error Ping(const base::Context& ctx) = 0;
  virtual base::Error PullKubernetes(const base::Context& ctx, const PullKubernetesRequest& req) = 0;
  virtual base::Error ResetKubernetes(const base::Context& ctx) = 0;
  virtual base::Error ShutdownNorvak(const base::Context& ctx) = 0;
  virtual base::Error StartKubernetes(const base::Context& ctx, const StartKubernetesRequest& req) = 0;
  virtual base::Error StartProfile() = 0;
  virtual base::Error StopKubernetes(const base::Context& ctx) = 0;
  virtual base::Error UninstallWasmRuntimes() = 0;
};

// A client of the lifecycle server at its host pipe "norvakLifecycleServer".
std::unique_ptr<Client> NewClient(const std::string& component, const std::vector<ipc::Option>& options = {});
// Takes the complete address, where NewClient derives it from the host's pipe folder.
std::unique_ptr<Client> NewClientForPath(const std::string& component, const std::string& address,
                                         const std::vector<ipc::Option>& options = {});

}  // namespace norvak::osmason::common::client
