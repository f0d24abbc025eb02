/*
 * Checks synchronization requests and passes the valid ones to the session manager. A call arrives
 * through the handler registered under its full method name, is decoded by rpc::Unary, checked by
 * ensureValid and handed to the manager, whose result becomes the response. Checks stop at the
 * first failure, and each level adds a prefix to its text, so the order of the checks decides what
 * a client reads. The lower-case ensureValid functions check requests, the upper-case EnsureValid
 * ones check responses. Calls may run at the same time, and what they share is the manager.
 */
#include "sync/pkg/service/synchronization/synchronization.h"

#include "sync/pkg/selection/selection.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/synchronization/state.h"
#include "sync/pkg/url/url.h"

namespace norvak::sync::service::synchronization {
namespace {

namespace sess = sync::synchronization;

// Carries its own status code, so the client sees UNIMPLEMENTED instead of the UNKNOWN given to
// plain errors. For "List" the text is "method List not implemented".
base::Error unimplemented(const char* method) {
  return rpc::StatusError(rpc::Code::Unimplemented, std::string("method ") + method + " not implemented");
}

// Reading an unset protobuf submessage yields a default instance, which looks just like an empty
// one. Turning absence into null lets the validator tell the two apart. The pointer leads into the
// request and is valid only as long as that is.
const sync::synchronization::Configuration* optional(bool has, const sync::synchronization::Configuration& c) {
  return has ? &c : nullptr;
}

// The rules shared by flush, pause, resume, reset and terminate.
template <typename Request>
base::Error ensureSelectionRequest(const Request* r, const char* missing) {
  // The caller supplies the text for a null request, because the template cannot name the request
  // type itself.
  if (!r) return base::Error::New(missing);
  // The prompter is checked before the selection, so a request that lacks both reports only the
  // prompter.
  if (r->prompter().empty()) return base::Error::New("no prompter specified");
  // An unset selection is passed as null and reported as "nil selection", not as an empty one.
  if (auto err = selection::EnsureValid(r->has_selection() ? &r->selection() : nullptr))
    return base::Wrap(err, "invalid selection specification");
  return {};
}

// For responses whose content has no rules of its own: only a null pointer is an error.
template <typename Response>
base::Error ensureResponse(const Response* r, const char* missing) {
  return r ? base::Error() : base::Error::New(missing);
}

}  // namespace

// Checks alpha, beta, the three configurations, the name and the labels in that order and returns
// the first failure. Nothing is changed or filled in, so the caller can pass on the same message.
base::Error ensureValid(const CreationSpecification* s) {
  if (!s) return base::Error::New("nil creation specification");
  const url::URL* alpha = s->has_alpha() ? &s->alpha() : nullptr;
  // An absent URL arrives here as null. The line after this one dereferences alpha, so the check
  // has to stay in front of it and has to refuse null; the same holds for beta below.
  if (auto err = url::EnsureValid(alpha)) return base::Wrap(err, "invalid alpha URL");
  // A URL can be valid and still be meant for forwarding, so its kind is compared separately. This
  // error has no "invalid alpha URL" prefix.
  if (alpha->kind() != ::url::Synchronization) return base::Error::New("alpha URL is not a synchronization URL");
  const url::URL* beta = s->has_beta() ? &s->beta() : nullptr;
  if (auto err = url::EnsureValid(beta)) return base::Wrap(err, "invalid beta URL");
  if (beta->kind() != ::url::Synchronization) return base::Error::New("beta URL is not a synchronization URL");
  // The last argument is false for the configuration of the whole session and true for the two
  // that belong to one endpoint. An absent configuration reaches the check as null, so clients
  // have to send the message even when it is empty.
  if (auto err = sess::EnsureValid(optional(s->has_configuration(), s->configuration()), false))
    return base::Wrap(err, "invalid session configuration");
  if (auto err = sess::EnsureValid(optional(s->has_configurationalpha(), s->configurationalpha()), true))
    return base::Wrap(err, "invalid alpha-specific configuration");
  if (auto err = sess::EnsureValid(optional(s->has_configurationbeta(), s->configurationbeta()), true))
    return base::Wrap(err, "invalid beta-specific configuration");
  // A request without a name passes an empty string here, which has to be valid because the name
  // is optional.
  if (auto err = selection::EnsureNameValid(s->name())) return base::Wrap(err, "invalid name");
  // Protobuf maps have no fixed order, so with several bad labels the one reported may differ from
  // run to run. Within one label the key is checked before the value.
  for (const auto& [key, value] : s->labels()) {
    if (auto err = selection::EnsureLabelKeyValid(key)) return base::Wrap(err, "invalid label key");
    if (auto err = selection::EnsureLabelValueValid(value)) return base::Wrap(err, "invalid label value");
  }
  return {};
}

// The prompter is checked before the specification. A request with a prompter but no specification
// yields "invalid creation specification: nil creation specification".
base::Error ensureValid(const CreateRequest* r) {
  if (!r) return base::Error::New("nil create request");
  if (r->prompter().empty()) return base::Error::New("no prompter specified");
  if (auto err = ensureValid(r->has_specification() ? &r->specification() : nullptr))
    return base::Wrap(err, "invalid creation specification");
  return {};
}

// Listing needs no prompter, which is why it does not use the shared check for selection requests.
base::Error ensureValid(const ListRequest* r) {
  if (!r) return base::Error::New("nil list request");
  if (auto err = selection::EnsureValid(r->has_selection() ? &r->selection() : nullptr))
    return base::Wrap(err, "invalid selection specification");
  return {};
}

// These five differ only in the text for a null request. The service methods pass the address of a
// reference, so that text can appear only for other callers.
base::Error ensureValid(const FlushRequest* r) { return ensureSelectionRequest(r, "nil flush request"); }
base::Error ensureValid(const PauseRequest* r) { return ensureSelectionRequest(r, "nil pause request"); }
base::Error ensureValid(const ResumeRequest* r) { return ensureSelectionRequest(r, "nil resume request"); }
base::Error ensureValid(const ResetRequest* r) { return ensureSelectionRequest(r, "nil reset request"); }
base::Error ensureValid(const TerminateRequest* r) { return ensureSelectionRequest(r, "nil terminate request"); }

// The identifier is the one thing the client gets to select its new session with, so an empty one
// makes the response useless.
base::Error EnsureValid(const CreateResponse* r) {
  if (!r) return base::Error::New("nil create response");
  if (r->session().empty()) return base::Error::New("empty session identifier");
  return {};
}

// An empty listing is valid. One invalid session state makes the whole response fail.
base::Error EnsureValid(const ListResponse* r) {
  if (!r) return base::Error::New("nil list response");
  for (const auto& s : r->sessionstates()) {
    // The rules are written for the internal state type, so each message is converted before it is
    // checked.
    auto state = sess::FromProto(s);
    if (auto err = sess::EnsureValid(&state)) return base::Wrap(err, "invalid session state");
  }
  return {};
}

base::Error EnsureValid(const FlushResponse* r) { return ensureResponse(r, "nil flush response"); }
base::Error EnsureValid(const PauseResponse* r) { return ensureResponse(r, "nil pause response"); }
base::Error EnsureValid(const ResumeResponse* r) { return ensureResponse(r, "nil resume response"); }
base::Error EnsureValid(const ResetResponse* r) { return ensureResponse(r, "nil reset response"); }
base::Error EnsureValid(const TerminateResponse* r) { return ensureResponse(r, "nil terminate response"); }

// These methods ignore their arguments and do not validate them, so an invalid request gets
// UNIMPLEMENTED too.
base::Result<CreateResponse> UnimplementedSynchronizationServer::Create(const base::Context&, const CreateRequest&) {
  return unimplemented("Create");
}
base::Result<ListResponse> UnimplementedSynchronizationServer::List(const base::Context&, const ListRequest&) {
  return unimplemented("List");
}
base::Result<FlushResponse> UnimplementedSynchronizationServer::Flush(const base::Context&, const FlushRequest&) {
  return unimplemented("Flush");
}
base::Result<PauseResponse> UnimplementedSynchronizationServer::Pause(const base::Context&, const PauseRequest&) {
  return unimplemented("Pause");
}
base::Result<ResumeResponse> UnimplementedSynchronizationServer::Resume(const base::Context&, const ResumeRequest&) {
  return unimplemented("Resume");
}
base::Result<ResetResponse> UnimplementedSynchronizationServer::Reset(const base::Context&, const ResetRequest&) {
  return unimplemented("Reset");
}
base::Result<TerminateResponse> UnimplementedSynchronizationServer::Terminate(const base::Context&,
                                                                              const TerminateRequest&) {
  return unimplemented("Terminate");
}

// Validation comes first, so the manager sees only requests with a prompter, a complete
// specification and valid labels. The accessors below can then be read without asking again
// whether each field is present.
base::Result<CreateResponse> Server::Create(const base::Context& ctx, const CreateRequest& r) {
  if (auto err = ensureValid(&r)) return base::Wrap(err, "invalid create request");
  const auto& s = r.specification();
  // Copies the labels out of the protobuf map into the ordered map that is passed to the manager.
  std::map<std::string, std::string> labels(s.labels().begin(), s.labels().end());
  auto id = manager_->Create(ctx, s.alpha(), s.beta(), s.configuration(), s.configurationalpha(),
                             s.configurationbeta(), s.name(), labels, s.paused(), r.prompter());
  // Errors from the manager go back as they are. Only validation failures get the "invalid create
  // request" prefix, so a client can tell them apart by the text.
  if (!id.ok()) return id.error();
  CreateResponse response;
  response.set_session(*id);
  return response;
}

// A client that passes the index of its last listing has the call held until something changes, so
// this can block for long. The call's context goes along to the manager so that the wait can end
// with the call.
base::Result<ListResponse> Server::List(const base::Context& ctx, const ListRequest& r) {
  if (auto err = ensureValid(&r)) return base::Wrap(err, "invalid list request");
  auto listing = manager_->List(ctx, r.selection(), r.previousstateindex());
  if (!listing.ok()) return listing.error();
  ListResponse response;
  // The client sends this index back as the previous one in its next request, which is how it
  // follows changes without polling at intervals.
  response.set_stateindex(listing->stateIndex);
  // Each state is written straight into the newly added element, in the order the manager returned
  // them.
  for (const auto& state : listing->states) sess::ToProto(state, *response.add_sessionstates());
  return response;
}

// The skip-wait flag is passed on unchanged. As in the methods below, the response is an empty
// message, so success is told by the call's status alone.
base::Result<FlushResponse> Server::Flush(const base::Context& ctx, const FlushRequest& r) {
  if (auto err = ensureValid(&r)) return base::Wrap(err, "invalid flush request");
  if (auto err = manager_->Flush(ctx, r.selection(), r.prompter(), r.skipwait())) return err;
  return FlushResponse();
}

// The same steps serve pause, resume, reset and terminate: check, pass the selection and prompter
// to the manager, and return its error without a prefix.
base::Result<PauseResponse> Server::Pause(const base::Context& ctx, const PauseRequest& r) {
  if (auto err = ensureValid(&r)) return base::Wrap(err, "invalid pause request");
  if (auto err = manager_->Pause(ctx, r.selection(), r.prompter())) return err;
  return PauseResponse();
}

base::Result<ResumeResponse> Server::Resume(const base::Context& ctx, const ResumeRequest& r) {
  if (auto err = ensureValid(&r)) return base::Wrap(err, "invalid resume request");
  if (auto err = manager_->Resume(ctx, r.selection(), r.prompter())) return err;
  return ResumeResponse();
}

base::Result<ResetResponse> Server::Reset(const base::Context& ctx, const ResetRequest& r) {
  if (auto err = ensureValid(&r)) return base::Wrap(err, "invalid reset request");
  if (auto err = manager_->Reset(ctx, r.selection(), r.prompter())) return err;
  return ResetResponse();
}

// Listings that wait on the terminated sessions have to end as well; the manager they share with
// this call takes care of that.
base::Result<TerminateResponse> Server::Terminate(const base::Context& ctx, const TerminateRequest& r) {
  if (auto err = ensureValid(&r)) return base::Wrap(err, "invalid terminate request");
  if (auto err = manager_->Terminate(ctx, r.selection(), r.prompter())) return err;
  return TerminateResponse();
}

// The handlers keep a reference to the service and do not own it, so it has to outlive every call.
// Registration has to be finished before the RPC server starts serving.
void RegisterSynchronizationServer(rpc::Server& s, SynchronizationServer& server) {
  // Joins a member function to the service object. The member pointer is copied into the handler,
  // while the service is only referred to, and the generic request parameter lets one helper serve
  // all seven methods.
  auto bind = [&server](auto method) {
    return [&server, method](const base::Context& ctx, const auto& request) { return (server.*method)(ctx, request); };
  };
  const std::string prefix = "/synchronization.Synchronization/";
  // The message types are spelled out because they cannot be deduced from a lambda. A method
  // missing from this list would answer UNIMPLEMENTED even though the service has it.
  s.Register(prefix + "Create", rpc::Unary<CreateRequest, CreateResponse>(bind(&SynchronizationServer::Create)));
  s.Register(prefix + "List", rpc::Unary<ListRequest, ListResponse>(bind(&SynchronizationServer::List)));
  s.Register(prefix + "Flush", rpc::Unary<FlushRequest, FlushResponse>(bind(&SynchronizationServer::Flush)));
  s.Register(prefix + "Pause", rpc::Unary<PauseRequest, PauseResponse>(bind(&SynchronizationServer::Pause)));
  s.Register(prefix + "Resume", rpc::Unary<ResumeRequest, ResumeResponse>(bind(&SynchronizationServer::Resume)));
  s.Register(prefix + "Reset", rpc::Unary<ResetRequest, ResetResponse>(bind(&SynchronizationServer::Reset)));
  s.Register(prefix + "Terminate",
             rpc::Unary<TerminateRequest, TerminateResponse>(bind(&SynchronizationServer::Terminate)));
}

}  // namespace norvak::sync::service::synchronization
