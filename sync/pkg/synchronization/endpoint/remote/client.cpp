/*
 * Drives a synchronization endpoint at the other end of a connection by turning Endpoint calls
 * into protobuf messages. NewEndpoint agrees on compression, builds the client with its Stack and
 * completes the initialize exchange before handing the client out. Poll, Scan and Transition go
 * through Exchange, which pairs a request with one response and one completion message, while
 * PollOnLoop does the same with event loop callbacks. Stage and Supply pass rsync transmissions
 * straight over the same stream. Since that stream is shared and responses are taken in order,
 * operations must run one at a time.
 */
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "base/loop.h"
#include "sync/pkg/synchronization/endpoint/remote/remote.h"

namespace norvak::sync::endpoint::remote {
namespace {

// Writes each transmission of a stage through the client's stream; the agent reads them
// right after its stage response.
class encodingStageReceiver final : public rsync::Receiver {
 public:
  explicit encodingStageReceiver(Stack* stack) : encoder_(stack), inner_(rsync::NewEncodingReceiver(&encoder_)) {}
  base::Error Receive(const rsync::Transmission& t) override { return inner_->Receive(t); }
  base::Error Finalize() override { return inner_->Finalize(); }

 private:
  // Declared before inner_, which is given its address: members are built in this order and
  // destroyed in reverse.
  ProtobufRsyncEncoder encoder_;
  std::unique_ptr<rsync::Receiver> inner_;
};

// A poll sent and not answered yet, waiting as two registrations: its answer and its context.
class pendingPoll final : public PollOperation {
 public:
  pendingPoll(Stack* stack, std::function<void(base::Error)> fn) : stack_(stack), fn_(std::move(fn)) {}
  ~pendingPoll() override {
    // Blocks until answered() has run fn_ and set done_. Destroying the operation from inside fn_
    // would wait forever, as done_ is set after fn_ returns. The mutex is released before the
    // registrations are reset because complete() takes it too.
    std::unique_lock lock(mu_);
    ran_.wait(lock, [&] { return done_; });
    lock.unlock();
    readable.Reset();
    cancelled.Reset();
  }

  // Sends the completion once, from whichever comes first.
  void complete() {
    // The lock is held across the send, so a second caller returns only after the first attempt
    // has ended and completionError_ is settled. A failed attempt counts as completed and is not
    // repeated.
    std::lock_guard lock(mu_);
    if (completed_) return;
    completed_ = true;
    if (auto err = stack_->EncodeAndFlush(PollCompletionRequest())) completionError_ = base::Wrap(err, "unable to send completion request");
  }

  // Reads the answer and ends the operation; fn_ is called from here alone, even when the context
  // ended first. In that case complete() has already sent the completion, and the call below does
  // nothing once the answer arrives. A receive error wins over a completion error, which wins over
  // an error reported by the remote side.
  void answered() {
    PollResponse response;
    base::Error err;
    if (auto derr = stack_->Decoder().Decode(response)) err = base::Wrap(derr, "unable to receive poll response");
    complete();
    {
      std::lock_guard lock(mu_);
      if (!err) err = completionError_;
    }
    if (!err && !response.error().empty()) err = base::Error::New("remote error: " + response.error());
    fn_(err);
    // Notifying under the lock keeps the destructor from tearing down ran_ while notify_all is
    // still using it.
    std::lock_guard lock(mu_);
    done_ = true;
    ran_.notify_all();
  }

  base::LoopRegistration readable, cancelled;

 private:
  Stack* stack_;
  std::function<void(base::Error)> fn_;
  std::mutex mu_;
  std::condition_variable ran_;
  bool completed_ = false, done_ = false;
  base::Error completionError_;
};

class endpointClient final : public Endpoint {
 public:
  endpointClient(logging::Logger logger, std::unique_ptr<Connection> connection, compression::Algorithm algorithm)
      : logger_(std::move(logger)), connection_(std::move(connection)), stack_(connection_.get(), algorithm) {}
  ~endpointClient() override { Shutdown().IgnoreError(); }  // a destructor has nobody to tell

  Stack& stack() { return stack_; }

