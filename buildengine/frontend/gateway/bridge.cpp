/*
 * Carries the gateway interface over a gRPC channel. Each unary call gets its own client context,
 * made from the caller's context and loaded with the headers stored there, and its status is
 * turned into a typed error. The exec call opens a two-way stream that owns its client context
 * until it is dropped. Headers travel as a value inside the context, so whoever adds them needs no
 * access to the bridge.
 */
#include "buildengine/frontend/gateway/bridge.h"

#include <grpcpp/grpcpp.h>

#include "buildengine/frontend/gateway/pb/gateway.grpc.pb.h"
#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"

namespace norvak::buildengine::frontend::gateway {

namespace grpcerrors = util::grpcerrors;
using util::grpccall::callContext;

namespace {

// Serves as a key by its address; the value is never read.
const char kOutgoingKey = 0;
using outgoing = std::vector<std::pair<std::string, std::string>>;

// One call under ctx with its headers; its failure as the engine's typed error.
template <typename Call>
base::Error unary(const base::Context& ctx, Call call) {
  // A gRPC client context serves one call only, so it is made anew here. Headers have to be added
  // before the call starts.
  callContext cc(ctx);
  for (const auto& [k, v] : OutgoingMetadata(ctx)) cc.get()->AddMetadata(k, v);
  return grpcerrors::UnaryClientInterceptor([&] { return call(cc.get()); });
}

// Recv is the one place that learns how the stream ended. Once it has returned an error the stream
// is over and must not be read again.
class execStream final : public ExecStream {
 public:
  execStream(fepb::LLBBridge::Stub& stub, const base::Context& ctx) : cc_(ctx) {
    for (const auto& [k, v] : OutgoingMetadata(ctx)) cc_.get()->AddMetadata(k, v);
    s_ = stub.ExecProcess(cc_.get());
  }
  ~execStream() override {
    // gRPC allows one Finish per stream, and Recv has already made it. Otherwise the cancel has to
    // come first, or Finish could wait on a process that is still running.
    if (finished_) return;
    cc_.get()->TryCancel();
    (void)s_->Finish();  // cancelled here; nothing more is read
  }
  base::Error Send(const fepb::ExecMessage& m) override {
    // A failed write says only that the stream is broken; the engine's reason comes from Recv.
    if (s_->Write(m)) return {};
    return base::Error::New("exec stream closed");
  }
  base::Error Recv(fepb::ExecMessage& m) override {
    if (s_->Read(&m)) return {};
    finished_ = true;
    auto st = s_->Finish();
    if (st.ok()) return base::ErrEOF;
    return grpcerrors::FromGRPC(grpcerrors::FromStatus(st));
  }

 private:
  // Declared before s_ so that it is destroyed after it: gRPC needs the client context to outlive
  // the stream.
  callContext cc_;
  std::unique_ptr<grpc::ClientReaderWriter<fepb::ExecMessage, fepb::ExecMessage>> s_;
  bool finished_ = false;
};

class grpcBridge final : public BridgeClient {
 public:
  explicit grpcBridge(std::shared_ptr<grpc::Channel> conn) : stub_(fepb::LLBBridge::NewStub(conn)) {}

// The response type is a parameter of its own because it does not always follow the method's name:
// Ping answers with PongResponse.
#define NORVAK_BRIDGE_UNARY(Method, Req, Res)                                                          \
  base::Error Method(const base::Context& ctx, const fepb::Req& req, fepb::Res* res) override {      \
    return unary(ctx, [&](grpc::ClientContext* cc) { return stub_->Method(cc, req, res); });          \
  }
  NORVAK_BRIDGE_UNARY(ResolveImageConfig, ResolveImageConfigRequest, ResolveImageConfigResponse)
  NORVAK_BRIDGE_UNARY(ResolveSourceMeta, ResolveSourceMetaRequest, ResolveSourceMetaResponse)
  NORVAK_BRIDGE_UNARY(Solve, SolveRequest, SolveResponse)
  NORVAK_BRIDGE_UNARY(ReadFile, ReadFileRequest, ReadFileResponse)
  NORVAK_BRIDGE_UNARY(ReadDir, ReadDirRequest, ReadDirResponse)
  NORVAK_BRIDGE_UNARY(StatFile, StatFileRequest, StatFileResponse)
  NORVAK_BRIDGE_UNARY(Evaluate, EvaluateRequest, EvaluateResponse)
  NORVAK_BRIDGE_UNARY(Ping, PingRequest, PongResponse)
  NORVAK_BRIDGE_UNARY(Return, ReturnRequest, ReturnResponse)
  NORVAK_BRIDGE_UNARY(Inputs, InputsRequest, InputsResponse)
  NORVAK_BRIDGE_UNARY(NewContainer, NewContainerRequest, NewContainerResponse)
  NORVAK_BRIDGE_UNARY(ReleaseContainer, ReleaseContainerRequest, ReleaseContainerResponse)
  NORVAK_BRIDGE_UNARY(Warn, WarnRequest, WarnResponse)
#undef NORVAK_BRIDGE_UNARY

  base::Result<std::unique_ptr<ExecStream>> ExecProcess(const base::Context& ctx) override {
    // Opening reports no failure here; a call that the engine refuses shows up in the first Send
    // or Recv.
    return std::unique_ptr<ExecStream>(std::make_unique<execStream>(*stub_, ctx));
  }

 private:
  std::unique_ptr<fepb::LLBBridge::Stub> stub_;
};

}  // namespace

std::shared_ptr<BridgeClient> NewBridgeClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_shared<grpcBridge>(std::move(conn));
}

base::Context AppendToOutgoingContext(const base::Context& ctx, std::string key, std::string value) {
  // Works on a copy, so ctx and other contexts made from it keep their headers. Adding a=1 and
  // then b=2 gives a list of two in that order, and adding a key twice keeps both entries.
  outgoing md = OutgoingMetadata(ctx);
  md.emplace_back(std::move(key), std::move(value));
  return base::WithValue(ctx, &kOutgoingKey, std::move(md));
}

outgoing OutgoingMetadata(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kOutgoingKey);
  // The cast cannot miss, since the key is private to this source and just one function stores
  // under it, always with this type.
  return v ? *std::any_cast<outgoing>(v) : outgoing{};
}

}  // namespace norvak::buildengine::frontend::gateway
