/*
 * Serves an endpoint to a client at the other end of a stream. Initialize agrees on compression,
 * reads the one initialisation request, creates the endpoint and answers; after that, requests are
 * read and served strictly one at a time until an error ends the session. ServeEndpoint does this
 * on the calling thread, while ServeEndpointOnLoop gives the thread back whenever the next read
 * would wait. Scans, transitions and polls are each paired with a completion message, whose
 * arrival cancels the operation. Both ways finish by shutting the endpoint down before closing the
 * stream's layers.
 */
#include <optional>

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/loop.h"
#include "base/task.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"

namespace norvak::sync::endpoint::remote {
namespace {

// Turns decoded requests into calls on the endpoint and writes the answers. It owns neither the
// endpoint nor the stack, so both must outlive it.
class endpointServer {
 public:
  endpointServer(Endpoint* endpoint, Stack* stack) : endpoint_(endpoint), stack_(stack) {}

  // Has no successful end: it returns only with an error, and a client that simply goes away is
  // reported as a failure to receive the next request.
  base::Error Serve() {
    EndpointRequest request;
    while (true) {
      if (auto err = ReadRequest(request)) return err;
      if (request.has_poll()) {
        if (auto err = ServePoll(request.poll())) return base::Wrap(err, "unable to serve poll request");
      } else if (auto err = ServeOther(request)) {
        return err;
      }
    }
  }

  base::Error ReadRequest(EndpointRequest& request) {
    // The callers reuse one message object, so the operation of the request before must not remain
    // set beside the new one.
    request.Clear();
    if (auto err = stack_->Decoder().Decode(request)) return base::Wrap(err, "unable to receive request");
    // Exactly one operation may be set. ServeOther relies on this when it takes whatever is left
    // over for a transition.
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid endpoint request");
    return {};
  }

  // Every request but a poll, served to its end.
  base::Error ServeOther(const EndpointRequest& request) {
      if (request.has_scan()) {
        if (auto err = ServeScan(request.scan())) return base::Wrap(err, "unable to serve scan request");
      } else if (request.has_stage()) {
        if (auto err = ServeStage(request.stage())) return base::Wrap(err, "unable to serve stage request");
      } else if (request.has_supply()) {
        if (auto err = ServeSupply(request.supply())) return base::Wrap(err, "unable to serve supply request");
      } else {
        if (auto err = ServeTransition(request.transition())) return base::Wrap(err, "unable to serve transition request");
      }
      return {};
  }

  // A poll served in two halves, so that the wait for its completion holds no thread: Begin
  // arms the endpoint's poll, End reads the completion once it has come.
  class SplitPoll {
   public:
    SplitPoll(Endpoint* endpoint, Stack* stack) : endpoint_(endpoint), stack_(stack) {}
    base::Error Begin(const PollRequest& request) {
      // Checked before anything is armed: after a failed Begin there is no operation and no cancel
      // function, so End must not be called.
      if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid poll request");
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      cancel_ = cancel;
      // The callback keeps a pointer to this object, which therefore has to stay at its address
      // while the poll is armed. It sends the response itself and leaves a failed transmission in
      // responderError_ for End.
      poll_ = endpoint_->PollOnLoop(ctx, [this](base::Error err) {
        PollResponse response;
        if (err) response.set_error(err.Message());
        if (auto ferr = stack_->EncodeAndFlush(response)) responderError_ = base::Wrap(ferr, "unable to transmit response");
      });
      return {};
    }
    // Blocks until the completion has been read, or reading it has failed. Cancelling and dropping
    // the operation come next, and only then is responderError_ looked at, since the callback
    // writes it. A failed response takes precedence over a failed completion.
    base::Error End(endpointServer& server) {
      base::Error completionError = server.readCompletion<PollCompletionRequest>();
      cancel_();
      poll_.reset();
      return responderError_ ? responderError_ : completionError;
    }

   private:
    Endpoint* endpoint_;
    Stack* stack_;
    base::CancelFunc cancel_;
    std::unique_ptr<PollOperation> poll_;
    base::Error responderError_;
  };

 private:
  // The operation runs and answers on a task of its own while this task reads the
  // completion request, whose arrival cuts the operation short.
  template <typename Completion>
  base::Error WithCompletion(const std::function<const google::protobuf::MessageLite&(const base::Context&)>& respond) {
    // Derived from the background context, so nothing but the completion, or the failure to read
    // it, cancels the operation.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error responderError;
    // This task only encodes while the calling one only decodes, so the two use opposite halves of
    // the stack. Locals are captured by reference, which the Join below makes possible.
    base::Task responder("endpoint-responder", [&, ctx = ctx] {
      if (auto err = stack_->EncodeAndFlush(respond(ctx))) responderError = base::Wrap(err, "unable to transmit response");
    });
    base::Error completionError = readCompletion<Completion>();
    // Reached also when the read failed, so a client that went away does not leave a long scan or
    // transition running to its end.
    cancel();
    // A cancelled operation still sends its response, and the next request is not read before that
    // is done. The join also comes before responderError is read.
    responder.Join();
    return responderError ? responderError : completionError;
  }