  base::Error Poll(const base::Context& ctx) override {
    EndpointRequest request;
    request.mutable_poll();
    PollResponse response;
    return Exchange<PollCompletionRequest>(ctx, request, response, "poll", [] { return base::Error{}; });
  }

  // The request goes out here; the answer is read once the connection's descriptor is readable
  // and the completion sent once either that or the context's end comes first, so that it always
  // follows. A connection that cannot name its descriptor polls on a worker.
  std::unique_ptr<PollOperation> PollOnLoop(const base::Context& ctx, std::function<void(base::Error)> fn) override {
    const int fd = connection_->PollFd();
    // Input already held in the stack's buffers would not make the descriptor readable again, so a
    // watch could miss it; the base class's version is used then.
    if (fd < 0 || stack_.Buffered()) return Endpoint::PollOnLoop(ctx, std::move(fn));
    EndpointRequest request;
    request.mutable_poll();
    if (auto err = stack_.EncodeAndFlush(request)) {
      // On this path fn runs before PollOnLoop returns, and the plain operation handed back has no
      // registrations to drop.
      fn(base::Wrap(err, "unable to send poll request"));
      return std::make_unique<PollOperation>();
    }
    auto op = std::make_unique<pendingPoll>(&stack_, std::move(fn));
    auto& loop = base::EventLoop::Process();
    // The callbacks hold a bare pointer; it stays valid because op's destructor waits for
    // answered() and then resets both registrations.
    pendingPoll* raw = op.get();
    op->readable = loop.WatchFdOnce("endpoint-poll", fd, base::kLoopReadable, [raw](uint32_t) { raw->answered(); });
    op->cancelled = loop.WhenDone("endpoint-poll", ctx, [raw] { raw->complete(); });
    return op;
  }

  // Sends the signature of a baseline, gets back a delta and patches the baseline with it into the
  // new snapshot's bytes. A closer baseline means less literal data in the delta, so the last
  // received bytes are preferred over a snapshot built from the ancestor. Signature and patch must
  // use the same bytes, since block operations refer to them by index.
  ScanResult Scan(const base::Context& ctx, const core::EntryPtr& ancestor, bool full) override {
    std::string baseline;
    if (!lastSnapshotBytes_.empty()) {
      logger_.Debug("Using last snapshot bytes as baseline");
      baseline = lastSnapshotBytes_;
    } else {
      logger_.Debug("Using ancestor-based snapshot as baseline");
      core::Snapshot s;
      s.content = ancestor;
      s.preservesExecutability = true;
      baseline = core::MarshalSnapshot(s);
    }
    std::span<const uint8_t> base(reinterpret_cast<const uint8_t*>(baseline.data()), baseline.size());
    rsync::Engine engine;
    EndpointRequest request;
    auto* scan = request.mutable_scan();
    *scan->mutable_baselinesnapshotsignature() = engine.BytesSignature(base, 0);
    scan->set_full(full);
    ScanResponse response;
    base::Error err = Exchange<ScanCompletionRequest>(ctx, request, response, "scan", [&] { return EnsureValid(&response); });
    if (err) return {{}, err, false};
    // Only the remote side's own error carries its try-again flag; failures of the exchange,
    // patching or decoding return false.
    if (!response.error().empty()) return {{}, base::Error::New("remote error: " + response.error()), response.tryagain()};
    std::vector<rsync::Operation> ops(response.snapshotdelta().begin(), response.snapshotdelta().end());
    auto patched = engine.PatchBytes(base, scan->baselinesnapshotsignature(), ops);
    if (!patched.ok()) return {{}, base::Wrap(patched.error(), "unable to patch base snapshot"), false};
    if (logger_.GetLevel() >= logging::LevelDebug) {
      uint64_t blocks = 0, datas = 0, dataBytes = 0;
      for (auto& op : ops) {
        if (op.data().empty())
          ++blocks;
        else
          ++datas, dataBytes += op.data().size();
      }
      logger_.Debugf("Snapshot delta yielded %d bytes using %d block operation(s) and %d data operation(s) totaling %d byte(s)",
                     patched->size(), blocks, datas, dataBytes);
    }
    std::string bytes(patched->begin(), patched->end());
    auto snapshot = core::UnmarshalSnapshot(bytes);
    if (!snapshot.ok()) return {{}, base::Wrap(snapshot.error(), "unable to unmarshal snapshot"), false};
    if (auto verr = core::EnsureValid(&*snapshot)) return {{}, base::Wrap(verr, "invalid snapshot received"), false};
    // Kept only after decoding and validation, so bytes that failed either never become the next
    // baseline. A snapshot without content leaves the previous bytes in place.
    if (snapshot->content) lastSnapshotBytes_ = std::move(bytes);
    return {std::move(*snapshot), {}, false};
  }

