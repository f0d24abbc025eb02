// Forwards DNS queries to one of corehost's DNS-over-gRPC servers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "osmason/pkg/init/dns/server.h"

namespace norvak::osmason::init::dns {

// A connected stream to the host service (the caller owns nothing after it is returned).
using Dialer = std::function<base::Result<int>()>;
// The guest socket of a forwarded host service.
Dialer UnixDialer(std::string path);

class GRPCUnix : public Handler {
 public:
  // Connections are made as queries need them, one for each query under way, and kept for
  // the next ones until they break.
  explicit GRPCUnix(Dialer dial);
  ~GRPCUnix() override;
  void TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override;
  void UDP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override;
  // The host's reply; NXDOMAIN when the host says the name is not found.
  base::Result<Msg> query(const base::Context& ctx, const Msg& req);

 private:
  struct Client;
  // A connection no other query is using: an idle one, or a new one.
  std::shared_ptr<Client> take();
  void giveBack(std::shared_ptr<Client> c);
  void Reply(const base::Context& ctx, ResponseWriter& w, const Msg& req, bool udp);

  Dialer dial_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Client>> idle_;
};

}  // namespace norvak::osmason::init::dns
