#include <optional>

#include "base/channel.h"
#include "base/task.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"

namespace norvak::sync::endpoint::remote {
namespace {

class endpointServer {
 public:
  endpointServer(Endpoint* endpoint, Stack* stack) : endpoint_(endpoint), stack_(stack) {}

  base::Error Serve() {
    EndpointRequest request;
    while (true) {
      request.Clear();
      if (auto err = stack_->Decoder().Decode(request)) return base::Wrap(err, "unable to receive request");
      if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid endpoint request");
      if (request.has_poll()) {
        if (auto err = ServePoll(request.poll())) return base::Wrap(err, "unable to serve poll request");
      } else if (request.has_scan()) {
        if (auto err = ServeScan(request.scan())) return base::Wrap(err, "unable to serve scan request");
      } else if (request.has_stage()) {
        if (auto err = ServeStage(request.stage())) return base::Wrap(err, "unable to serve stage request");
      } else if (request.has_supply()) {
        if (auto err = ServeSupply(request.supply())) return base::Wrap(err, "unable to serve supply request");
      } else {
        if (auto err = ServeTransition(request.transition())) return base::Wrap(err, "unable to serve transition request");
      }
    }
  }

 private:
  // The operation runs and answers on a task of its own while this task reads the
  // completion request, whose arrival cuts the operation short.
  template <typename Completion>
  base::Error WithCompletion(const std::function<const google::protobuf::MessageLite&(const base::Context&)>& respond) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error responderError;
    base::Task responder("endpoint-responder", [&, ctx = ctx] {
      if (auto err = stack_->EncodeAndFlush(respond(ctx))) responderError = base::Wrap(err, "unable to transmit response");
    });
    base::Error completionError = readCompletion<Completion>();
    cancel();
    responder.Join();
    return responderError ? responderError : completionError;
  }

  template <typename Completion>
  base::Error readCompletion() {
    Completion completion;
    if (auto err = stack_->Decoder().Decode(completion)) return base::Wrap(err, "unable to receive completion request");
    if (auto err = EnsureValid(&completion)) return base::Wrap(err, "received invalid completion request");
    return {};
  }

  // The poll waits as a registration of the endpoint's; only this task waits, for the completion.
  base::Error ServePoll(const PollRequest& request) {
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid poll request");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    PollResponse response;
    base::Error responderError;
    auto poll = endpoint_->PollOnLoop(ctx, [&](base::Error err) {
      if (err) response.set_error(err.Message());
      if (auto ferr = stack_->EncodeAndFlush(response)) responderError = base::Wrap(ferr, "unable to transmit response");
    });
    base::Error completionError = readCompletion<PollCompletionRequest>();
    cancel();
    poll.reset();
    return responderError ? responderError : completionError;
  }

  base::Error ServeScan(const ScanRequest& request) {
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid scan request");
    ScanResponse response;
    return WithCompletion<ScanCompletionRequest>([&](const base::Context& ctx) -> const google::protobuf::MessageLite& {
      auto result = endpoint_->Scan(ctx, nullptr, request.full());
      if (result.error) {
        response.set_error(result.error.Message());
        response.set_tryagain(result.tryAgain);
        return response;
      }
      std::string bytes = core::MarshalSnapshot(result.snapshot);
      rsync::Engine engine;
      for (auto& op : engine.DeltifyBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                          request.baselinesnapshotsignature(), 0))
        *response.add_snapshotdelta() = std::move(op);
      return response;
    });
  }

  base::Error ServeStage(const StageRequest& request) {
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid stage request");
    std::vector<std::string> paths(request.paths().begin(), request.paths().end());
    std::vector<std::string> digests(request.digests().begin(), request.digests().end());
    auto staged = endpoint_->Stage(paths, digests);
    StageResponse response;
    if (!staged.ok()) {
      response.set_error(staged.error().Message());
      stack_->EncodeAndFlush(response).IgnoreError();  // the staging error is the one returned
      return base::Wrap(staged.error(), "unable to begin staging");
    }
    if (staged->paths.size() != paths.size())
      for (auto& p : staged->paths) response.add_paths(p);
    for (auto& s : staged->signatures) *response.add_signatures() = s;
    if (auto err = stack_->EncodeAndFlush(response)) return base::Wrap(err, "unable to send stage response");
    if (!staged->paths.empty() && staged->receiver) {
      ProtobufRsyncDecoder decoder(&stack_->Decoder());
      if (auto err = rsync::DecodeToReceiver(decoder, staged->paths.size(), *staged->receiver))
        return base::Wrap(err, "unable to decode and forward rsync operations");
    }
    return {};
  }