  base::Result<StageResult> Stage(const std::vector<std::string>& paths, const std::vector<std::string>& digests) override {
    if (paths.size() != digests.size()) return base::Error::New("path count does not match digest count");
    if (paths.empty()) return StageResult{};
    EndpointRequest request;
    auto* stage = request.mutable_stage();
    for (auto& p : paths) stage->add_paths(p);
    for (auto& d : digests) stage->add_digests(d);
    if (auto err = stack_.EncodeAndFlush(request)) return base::Wrap(err, "unable to send stage request");
    StageResponse response;
    if (auto err = stack_.Decoder().Decode(response)) return base::Wrap(err, "unable to receive stage response");
    if (auto err = EnsureValid(&response, paths)) return base::Wrap(err, "invalid stage response");
    // Checked before the path lists: an error comes with none, and would otherwise look like the
    // answer that nothing needs staging.
    if (!response.error().empty()) return base::Error::New("remote error: " + response.error());
    StageResult result;
    // No paths but some signatures is shorthand for every requested path in order. For three
    // requested paths, zero paths and three signatures select all three; EnsureValid has already
    // matched the counts.
    if (response.paths().empty() && response.signatures_size() > 0)
      result.paths = paths;
    else
      result.paths.assign(response.paths().begin(), response.paths().end());
    if (result.paths.empty()) return StageResult{};
    result.signatures.assign(response.signatures().begin(), response.signatures().end());
    // The receiver borrows stack_, so it must not outlive this client, and it must be finished
    // before the next request because its transmissions share the stream with requests.
    result.receiver = std::make_unique<encodingStageReceiver>(&stack_);
    return result;
  }

  base::Error Supply(const std::vector<std::string>& paths, const std::vector<rsync::Signature>& signatures,
                     rsync::Receiver& receiver) override {
    EndpointRequest request;
    auto* supply = request.mutable_supply();
    for (auto& p : paths) supply->add_paths(p);
    for (auto& s : signatures) *supply->add_signatures() = s;
    if (auto err = stack_.EncodeAndFlush(request)) return base::Wrap(err, "unable to send supply request");
    // No response message is read ahead of the transmissions; the path count tells the decoder how
    // many files to expect.
    ProtobufRsyncDecoder decoder(&stack_.Decoder());
    if (auto err = rsync::DecodeToReceiver(decoder, paths.size(), receiver))
      return base::Wrap(err, "unable to decode and forward rsync operations");
    return {};
  }

  base::Result<TransitionResult> Transition(const base::Context& ctx, const std::vector<core::Change>& changes) override {
    EndpointRequest request;
    auto* transition = request.mutable_transition();
    for (auto& c : changes) ToProto(c, *transition->add_transitions());
    TransitionResponse response;
    if (auto err = Exchange<TransitionCompletionRequest>(ctx, request, response, "transition",
                                                         [&] { return EnsureValid(&response, changes.size()); }))
      return err;
    if (!response.error().empty()) return base::Error::New("remote error: " + response.error());
    TransitionResult result;
    // A result without content becomes a null entry rather than being skipped, so results stay
    // lined up with changes.
    for (auto& a : response.results()) result.results.push_back(a.has_content() ? core::FromProto(a.content()) : nullptr);
    for (auto& p : response.problems()) result.problems.push_back({p.path(), p.error()});
    result.stagerMissingFiles = response.stagermissingfiles();
    return result;
  }

  base::Error Shutdown() override {
    // The flag turns the destructor's call into a no-op after an explicit Shutdown; a repeated
    // call reports success whatever the first returned.
    if (shutDown_) return {};
    shutDown_ = true;
    return stack_.Close();
  }

