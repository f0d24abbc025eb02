/*
 * Supplies a dialer that stores one address and one engine name and asks for a Unix connection to
 * that address on each Dial.
 */
#include "common/pkg/proxy/dialer.h"

#include "common/pkg/socket/socket.h"

namespace norvak::proxy {

namespace {

class socketDialer : public Dialer {
 public:
  socketDialer(std::string address, std::string engine) : address_(std::move(address)), engine_(std::move(engine)) {}
  base::Result<std::unique_ptr<ConnWriteCloser>> Dial(const base::Context& ctx) override {
    return socket::DialUnixConn(ctx, address_);
  }
  std::string TargetEngine() const override { return engine_; }

 private:
  std::string address_;
  std::string engine_;
};

}  // namespace

std::shared_ptr<Dialer> NewSocketDialer(std::string address, std::string engine) {
  if (address.starts_with("/")) address = "unix://" + address;
  return std::make_shared<socketDialer>(std::move(address), std::move(engine));
}

}  // namespace norvak::proxy
