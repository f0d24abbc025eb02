// The cloud route group: the cloud plug-in daemon's accounts, connection, status and own
// information, for callers on the host only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/cloud/clients.h"
#include "common/pkg/backend/cloud/cloud.h"
#include "common/pkg/ipc/server.h"

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace norvak::corehost::handlers::cloud {

using ClientGetter = corehost::cloud::ClientGetter<corehost::cloud::CloudClient>;

class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<ClientGetter> getter) : getter_(std::move(getter)) {}
  std::vector<ipc::Route> Routes() override;

  base::Result<backend::cloud::CloudDaemonInfo> GetCloudDaemonInfo(const base::Context& ctx);
  base::Error CloudConnect(const base::Context& ctx, const std::string& accountName);
  base::Error CloudDisconnect(const base::Context& ctx);
  base::Result<backend::cloud::CloudAccounts> GetCloudAccounts(const base::Context& ctx);
  base::Result<backend::cloud::CloudStatusResponse> CloudStatus(const base::Context& ctx);

  base::Result<std::shared_ptr<corehost::cloud::CloudClient>> Get() { return getter_->Get(); }

 private:
  std::shared_ptr<ClientGetter> getter_;
};

// A status number as the UI shows it: its name without "STATUS_", title-cased, behind prefix
// ("ESReady"); a number without a name reads as STATUS_UNKNOWN.
std::string convertStatus(const google::protobuf::EnumDescriptor* e, int number, const std::string& prefix);

}  // namespace norvak::corehost::handlers::cloud