 private:
  // Sends the request; reads the response on a worker of the pool while this thread waits for
  // the caller's context; sends the completion once either is over, so that it always follows.
  template <typename Completion, typename Response>
  base::Error Exchange(const base::Context& ctx, const EndpointRequest& request, Response& response, const char* what,
                       const std::function<base::Error()>& validate) {
    if (auto err = stack_.EncodeAndFlush(request)) return base::Wrap(err, std::string("unable to send ") + what + " request");
    // Room for one value lets the reader post its result without waiting for this thread, which
    // may be busy sending the completion.
    base::Channel<base::Error> received(1);
    base::PoolJob reader("endpoint-response", [&] {
      base::Error err;
      if (auto derr = stack_.Decoder().Decode(response))
        err = base::Wrap(derr, std::string("unable to receive ") + what + " response");
      else if (auto verr = validate())
        err = base::Wrap(verr, std::string("invalid ") + what + " response");
      received.Send(err).IgnoreError();
    });
    // Comes back without a value if the context ends first. Cancelling therefore only sends the
    // completion early: the second Recv below has no context and still waits for the answer, so
    // that it is not left on the stream for the next request to read.
    std::optional<base::Error> responseError = received.Recv(ctx);
    Completion completion;
    base::Error completionError;
    if (auto err = stack_.EncodeAndFlush(completion)) completionError = base::Wrap(err, "unable to send completion request");
    if (!responseError) responseError = received.Recv();
    // The job captures response and received by reference, so it must have ended before this
    // function returns.
    reader.Join();
    if (*responseError) return *responseError;
    if (completionError) return completionError;
    // Scan and Transition look at their response's error themselves; Scan needs the try-again flag
    // along with it.
    if constexpr (std::is_same_v<Response, PollResponse>) {
      if (!response.error().empty()) return base::Error::New("remote error: " + response.error());
    }
    return {};
  }

  logging::Logger logger_;
  // Must stay ahead of stack_, whose constructor takes this pointer and which is then destroyed
  // first.
  std::unique_ptr<Connection> connection_;
  Stack stack_;
  std::string lastSnapshotBytes_;
  bool shutDown_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Endpoint>> NewEndpoint(logging::Logger logger, std::unique_ptr<Connection> connection,
                                                    const std::string& root, const std::string& session,
                                                    synchronization::Version version,
                                                    const synchronization::Configuration& configuration, bool alpha) {
  auto algorithm = static_cast<compression::Algorithm>(configuration.compressionalgorithm());
  if (algorithm == compression::AlgorithmDefault) algorithm = synchronization::DefaultCompressionAlgorithm(version);
  // Runs on the bare connection because the Stack needs the algorithm settled when it is built.
  // The client does not exist yet, so a failure closes the connection directly; later ones go
  // through Shutdown.
  if (auto err = compression::ClientHandshake(*connection, *connection, algorithm)) {
    connection->Close().IgnoreError();  // the handshake's error is reported
    return base::Wrap(err, "compression handshake failed");
  }
  auto client = std::make_unique<endpointClient>(std::move(logger), std::move(connection), algorithm);
  InitializeSynchronizationRequest request;
  request.set_session(session);
  request.set_version(static_cast<int32_t>(version));
  *request.mutable_configuration() = configuration;
  request.set_root(root);
  request.set_alpha(alpha);
  auto& stack = client->stack();
  if (auto err = stack.Encoder().Encode(request)) {
    client->Shutdown().IgnoreError();  // the encoding error is reported
    return base::Wrap(err, "unable to encode initialize request");
  }
  if (auto err = stack.Flush()) {
    client->Shutdown().IgnoreError();  // the transmission error is reported
    return base::Wrap(err, "unable to transmit initialize request");
  }
  InitializeSynchronizationResponse response;
  if (auto err = stack.Decoder().Decode(response)) {
    client->Shutdown().IgnoreError();  // the receiving error is reported
    return base::Wrap(err, "unable to receive initialize response");
  }
  if (!response.error().empty()) {
    client->Shutdown().IgnoreError();  // the remote error is reported
    return base::Error::New("remote error: " + response.error());
  }
  return std::unique_ptr<Endpoint>(std::move(client));
}

}  // namespace norvak::sync::endpoint::remote
