// The secrets file system: one read-only file per stored secret, named after it, whose
// content is the secret's value. Every open and every read asks who the reading process is:
// it must belong to a running container whose own labels ask for the secret, and one of the
// secret's policies must admit the container's image. Nothing is cached, so changes of
// containers, labels and policies count at the next request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "osmason/pkg/common/jfs/db/db.h"
#include "osmason/pkg/common/jfs/manager/manager.h"

namespace norvak::engineclient::client {
class Client;
}

namespace norvak::osmason::common::jfs::fuse {

// An image's names as policies list them: the repository's short name and its repository
// digest reference as the engine reports it.
struct ImageNames {
  std::string FamiliarName;
  std::string NormalizedName;
};

struct ContainerListInfo {
  std::string ContainerID;
  std::map<std::string, std::string> Secrets;  // secret name -> path in the container
};

struct ContainerInfo {
  int64_t Pid = 0;  // the main process; 0 when not running
  std::string ContainerID;
  std::map<std::string, std::string> Secrets;
  std::optional<ImageNames> Names;
};

// The engine as the access check sees it.
class norvakApi {
 public:
  virtual ~norvakApi() = default;
  virtual base::Result<std::vector<ContainerListInfo>> list(const base::Context& ctx) = 0;
  virtual base::Result<ContainerInfo> inspect(const base::Context& ctx, const std::string& containerID) = 0;
};
std::shared_ptr<norvakApi> NewNorvakApi(std::shared_ptr<engineclient::client::Client> client);

// The names of an image with exactly one repository digest.
base::Result<ImageNames> getImageNames(const std::optional<std::vector<std::string>>& repoDigests);

class PidAccessChecker {
 public:
  virtual ~PidAccessChecker() = default;
  virtual base::Result<bool> HasAccess(const base::Context& ctx, int64_t pid, const std::string& secretName) = 0;
};

class PidContainerAccessChecker : public PidAccessChecker {
 public:
  PidContainerAccessChecker(std::shared_ptr<norvakApi> api, std::shared_ptr<manager::Manager> m)
      : api_(std::move(api)), manager_(std::move(m)) {}
  base::Result<bool> HasAccess(const base::Context& ctx, int64_t pid, const std::string& secretName) override;
  // The running container whose main process is pid or one of its ancestors.
  base::Result<ContainerInfo> GetContainerInfo(const base::Context& ctx, int64_t pid);

 private:
  std::shared_ptr<norvakApi> api_;
  std::shared_ptr<manager::Manager> manager_;
};

// The parent process id of a /proc/<pid>/status record, if it names one.
std::optional<int64_t> parentPid(std::string_view status);
// The pid a status record gives under key ("PPid:", "Tgid:"), if it is a well-formed one.
std::optional<int64_t> statusPid(std::string_view status, std::string_view key);

// Whether pid descends from rootPid, walking the children breadth first. procRoot: the
// process file system.
base::Result<bool> IsDescendantBFS(int64_t rootPid, int64_t pid, const std::string& procRoot = "/proc");

// Whether pid was put into the container of mainPid beside it, as the engine's exec puts a
// process: a child of the engine's monitor rather than of the main process, but in the main
// process's process namespace and cgroup. A container sharing this service's process
// namespace is never matched so: any process of the VM would be in it.
bool JoinedContainer(int64_t mainPid, int64_t pid, const std::string& procRoot = "/proc");

class JFS {
 public:
  virtual ~JFS() = default;
  // Adds the secret's file, replacing one of that name; open readers keep the old content.
  virtual base::Error CreateJFile(const base::Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual base::Error DeleteJFile(const std::string& name) = 0;
  virtual base::Error Unmount() = 0;
};

// Mounts an empty tree at mountpoint, served in the background; only the mounting user
// reaches it.
base::Result<std::shared_ptr<JFS>> NewJFS(std::shared_ptr<PidAccessChecker> checker, const std::string& mountpoint);

// One file per stored secret; the first failure ends it.
base::Error PreloadSecrets(const base::Context& ctx, JFS& jfs, db::SecretStorage& store);

}  // namespace norvak::osmason::common::jfs::fuse