  template <typename Completion>
  base::Error readCompletion() {
    Completion completion;
    // The completion has to be the very next message: the client sends no other request while one
    // is in progress.
    if (auto err = stack_->Decoder().Decode(completion)) return base::Wrap(err, "unable to receive completion request");
    if (auto err = EnsureValid(&completion)) return base::Wrap(err, "received invalid completion request");
    return {};
  }

  // The poll waits as a registration of the endpoint's; only this task waits, for the completion.
  base::Error ServePoll(const PollRequest& request) {
    // Used when a whole thread serves the session: both halves run back to back, and the thread
    // waits inside End.
    SplitPoll poll(endpoint_, stack_);
    if (auto err = poll.Begin(request)) return err;
    return poll.End(*this);
  }

  base::Error ServeScan(const ScanRequest& request) {
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid scan request");
    // Filled in by the responder task but kept in this frame, which WithCompletion does not leave
    // before the task is joined.
    ScanResponse response;
    return WithCompletion<ScanCompletionRequest>([&](const base::Context& ctx) -> const google::protobuf::MessageLite& {
      auto result = endpoint_->Scan(ctx, nullptr, request.full());
      // A failed scan is an answer, not the end of the session: the client learns whether to try
      // again, and the serving goes on.
      if (result.error) {
        response.set_error(result.error.Message());
        response.set_tryagain(result.tryAgain);
        return response;
      }
      // The snapshot is sent as a delta against the baseline whose signature came with the
      // request, so parts the client already has need not be sent again.
      std::string bytes = core::MarshalSnapshot(result.snapshot);
      rsync::Engine engine;
      for (auto& op : engine.DeltifyBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                          request.baselinesnapshotsignature(), 0))
        *response.add_snapshotdelta() = std::move(op);
      return response;
    });
  }

  // Has no completion message. The response goes out first and the file contents follow on the
  // same stream.
  base::Error ServeStage(const StageRequest& request) {
    if (auto err = EnsureValid(&request)) return base::Wrap(err, "invalid stage request");
    std::vector<std::string> paths(request.paths().begin(), request.paths().end());
    std::vector<std::string> digests(request.digests().begin(), request.digests().end());
    auto staged = endpoint_->Stage(paths, digests);
    StageResponse response;
    // Unlike a failed scan, a failed staging is both sent to the client and returned, which ends
    // the session.
    if (!staged.ok()) {
      response.set_error(staged.error().Message());
      stack_->EncodeAndFlush(response).IgnoreError();  // the staging error is the one returned
      return base::Wrap(staged.error(), "unable to begin staging");
    }
    // Paths are left out when all of them are needed. With three requested, three needed paths
    // give three signatures and no paths; one needed path gives one path and one signature; none
    // gives neither.
    if (staged->paths.size() != paths.size())
      for (auto& p : staged->paths) response.add_paths(p);
    for (auto& s : staged->signatures) *response.add_signatures() = s;
    if (auto err = stack_->EncodeAndFlush(response)) return base::Wrap(err, "unable to send stage response");
    // The number of needed paths tells the decoder how many files to expect. The transmissions
    // must be read to their end here, or the next request would be looked for in the middle of
    // them.
    if (!staged->paths.empty() && staged->receiver) {
      ProtobufRsyncDecoder decoder(&stack_->Decoder());
      if (auto err = rsync::DecodeToReceiver(decoder, staged->paths.size(), *staged->receiver))
        return base::Wrap(err, "unable to decode and forward rsync operations");
    }
    return {};
  }

