#include "osmason/pkg/common/vsock/vsock.h"

#include "base/format.h"
#include "common/pkg/hvsock/hvsock.h"

namespace norvak::osmason::common::vsock {

namespace {

class Listener : public netconn::Listener {
 public:
  Listener(std::unique_ptr<netconn::Listener> l, vsock::Addr addr) : l_(std::move(l)), addr_(addr) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  base::Error Close() override { return l_->Close(); }
  netconn::Addr Addr() const override { return addr_.Net(); }

 private:
  std::unique_ptr<netconn::Listener> l_;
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
  return std::unique_ptr<netconn::Listener>(std::make_unique<Listener>(std::move(*l), Addr{cid, port}));
}

}  // namespace norvak::osmason::common::vsock
