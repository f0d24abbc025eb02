// The synchronization service: outside clients create, list, flush, pause, resume, reset
// and terminate the sessions of the daemon's session manager.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "sync/pkg/service/rpc/rpc.h"
#include "sync/pkg/service/synchronization/synchronization.pb.h"
#include "sync/pkg/synchronization/manager.h"

namespace norvak::sync::service::synchronization {

using ::synchronization::CreateRequest;
using ::synchronization::CreateResponse;
using ::synchronization::CreationSpecification;
using ::synchronization::FlushRequest;
using ::synchronization::FlushResponse;
using ::synchronization::ListRequest;
using ::synchronization::ListResponse;
using ::synchronization::PauseRequest;
using ::synchronization::PauseResponse;
using ::synchronization::ResetRequest;
using ::synchronization::ResetResponse;
using ::synchronization::ResumeRequest;
using ::synchronization::ResumeResponse;
using ::synchronization::TerminateRequest;
using ::synchronization::TerminateResponse;

// The calls share one shape: a context and a const request go in, and a Result comes back that
// holds either the response or an error. Registration takes this type, so a caller can register
// any implementation of it.
class SynchronizationServer {
 public:
  // Virtual, so that an implementation can be destroyed through a pointer to this interface.
  virtual ~SynchronizationServer() = default;
  // Pure, like the six calls below: a class that leaves one of them undefined stays abstract and
  // cannot be instantiated.
  virtual base::Result<CreateResponse> Create(const base::Context& ctx, const CreateRequest& r) = 0;
  virtual base::Result<ListResponse> List(const base::Context& ctx, const ListRequest& r) = 0;
  virtual base::Result<FlushResponse> Flush(const base::Context& ctx, const FlushRequest& r) = 0;
  virtual base::Result<PauseResponse> Pause(const base::Context& ctx, const PauseRequest& r) = 0;
  virtual base::Result<ResumeResponse> Resume(const base::Context& ctx, const ResumeRequest& r) = 0;
  virtual base::Result<ResetResponse> Reset(const base::Context& ctx, const ResetRequest& r) = 0;
  virtual base::Result<TerminateResponse> Terminate(const base::Context& ctx, const TerminateRequest& r) = 0;
};

// Answers every method with the status Unimplemented.
class UnimplementedSynchronizationServer : public SynchronizationServer {
 public:
  // With the seven pure calls overridden here the class is concrete. A subclass may override just
  // some of them, and callers of the others still get a status instead of a build failure.
  base::Result<CreateResponse> Create(const base::Context& ctx, const CreateRequest& r) override;
  base::Result<ListResponse> List(const base::Context& ctx, const ListRequest& r) override;
  base::Result<FlushResponse> Flush(const base::Context& ctx, const FlushRequest& r) override;
  base::Result<PauseResponse> Pause(const base::Context& ctx, const PauseRequest& r) override;
  base::Result<ResumeResponse> Resume(const base::Context& ctx, const ResumeRequest& r) override;
  base::Result<ResetResponse> Reset(const base::Context& ctx, const ResetRequest& r) override;
  base::Result<TerminateResponse> Terminate(const base::Context& ctx, const TerminateRequest& r) override;
};

// Checks each request and hands it to the manager, which it does not own.
class Server final : public UnimplementedSynchronizationServer {
 public:
  // Only the pointer is stored, so the manager must outlive this server. The constructor is
  // explicit, so a bare manager pointer does not turn into a server by accident.
  explicit Server(sync::synchronization::Manager* manager) : manager_(manager) {}
  // The seven calls are overridden again, so a call through the interface reaches these versions
  // and none of the inherited Unimplemented answers.
  base::Result<CreateResponse> Create(const base::Context& ctx, const CreateRequest& r) override;
  base::Result<ListResponse> List(const base::Context& ctx, const ListRequest& r) override;
  base::Result<FlushResponse> Flush(const base::Context& ctx, const FlushRequest& r) override;
  base::Result<PauseResponse> Pause(const base::Context& ctx, const PauseRequest& r) override;
  base::Result<ResumeResponse> Resume(const base::Context& ctx, const ResumeRequest& r) override;
  base::Result<ResetResponse> Reset(const base::Context& ctx, const ResetRequest& r) override;
  base::Result<TerminateResponse> Terminate(const base::Context& ctx, const TerminateRequest& r) override;

 private:
  // The sync:: prefix matters: inside this namespace a plain synchronization:: would name the
  // service's own namespace, not the one that holds Manager.
  sync::synchronization::Manager* manager_;
};

// Both arguments are plain references, so neither can be null and no ownership passes to this
// function.
void RegisterSynchronizationServer(rpc::Server& s, SynchronizationServer& server);

// The rules a request must meet before the manager sees it.
base::Error ensureValid(const CreationSpecification* s);
// Overloads are picked by the pointer's static type, so a bare nullptr is ambiguous and does not
// compile; a typed null pointer does.
base::Error ensureValid(const CreateRequest* r);
base::Error ensureValid(const ListRequest* r);
base::Error ensureValid(const FlushRequest* r);
base::Error ensureValid(const PauseRequest* r);
base::Error ensureValid(const ResumeRequest* r);
base::Error ensureValid(const ResetRequest* r);
base::Error ensureValid(const TerminateRequest* r);

// Checks of the responses, for clients.
base::Error EnsureValid(const CreateResponse* r);
// These differ from the request checks only in the case of the first letter. The parameter types
// keep the two sets apart: a response handed to the lower-case name does not compile.
base::Error EnsureValid(const ListResponse* r);
base::Error EnsureValid(const FlushResponse* r);
base::Error EnsureValid(const PauseResponse* r);
base::Error EnsureValid(const ResumeResponse* r);
base::Error EnsureValid(const ResetResponse* r);
base::Error EnsureValid(const TerminateResponse* r);

}  // namespace norvak::sync::service::synchronization
