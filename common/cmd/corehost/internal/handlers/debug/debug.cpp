#include "common/cmd/corehost/internal/handlers/debug/debug.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/cmd/corehost/internal/usernet/stack.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/logger/writer.h"

namespace norvak::corehost::handlers::debug {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";
// The port routes answer from memory; the bound only keeps a stuck backend from holding the
// caller for ever.
constexpr base::Duration kListTimeout = std::chrono::seconds(300);

// The forwarder writes its state under its own lock; the answer is streamed after.
class stringWriter : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    text.append(p);
    return {p.size(), {}};
  }
  std::string text;
};

base::Error answerBytes(ipc::Session& s, const base::Result<std::string>& bytes) {
  if (!bytes.ok()) return s.Error(bytes.error());
  s.Context().Blob(200, kOctetStream, *bytes).IgnoreError();  // the client has gone; nothing to tell
  return {};
}

}  // namespace

Handler::Handler(std::shared_ptr<socketforward::SocketForwarder> socketforwarder, std::shared_ptr<usernet::Network> n,
                 std::shared_ptr<backend::Client> backendClient)
    : socketforwarder_(std::move(socketforwarder)), n_(std::move(n)), backendClient_(std::move(backendClient)) {}

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::GET, "/network/tcp", [this](ipc::Session& s) { return Answer(s, GetTcpStats(s.RequestContext())); },
       {AllowHost}},
      {Method::POST, "/network/capture/start",
       [this](ipc::Session& s) { return Answer(s, StartPacketCapture(s.RequestContext())); }, {AllowHost}},
      {Method::POST, "/network/capture/stop",
       [this](ipc::Session& s) { return Answer(s, StopPacketCapture(s.RequestContext())); }, {AllowHost}},
      {Method::GET, "/network/capture",
       [this](ipc::Session& s) { return answerBytes(s, GetCapturedPackets(s.RequestContext())); }, {AllowHost}},
      {Method::GET, "/network/port-forwards",
       [this](ipc::Session& s) { return Answer(s, GetPortForwards(s.RequestContext())); }, {AllowHost}},
      {Method::GET, "/socketforwarder/debug",
       [this](ipc::Session& s) { return answerBytes(s, GetSocketForwarderState(s.RequestContext())); }, {AllowHost}},
  };
}

base::Result<std::map<std::string, backend::debug::OpenTcpConnection>> Handler::GetTcpStats(const base::Context&) {
  std::map<std::string, backend::debug::OpenTcpConnection> out;
  for (const auto& [key, c] : usernet::Stats()) {
    backend::debug::OpenTcpConnection e;
    e.DstIP = c.DstIP.String();
    e.DstPort = c.DstPort;
    e.OpenAt.t = c.OpenAt;
    e.OpenFor = c.OpenFor;
    e.SrcIP = c.SrcIP.String();
    e.SrcPort = c.SrcPort;
    out.emplace(key, std::move(e));
  }
  return out;
}

base::Error Handler::StartPacketCapture(const base::Context&) {
  if (!n_) return base::Error::New("no virtual network");
  return n_->StartPacketCapture();
}

base::Error Handler::StopPacketCapture(const base::Context&) {
  if (!n_) return {};
  return n_->StopPacketCapture();
}

base::Result<std::string> Handler::GetCapturedPackets(const base::Context&) {
  if (!n_) return base::Error::New("no virtual network");
  return n_->GetCapturedPackets();
}

base::Result<std::vector<backend::debug::PortForward>> Handler::GetPortForwards(const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kListTimeout);
  auto listed = backendClient_->ListExposed(bounded);
  cancel();
  if (!listed.ok()) return listed.error();
  std::vector<backend::debug::PortForward> out;
  out.reserve(listed->size());
  for (const auto& f : *listed) {
    out.push_back({f.Proto, f.Mode.String(), f.OutIp, f.OutPort, f.OutPath, f.InIp, f.InPort, f.InPath, f.Annotation});
  }
  return out;
}

base::Result<std::string> Handler::GetSocketForwarderState(const base::Context&) {
  if (!socketforwarder_) return base::Error::New("no socketforwarder configured");
  stringWriter w;
  if (auto err = socketforwarder_->DumpState(w)) return err;
  return std::move(w.text);
}

}  // namespace norvak::corehost::handlers::debug
