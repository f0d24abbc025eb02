// The registry allow-list in front of the VM's system DNS upstream: answers to names the
// policy allows open their IPv4 addresses in the packet filter for a while; answers to other
// names are remembered so that a dropped packet can be reported with the name behind it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "osmason/pkg/init/dns/leases/cache.h"
#include "osmason/pkg/init/dns/leases/policy.h"
#include "osmason/pkg/init/dns/server.h"
#include "platform/netconn/conn.h"
#include "platform/conn.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::ipc {
class Server;
}

namespace norvak::osmason::init::dns::leases {

// The allow maps that the engine's restricted processes are filtered by.
class ipFilter {
 public:
  virtual ~ipFilter() = default;
  virtual base::Error Add(const std::string& ip, const std::string& name) = 0;
  virtual base::Error AddNet(const Net& n) = 0;
  virtual std::vector<std::string> ListIPs() = 0;
  virtual base::Error Remove(const std::string& ip) = 0;
  virtual void RemoveAllIP() = 0;
  virtual base::Error RemoveNet(const Net& n) = 0;
};

class noopFilter : public ipFilter {
 public:
  base::Error Add(const std::string&, const std::string&) override { return {}; }
  base::Error AddNet(const Net&) override { return {}; }
  std::vector<std::string> ListIPs() override { return {}; }
  base::Error Remove(const std::string&) override { return {}; }
  void RemoveAllIP() override {}
  base::Error RemoveNet(const Net&) override { return {}; }
};

struct Options;

// The filter over the pinned allow maps, or the no-op one (with the reason logged) when
// they cannot be opened.
std::unique_ptr<ipFilter> newIPFilter(const base::Context& ctx, const Options& o);

// Opens a pinned map, waiting while the pin is not there yet (until ctx ends).
base::Result<std::unique_ptr<platform::ebpf::Map>> loadPinnedMap(const base::Context& ctx,
                                                                 platform::ebpf::Loader& loader,
                                                                 const std::string& path);

struct Options {
  // Fetches the policy from the backend's "/registry/access".
  std::function<base::Result<Download>(const base::Context&)> getPolicy;
  // Why the eBPF maps are not there; empty when the allow-list programs were loaded.
  std::string ebpfUnavailable;
  // Where the maps are pinned, and the loader that opens them (the process's by default).
  std::string bpffs = "/sys/fs/bpf";
  platform::ebpf::Loader* loader = nullptr;
  // The control API's listener ("dns-forwarder").
  std::shared_ptr<netconn::SocketListener> listener;
  // Connections the host opens to the guest path over the link, bridged to `listener`
  // (whose socket, at `listenerPath`, only root may open).
  std::shared_ptr<netconn::Listener> linkListener;
  std::string listenerPath;
  // How long after its TTL an address stays learned.
  base::Duration grace = std::chrono::seconds(10);
};

class Handler : public dns::Handler {
 public:
  static base::Result<std::unique_ptr<Handler>> New(const base::Context& ctx, dns::Handler* next, Options o,
                                                    std::unique_ptr<ipFilter> filter = nullptr);
  ~Handler() override;
  void TCP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override;
  void UDP(const base::Context& ctx, ResponseWriter& w, const Msg& req) override;
  // The control API, the dropped-packet monitor and the two expiries, until ctx ends.
  base::Error Run(const base::Context& ctx);
  base::Error UpdatePolicy(Download d);
  ipFilter& Filter() { return *filter_; }
  const std::string Name = "leases";

  endpointCache allowed, blocked;

 private:
  Handler() = default;
  void update(const Msg& req, const std::vector<std::string>& ips, const std::vector<uint32_t>& ttls);
  std::shared_ptr<const Download> policy();
  base::Error monitorBlockedPackets(const base::Context& ctx);
  base::Error bridgeLink(const base::Context& ctx);

  std::mutex policyM_;
  std::shared_ptr<const Download> policy_ = std::make_shared<Download>();
  std::unique_ptr<ipFilter> filter_;
  Options o_;
  std::unique_ptr<ipc::Server> control_;
  std::mutex controlM_;
  dns::Handler* next_ = nullptr;
};

}  // namespace norvak::osmason::init::dns::leases
