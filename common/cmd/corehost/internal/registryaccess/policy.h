// The organisation's registry access policy as corehost holds it: one cached decision for the
// whole process, and the downloader that replaces it, through the privileged service when that
// answers and directly otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/registryaccesstypes/registryaccesstypes.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"

namespace norvak::corehost::registryaccess {

using registryaccesstypes::Download;
using registryaccesstypes::Times;

extern const base::Error ErrUserIsLoggedOut;
extern const base::Error ErrPrivilegedAgentNotInstalled;

// The decision to apply now, given the VM network's range: a disabled policy allows all, an
// enabled one past its grace end denies all; the private, loopback and VM ranges follow as text
// only entries, which take effect where the VM rebuilds the list from its texts.
Download Get(const std::string& tunnelryCIDR);
void updateCachedPolicy(Download d);

// The policy file is taken only when no one but the privileged service can have written it:
// owned by the service's account and writable by no one else.
base::Result<Download> read(const std::string& restrictionFile, const std::string& policyFile,
                            uid_t serviceUID = 0);
base::Result<Download> readPolicyFromDisk();

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Result<Times> Download() = 0;
};

struct downloadRequest {
  bool stage = false;
  std::string host, userAgent, userID, proxy, token;
};

class downloader : public Downloader {
 public:
  bool stage = false;
  // The organisation service's host; empty: the one of the stage.
  std::string host;
  // The signed-in user's access token, empty when no one is signed in.
  std::function<std::string()> accessToken;
  // The system proxy's upstream for the organisation service, empty for a direct route.
  std::function<std::string()> proxyFor;
  std::function<std::shared_ptr<windows::serviceclient::Client>()> privilegedClient;
  std::function<base::Result<registryaccesstypes::Download>(const downloadRequest&)> directDownload;
  std::function<base::Result<registryaccesstypes::Download>()> readFromDisk = readPolicyFromDisk;

  base::Result<Times> Download() override;

 private:
  base::Result<registryaccesstypes::Download> download(const downloadRequest& r);
  base::Error privilegedDownload(const downloadRequest& r);
  base::Result<registryaccesstypes::Download> unprivilegedDownload(const downloadRequest& r);
};

// Wires the downloader to the privileged service, the organisation's service and the system
// proxy.
std::shared_ptr<downloader> NewDownloader(bool stage, std::function<std::string()> accessToken,
                                          std::function<std::string()> proxyFor = nullptr, std::string host = "");

// 0 the public registry answers, 1 it answers with a failure, 2 it cannot be reached.
int isHubResponding(const std::string& url = "https://registry-1.norvak.example/");

}  // namespace norvak::corehost::registryaccess