  base::Error ServeSupply(const SupplyRequest& request) {
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid supply request");
    std::vector<std::string> paths(request.paths().begin(), request.paths().end());
    std::vector<rsync::Signature> signatures(request.signatures().begin(), request.signatures().end());
    ProtobufRsyncEncoder encoder(stack_);
    auto receiver = rsync::NewEncodingReceiver(&encoder);
    if (auto err = endpoint_->Supply(paths, signatures, *receiver)) return base::Wrap(err, "unable to perform supplying");
    return {};
  }

  base::Error ServeTransition(const TransitionRequest& request) {
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid transition request");
    std::vector<core::Change> changes;
    for (const auto& c : request.transitions()) changes.push_back(core::FromProto(c));
    TransitionResponse response;
    return WithCompletion<TransitionCompletionRequest>([&](const base::Context& ctx) -> const google::protobuf::MessageLite& {
      auto result = endpoint_->Transition(ctx, changes);
      if (!result.ok()) {
        response.set_error(result.error().Message());
        return response;
      }
      for (auto& e : result->results) {
        auto* a = response.add_results();
        if (e) core::ToProto(*e, *a->mutable_content());
      }
      for (auto& p : result->problems) {
        auto* m = response.add_problems();
        m->set_path(p.path);
        m->set_error(p.error);
      }
      response.set_stagermissingfiles(result->stagerMissingFiles);
      return response;
    });
  }

  Endpoint* endpoint_;
  Stack* stack_;
};

}  // namespace

base::Result<std::string> NormalizeRoot(const std::string& root) { return filesystem::Normalize(root); }

base::Error ServeEndpoint(logging::Logger logger, std::unique_ptr<Connection> stream, const RootResolver& resolveRoot,
                          const EndpointFactory& newEndpoint) {
  auto algorithm = compression::ServerHandshake(*stream, *stream);
  if (!algorithm.ok()) {
    stream->Close().IgnoreError();  // the handshake's error is returned
    return base::Wrap(algorithm.error(), "compression handshake failed");
  }
  Stack stack(stream.get(), *algorithm);
  auto fail = [&](base::Error err) {
    InitializeSynchronizationResponse response;
    response.set_error(err.Message());
    stack.EncodeAndFlush(response).IgnoreError();  // the peer may be gone: err is returned
    stack.Close().IgnoreError();
    return err;
  };
  InitializeSynchronizationRequest request;
  if (auto err = stack.Decoder().Decode(request)) return fail(base::Wrap(err, "unable to receive initialize request"));
  if (auto err = EnsureValid(&request)) return fail(base::Wrap(err, "invalid initialize request"));
  auto root = resolveRoot(request.root());
  if (!root.ok()) return fail(base::Wrap(root.error(), "unable to normalize synchronization root"));
  auto endpoint = newEndpoint(logger, *root, request.session(), static_cast<synchronization::Version>(request.version()),
                              request.configuration(), request.alpha());
  if (!endpoint.ok()) return fail(base::Wrap(endpoint.error(), "unable to create underlying endpoint"));
  auto finish = [&](base::Error err) {
    (*endpoint)->Shutdown().IgnoreError();  // the session's own error is returned
    stack.Close().IgnoreError();
    return err;
  };
  InitializeSynchronizationResponse response;
  if (auto err = stack.Encoder().Encode(response)) return finish(base::Wrap(err, "unable to encode initialize response"));
  if (auto err = stack.Flush()) return finish(base::Wrap(err, "unable to transmit initialize response"));
  endpointServer server(endpoint->get(), &stack);
  return finish(server.Serve());
}

}  // namespace norvak::sync::endpoint::remote
