/*
 * Answers the requests that read, set and delete secrets and policies. Each route decodes its
 * request, calls the matching Handler method and turns the result into a response. Records go
 * through the manager m_ and the secrets' files through fs_, and the order of the two matters when
 * a secret is set or deleted. Policies have no files, so they touch the manager alone.
 */
#include "osmason/pkg/common/jfs/handlers/handlers.h"

#include <optional>

#include "common/pkg/ipc/session.h"

namespace norvak::osmason::common::jfs::handlers {
namespace {

// Go writes an empty listing as null: the desktop reads it so.
template <typename T>
base::Error listAnswer(ipc::Session& s, const base::Result<std::vector<T>>& all) {
  if (!all.ok()) return s.InternalError(all.error());
  // An empty optional is encoded as null, where an empty vector would give an empty array.
  if (all->empty()) return s.JsonResponse(std::optional<std::vector<T>>());
  return s.JsonResponse(*all);
}

}  // namespace

// The caller decides through mapErr what a failed lookup becomes; the route below passes one that
// answers "not found".
base::Result<StoredSecret> Handler::GetJfsSecret(const base::Context&, const std::string& name, const apiError& mapErr) {
  auto s = m_->GetSecret(name);
  if (!s.ok()) return mapErr(s.error());
  return s;
}

base::Error Handler::DeleteJfsSecret(const base::Context&, const std::string& name) {
  // The record goes first: if that fails, the file stays and the error is returned.
  if (auto err = m_->DeleteSecret(name)) return err;
  // The file goes with its record; a name that never had one is no error.
  fs_->DeleteJFile(name).IgnoreError();
  return {};
}

base::Result<std::vector<StoredSecret>> Handler::ListJfsSecrets(const base::Context&) { return m_->ListSecrets(); }

// Checks that each policy named exists before anything changes, so an unknown one leaves both file
// and record as they were. A secret without policies passes.
base::Error Handler::SetJfsSecret(const base::Context& ctx, const Secret& secret) {
  for (const auto& p : secret.Policies) {
    if (auto got = m_->GetPolicy(p); !got.ok()) return got.error();
  }
  // The file comes before the record, so a name the file system refuses leaves no record behind.
  if (auto err = fs_->CreateJFile(ctx, secret.Name, secret.Value)) return err;
  return m_->SetSecret(secret);
}

base::Result<Policy> Handler::GetJfsPolicy(const base::Context&, const std::string& name, const apiError& mapErr) {
  auto p = m_->GetPolicy(name);
  if (!p.ok()) return mapErr(p.error());
  return p;
}

base::Error Handler::DeleteJfsPolicy(const base::Context&, const std::string& name) { return m_->DeletePolicy(name); }

base::Result<std::vector<Policy>> Handler::ListJfsPolicies(const base::Context&) { return m_->ListPolicies(); }

// No file needs an update: policies are consulted when a secret is opened or read, so a change
// counts from the next request.
base::Error Handler::SetJfsPolicy(const base::Context&, const Policy& policy) { return m_->SetPolicy(policy); }

// The handlers capture this, so the Handler must outlive whatever serves these routes.
std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/secrets/:secret",
       [this](ipc::Session& s) -> base::Error {
         // The lambda borrows the session, which is fine because it is called, if at all, before
         // GetJfsSecret returns.
         auto got = GetJfsSecret(s.RequestContext(), s.Param("secret"), [&s](base::Error e) { return s.NotFound(e); });
         if (!got.ok()) return got.error();
         return s.JsonResponse(*got);
       }},
      {Method::DELETE, "/secrets/:secret",
       [this](ipc::Session& s) -> base::Error {
         if (auto err = DeleteJfsSecret(s.RequestContext(), s.Param("secret"))) return s.InternalError(err);
         return s.OK();
       }},
      {Method::GET, "/secrets", [this](ipc::Session& s) { return listAnswer(s, ListJfsSecrets(s.RequestContext())); }},
      {Method::POST, "/secrets",
       [this](ipc::Session& s) -> base::Error {
         Secret secret;
         if (auto err = s.Bind(secret)) return err;
         // The name becomes a file name and a bind source: one plain component only.
         if (auto err = backend::secrets::CheckName(secret.Name)) return s.BadRequest(err);
         if (auto err = SetJfsSecret(s.RequestContext(), secret)) return s.InternalError(err);
         return s.OK();
       }},
      {Method::GET, "/policies/:policy",
       [this](ipc::Session& s) -> base::Error {
         auto got = GetJfsPolicy(s.RequestContext(), s.Param("policy"), [&s](base::Error e) { return s.NotFound(e); });
         if (!got.ok()) return got.error();
         return s.JsonResponse(*got);
       }},
      {Method::DELETE, "/policies/:policy",
       [this](ipc::Session& s) -> base::Error {
         if (auto err = DeleteJfsPolicy(s.RequestContext(), s.Param("policy"))) return s.InternalError(err);
         return s.OK();
       }},
      {Method::GET, "/policies", [this](ipc::Session& s) { return listAnswer(s, ListJfsPolicies(s.RequestContext())); }},
      {Method::POST, "/policies",
       [this](ipc::Session& s) -> base::Error {
         Policy policy;
         if (auto err = s.Bind(policy)) return err;
         if (auto err = SetJfsPolicy(s.RequestContext(), policy)) return s.InternalError(err);
         return s.OK();
       }},
  };
}

// The server keeps working with the caller's handler, which must therefore live at least as long.
std::unique_ptr<ipc::Server> NewIpcServer(Handler& handler) {
  auto server = ipc::NewServer("jfs", "jfs");
  server->RegisterHandlers({&handler});
  // Bodies posted to this path hold secret values, so it must stay in the log filter; policies
  // carry none.
  server->LogFilter({"/secrets"});
  return server;
}

}  // namespace norvak::osmason::common::jfs::handlers
