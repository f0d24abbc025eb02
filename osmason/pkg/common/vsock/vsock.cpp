/*
 * Turns vsock calls into Hyper-V socket ones: Dial and Listen map the port to a service GUID and
 * leave connecting and accepting to hvsock. The context id plays no part in choosing the peer; it
 * appears in the error texts and in the address a listener reports.
 */
#include "osmason/pkg/common/vsock/vsock.h"

#include "base/format.h"
#include "common/pkg/hvsock/hvsock.h"

namespace norvak::osmason::common::vsock {

namespace {

// The service's Hyper-V listener under the port's vsock address; watched by the event loop as it is.
class Listener : public netconn::Listener, public netconn::ReadyListener {
 public:
  Listener(std::unique_ptr<hvsock::Listener> l, vsock::Addr addr) : l_(std::move(l)), addr_(addr) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  std::optional<base::Result<std::unique_ptr<netconn::Conn>>> TryAccept() override { return l_->TryAccept(); }
  base::Error Close() override { return l_->Close(); }
  // Callers see the {cid, port} they asked for and not the GUIDs the inner listener is bound to.
  netconn::Addr Addr() const override { return addr_.Net(); }
  int ReadyFd() const override { return l_->ReadyFd(); }

 private:
  std::unique_ptr<hvsock::Listener> l_;
  vsock::Addr addr_;
};

}  // namespace

std::string Addr::String() const { return base::Sprintf("%08x.%08x", CID, Port); }

base::Result<std::unique_ptr<netconn::FdConn>> Dial(uint32_t cid, uint32_t port) {
  auto c = hvsock::Dial({hvsock::GUIDParent, hvsock::PortGUID(port)});
  if (!c.ok()) return base::Errorf("failed connect() to %08x.%08x: %w", cid, port, c.error());
  return std::unique_ptr<netconn::FdConn>(std::move(*c));
}

base::Result<std::unique_ptr<netconn::Listener>> Listen(uint32_t cid, uint32_t port) {
  auto l = hvsock::Listen({hvsock::GUIDWildcard, hvsock::PortGUID(port)});
  if (!l.ok()) return base::Errorf("bind() to %08x.%08x failed: %w", cid, port, l.error());
  // The wrapper owns the hvsock listener from here on and passes accepts and the close through to
  // it.
  return std::unique_ptr<netconn::Listener>(std::make_unique<Listener>(std::move(*l), Addr{cid, port}));
}

}  // namespace norvak::osmason::common::vsock
