// Forwards DNS queries to one of corehost's DNS-over-gRPC servers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "osmason/pkg/init/dns/server.h"

namespace norvak::osmason::init::dns {

// A connected stream to the host service (the caller owns nothing after it is returned).
using Dialer = std::function<base::Result<int>()>;
// The guest socket of a forwarded host service.
Dialer UnixDialer(std::string path);

class GRPCUnix : public Handler {
 public:
  // The connection is made at the first query, and again after it breaks.
  explicit GRPCUnix(Dialer dial);
  ~GRPCUnix() override;
  void TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override;
  void UDP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override;
  // The host's reply; NXDOMAIN when the host says the name is not found.
  base::Result<Msg> query(const base::Context& ctx, const Msg& req);

 private:
  struct Client;
  std::shared_ptr<Client> client();
  void Reply(const base::Context& ctx, ResponseWriter& w, const Msg& req, bool udp);

  Dialer dial_;
  std::mutex mu_;
  std::shared_ptr<Client> client_;
};

}  // namespace norvak::osmason::init::dns