  // The transmissions themselves are the answer, with no response message around them. A failure
  // therefore has no message to travel in and ends the session.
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
    // The changes and the response are captured by reference and stay in this frame until the
    // responder has been joined.
    return WithCompletion<TransitionCompletionRequest>([&](const base::Context& ctx) -> const google::protobuf::MessageLite& {
      auto result = endpoint_->Transition(ctx, changes);
      if (!result.ok()) {
        response.set_error(result.error().Message());
        return response;
      }
      // Results are matched to the requested changes by position, so an entry without content
      // still adds an archive, with its content left unset.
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

namespace {

// The stream, its layers and the endpoint made for the client's initialisation request.
struct Session {
  // The order of the members matters: destruction runs from the bottom up, so the endpoint goes
  // first and the stream goes after the stack that points to it.
  std::unique_ptr<Connection> stream;
  std::unique_ptr<Stack> stack;
  std::unique_ptr<Endpoint> endpoint;

  // Ends a session whose endpoint exists and passes the given error through. Failures while
  // closing are dropped, so they cannot hide the reason the session ended.
  base::Error Finish(base::Error err) {
    endpoint->Shutdown().IgnoreError();  // the session's own error is returned
    stack->Close().IgnoreError();
    return err;
  }
};

base::Result<Session> Initialize(logging::Logger logger, std::unique_ptr<Connection> stream, const RootResolver& resolveRoot,
                                 const EndpointFactory& newEndpoint) {
  // The handshake runs on the bare stream, because the layers cannot be built before the algorithm
  // is known. For the same reason its failure cannot be sent as a message.
  auto algorithm = compression::ServerHandshake(*stream, *stream);
  if (!algorithm.ok()) {
    stream->Close().IgnoreError();  // the handshake's error is returned
    return base::Wrap(algorithm.error(), "compression handshake failed");
  }
  Session s;
  // The stack keeps the plain pointer. Moving the unique_ptr afterwards, here or with the whole
  // Session, does not move the connection itself.
  s.stack = std::make_unique<Stack>(stream.get(), *algorithm);
  s.stream = std::move(stream);
  // Until an endpoint exists, every failure goes through here: the client is sent the same text
  // that the caller gets back.
  auto fail = [&](base::Error err) {
    InitializeSynchronizationResponse response;
    response.set_error(err.Message());
    s.stack->EncodeAndFlush(response).IgnoreError();  // the peer may be gone: err is returned
    s.stack->Close().IgnoreError();
    return err;
  };
  InitializeSynchronizationRequest request;
  if (auto err = s.stack->Decoder().Decode(request)) return fail(base::Wrap(err, "unable to receive initialize request"));
  if (auto err = EnsureValid(&request)) return fail(base::Wrap(err, "invalid initialize request"));
  auto root = resolveRoot(request.root());
  if (!root.ok()) return fail(base::Wrap(root.error(), "unable to normalize synchronization root"));
  auto endpoint = newEndpoint(logger, *root, request.session(), static_cast<synchronization::Version>(request.version()),
                              request.configuration(), request.alpha());
  if (!endpoint.ok()) return fail(base::Wrap(endpoint.error(), "unable to create underlying endpoint"));
  s.endpoint = std::move(*endpoint);
  InitializeSynchronizationResponse response;
  // From here on there is an endpoint to shut down, so failures go through Finish instead. A
  // response without an error tells the client that the endpoint is ready.
  if (auto err = s.stack->Encoder().Encode(response)) return s.Finish(base::Wrap(err, "unable to encode initialize response"));
  if (auto err = s.stack->Flush()) return s.Finish(base::Wrap(err, "unable to transmit initialize response"));
  return s;
}

}  // namespace

base::Error ServeEndpoint(logging::Logger logger, std::unique_ptr<Connection> stream, const RootResolver& resolveRoot,
                          const EndpointFactory& newEndpoint) {
  auto session = Initialize(std::move(logger), std::move(stream), resolveRoot, newEndpoint);
  if (!session.ok()) return session.error();
  endpointServer server(session->endpoint.get(), session->stack.get());
  // Serve runs to its end before Finish starts, so no request is in progress when the endpoint is
  // shut down.
  return session->Finish(server.Serve());
}

// Runs on pool workers; between steps it waits as a watch of the connection's descriptor, for
// the next request or for a poll's completion. A connection without a descriptor is served
// on one worker throughout.
struct ServedEndpoint::State : std::enable_shared_from_this<State> {
  Session session;
  // Points into session, so it is dropped before the session's parts are.
  std::unique_ptr<endpointServer> server;
  std::function<void(base::Error)> done;
  std::optional<endpointServer::SplitPoll> poll;  // armed while its completion is awaited
  // The first posts the opening step; the second watches the descriptor and is rearmed for each
  // later wait.
  base::LoopRegistration start, readable;
  std::mutex mu;  // also held while a registration is stored, which its callback may outrun
  std::condition_variable finishedCv;
  // Both are guarded by mu. The flag stopping is set by whichever comes first, the owner's end or
  // Finish; finished is set once done has returned.
  bool finished = false, stopping = false;
  std::thread::id finishing;  // the worker that calls done, which may drop the owner

  // Reads and serves until the next read would wait on the descriptor; woken, the descriptor
  // has just turned readable and the first read does not wait.
  void Step(bool woken) {
    { std::lock_guard lock(mu); }
    base::LongWork longWork;  // a stage or a scan may take long
    const int fd = session.stream->PollFd();
    EndpointRequest request;
    while (true) {
      // Bytes already taken off the descriptor would not wake a watch. If two requests arrive in
      // one read, the second sits in the buffers, and waiting for the descriptor would leave it
      // unserved.
      if (!woken && fd >= 0 && !session.stack->Buffered()) {
        if (readable) {
          // Once rearmed, another worker may already be in Step, so nothing of this object is
          // touched before returning. If rearming fails, the step goes on and reads on this
          // worker.
          if (readable.Rearm()) return;
        } else {
          // The callback holds a reference that keeps the state alive while it waits. The state in
          // turn holds the registration, a cycle that Finish breaks by resetting it.
          auto self = shared_from_this();
          std::lock_guard lock(mu);
          readable = base::EventLoop::Process().WatchFdOnce("endpoint-serve", fd, base::kLoopReadable,
                                                            [self](uint32_t) { self->Step(true); });
          return;
        }
      }
      // The wake-up vouches for one read only; later rounds have to check the buffers again.
      woken = false;
      // While a poll is armed, the next message is its completion and must not be decoded as a
      // request.
      if (poll) {
        base::Error err = poll->End(*server);
        poll.reset();
        if (err) return Finish(base::Wrap(err, "unable to serve poll request"));
        continue;
      }
      if (auto err = server->ReadRequest(request)) return Finish(err);
      if (request.has_poll()) {
        // Built in place, as the callback keeps the poll's address. The loop then returns to its
        // top and waits for the completion; the response is sent by the callback.
        poll.emplace(session.endpoint.get(), session.stack.get());
        if (auto err = poll->Begin(request.poll())) {
          poll.reset();
          return Finish(base::Wrap(err, "unable to serve poll request"));
        }
      } else if (auto err = server->ServeOther(request)) {
        return Finish(err);
      }
    }
  }

  void Finish(base::Error err) {
    readable.Reset();  // before the descriptor closes
    start.Reset();
    {
      std::lock_guard lock(mu);
      stopping = true;  // the descriptor is no longer ours to shut down
      finishing = std::this_thread::get_id();
    }
    // Uses the stream and the stack, so the parts are released only after it, in the reverse order
    // of their dependence.
    err = session.Finish(err);
    server.reset();
    session.endpoint.reset();
    session.stack.reset();
    session.stream.reset();
    // done runs before the owner's end returns: what it touches outlives it.
    if (auto fn = std::move(done)) fn(err);
    {
      // Set under the mutex, so an owner that has just checked the flag cannot miss the
      // notification.
      std::lock_guard lock(mu);
      finished = true;
    }
    finishedCv.notify_all();
  }
};

// Returns only when the serving is over and done has returned, except when done itself drops the
// owner.
ServedEndpoint::~ServedEndpoint() {
  std::unique_lock lock(state_->mu);
  // Shutting the socket down ends the serving at its next read, wherever it waits.
  if (!state_->stopping) {
    state_->stopping = true;
    if (int fd = state_->session.stream->PollFd(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    else state_->session.stream->Close().IgnoreError();  // ends a read in progress; the end is reported to done
  }
  // Here the worker that would set finished is the one running this destructor, so waiting would
  // block it on itself.
  if (state_->finishing == std::this_thread::get_id()) return;  // dropped by done itself
  state_->finishedCv.wait(lock, [&] { return state_->finished; });
}

base::Result<std::unique_ptr<ServedEndpoint>> ServeEndpointOnLoop(logging::Logger logger, std::unique_ptr<Connection> stream,
                                                                  const RootResolver& resolveRoot,
                                                                  const EndpointFactory& newEndpoint,
                                                                  std::function<void(base::Error)> done) {
  auto session = Initialize(std::move(logger), std::move(stream), resolveRoot, newEndpoint);
  // A failed initialisation is reported through the result alone; done is not called.
  if (!session.ok()) return session.error();
  auto state = std::make_shared<ServedEndpoint::State>();
  state->session = std::move(*session);
  state->server = std::make_unique<endpointServer>(state->session.endpoint.get(), state->session.stack.get());
  state->done = std::move(done);
  // The constructor is private and open to this function as a friend, which make_unique is not.
  auto served = std::unique_ptr<ServedEndpoint>(new ServedEndpoint(state));
  // Held while the registration is stored: the posted step may start on a worker at once, and it
  // takes this mutex before doing anything else.
  std::lock_guard lock(state->mu);
  state->start = base::EventLoop::Process().Post("endpoint-serve", [state] { state->Step(false); });
  return served;
}

}  // namespace norvak::sync::endpoint::remote
