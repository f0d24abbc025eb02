/*
 * Five host-only routes each pass to one Handler method, which fetches the daemon client, makes
 * one call and turns the reply into the backend's record. An error from fetching the client goes
 * back as it stands, while an error from the call itself first passes through GrpcError. Daemon
 * information and accounts are copied by JSON key; the status reply is filled by hand because its
 * enum numbers must become names.
 */
#include "common/cmd/corehost/internal/handlers/cloud/cloud.h"

#include <cctype>

#include "base/json.h"
#include "cloud/api/cloud/v1/cloud.pb.h"
#include "cloud/api/daemon/v1/daemon.pb.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::corehost::handlers::cloud {
namespace {

using corehost::cloud::GrpcError;

// The reply copied into the backend's record by its JSON keys: what matches is filled, the
// rest stays empty.
template <typename T>
base::Result<T> reshape(const google::protobuf::Message& reply) {
  // Going through JSON means a field survives only if both records spell its key alike: a daemon
  // reply with "pid" and "env" keeps "pid" and drops "env", which the backend record lacks.
  auto json = protosupport::MarshalJSON(reply);
  if (!json.ok()) return json.error();
  T out;
  if (auto err = base::json::Unmarshal(*json, out)) return err;
  return out;
}

}  // namespace

std::string convertStatus(const google::protobuf::EnumDescriptor* e, int number, const std::string& prefix) {
  // The lookup gives null for a number the enum does not name, so the fallback must be chosen
  // before the name is read.
  const auto* v = e->FindValueByNumber(number);
  std::string name = v ? std::string(v->name()) : "STATUS_UNKNOWN";
  // Seven is the length of "STATUS_"; a name without that start is kept whole.
  if (name.starts_with("STATUS_")) name.erase(0, 7);
  // READY becomes Ready, and prefix ES then makes ESReady. The casts matter because toupper and
  // tolower are undefined for negative char values.
  for (size_t i = 0; i < name.size(); ++i) {
    name[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(name[i]))
                                       : std::tolower(static_cast<unsigned char>(name[i])));
  }
  return prefix + name;
}

std::vector<ipc::Route> Handler::Routes() {
  return {
      {ipc::Method::GET, "/cloud/daemon/info",
       [this](ipc::Session& s) {
         auto info = GetCloudDaemonInfo(s.RequestContext());
         if (!info.ok()) return s.Error(info.error());
         return s.JsonResponse(*info);
       },
       {AllowHost}},
      {ipc::Method::POST, "/cloud/connect",
       [this](ipc::Session& s) {
         backend::cloud::CloudConnectRequest req;
         // A body that does not parse is answered 400 before the daemon is called. An empty object
         // does parse, and connects with an empty account name.
         if (auto err = s.Bind(req)) return s.BadRequest(err);
         if (auto err = CloudConnect(s.RequestContext(), req.AccountName)) return s.Error(err);
         return s.OK();
       },
       {AllowHost}},
      {ipc::Method::POST, "/cloud/disconnect",
       [this](ipc::Session& s) {
         if (auto err = CloudDisconnect(s.RequestContext())) return s.Error(err);
         return s.OK();
       },
       {AllowHost}},
      {ipc::Method::GET, "/cloud/accounts",
       [this](ipc::Session& s) {
         auto accounts = GetCloudAccounts(s.RequestContext());
         if (!accounts.ok()) return s.Error(accounts.error());
         return s.JsonResponse(*accounts);
       },
       {AllowHost}},
      {ipc::Method::GET, "/cloud/status",
       [this](ipc::Session& s) {
         auto status = CloudStatus(s.RequestContext());
         if (!status.ok()) return s.Error(status.error());
         return s.JsonResponse(*status);
       },
       {AllowHost}},
  };
}

base::Result<backend::cloud::CloudDaemonInfo> Handler::GetCloudDaemonInfo(const base::Context& ctx) {
  auto c = Get();
  if (!c.ok()) return c.error();
  auto reply = (*c)->DaemonInfo(ctx);
  if (!reply.ok()) return GrpcError(reply.error());
  return reshape<backend::cloud::CloudDaemonInfo>(*reply);
}

base::Error Handler::CloudConnect(const base::Context& ctx, const std::string& accountName) {
  auto c = Get();
  if (!c.ok()) return c.error();
  // An empty error stands for success and goes through GrpcError as well, so the route answers OK
  // only when nothing comes back.
  return GrpcError((*c)->CloudConnect(ctx, accountName));
}

base::Error Handler::CloudDisconnect(const base::Context& ctx) {
  auto c = Get();
  if (!c.ok()) return c.error();
  return GrpcError((*c)->CloudDisconnect(ctx));
}

base::Result<backend::cloud::CloudAccounts> Handler::GetCloudAccounts(const base::Context& ctx) {
  auto c = Get();
  if (!c.ok()) return c.error();
  auto reply = (*c)->GetAccounts(ctx);
  if (!reply.ok()) return GrpcError(reply.error());
  return reshape<backend::cloud::CloudAccounts>(*reply);
}

base::Result<backend::cloud::CloudStatusResponse> Handler::CloudStatus(const base::Context& ctx) {
  auto c = Get();
  if (!c.ok()) return c.error();
  auto reply = (*c)->CloudStatus(ctx);
  if (!reply.ok()) return GrpcError(reply.error());
  backend::cloud::CloudStatusResponse r;
  r.AccountName = reply->accountname();
  r.SessionId = reply->sessionid();
  // Each number needs its own enum's descriptor and prefix: 1 is CSEnabled for the cloud but
  // ESReady for the engine.
  r.Status = convertStatus(::cloud::cloud::v1::CloudStatus_descriptor(), reply->status(), "CS");
  r.EngineStatus = convertStatus(::cloud::engine::v1::EngineStatus_descriptor(), reply->enginestatus(), "ES");
  r.BuilderStatus = convertStatus(::cloud::builder::v1::BuilderStatus_descriptor(), reply->builderstatus(), "BS");
  return r;
}

}  // namespace norvak::corehost::handlers::cloud
