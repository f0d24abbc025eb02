/*
 * Configures a VM's virtio network links, either from settings on the kernel command line or over
 * DHCP. startVirtioNet brings the links up and returns a function that gives each one its
 * addresses, a routing table of its own and a gateway file. Static links are set up in turn on the
 * spot, while each DHCP link gets a task that keeps renewing its lease. The per-link tables take
 * effect through IP rules, and the general ones are added once the first link reports ready, so
 * that they point at tables already filled.
 */
#include "osmason/pkg/init/network/ethconfig.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/channel.h"
#include "base/task.h"
#include "osmason/pkg/init/network/dhcp4.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"
#include "platform/atomicwriter.h"

namespace norvak::osmason::init::network {
namespace {

namespace fs = std::filesystem;

// Allocated once and not freed, so logging still works while other statics are being destroyed at
// exit.
const logger::ComponentLogger& Log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("virtio-net"));
  return *l;
}

IP Masked(const IPNet& n) {
  IP out = n.ip;
  int bits = n.prefix;
  for (auto& b : out.bytes) {
    if (bits >= 8) {
      bits -= 8;
      continue;
    }
    b &= static_cast<uint8_t>(bits <= 0 ? 0 : 0xff << (8 - bits));
    bits = 0;
  }
  return out;
}

base::Result<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "1500x", an empty string and a value too large for int all
  // fail. A minus sign is accepted, which is why ParseIPNet checks the range itself.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return base::Error::New("invalid integer");
  return v;
}

}  // namespace

std::string IPString(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.bytes.size() == 4) ::inet_ntop(AF_INET, ip.bytes.data(), buf, sizeof buf);
  if (ip.bytes.size() == 16) ::inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
  // An address with no bytes prints as <nil>; a length other than 4 or 16 leaves the buffer, and
  // so the result, empty.
  return ip.bytes.empty() ? "<nil>" : buf;
}

std::string IPNet::String() const { return base::Sprintf("%s/%d", IPString(ip), prefix); }

base::Result<IPNet> ParseIPNet(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return base::Errorf("invalid CIDR address: %s", text);
  auto ip = ParseIP(text.substr(0, slash));
  auto prefix = ParseInt(text.substr(slash + 1));
  if (!ip.ok() || !prefix.ok() || *prefix < 0 || *prefix > static_cast<int>(ip->bytes.size() * 8)) {
    return base::Errorf("invalid CIDR address: %s", text);
  }
  return IPNet{*ip, *prefix};
}

std::string ethConfig::String() const {
  if (dhcp) return "dhcp";
  return base::Sprintf("%s with router %s mtu %d", ipnet.String(), IPString(router), mtu);
}

// Picks out the tokens that start with this link's name and skips the rest. A repeated key takes
// its last value, and a malformed one fails the call even if DHCP is also asked for.
base::Result<ethConfig> parseEthConfig(const std::string& link, std::string_view cmdline) {
  const std::string dhcpKey = link + ".dhcp", ipKey = link + ".IPNet=", routerKey = link + ".router=",
                    mtuKey = link + ".mtu=";
  ethConfig c;
  bool haveIP = false, haveRouter = false;
  for (const auto& tok : base::Split(base::TrimSpace(cmdline), " ")) {
    if (tok == dhcpKey) {
      c.dhcp = true;
    } else if (tok.starts_with(ipKey)) {
      auto n = ParseIPNet(std::string_view(tok).substr(ipKey.size()));
      if (!n.ok()) return base::Errorf("parsing IP CIDR %s: %w", tok, n.error());
      c.ipnet = *n;
      haveIP = true;
    } else if (tok.starts_with(routerKey)) {
      auto r = ParseIP(std::string_view(tok).substr(routerKey.size()));
      if (!r.ok()) return base::Errorf("parsing router: %s", tok);
      c.router = *r;
      haveRouter = true;
    } else if (tok.starts_with(mtuKey)) {
      auto m = ParseInt(std::string_view(tok).substr(mtuKey.size()));
      if (!m.ok()) return base::Errorf("parsing mtu: %s", tok);
      c.mtu = *m;
    }
  }
  // DHCP wins over static settings wherever it stands on the line; the address and router given
  // there are dropped.
  if (c.dhcp) return ethConfig{true, {}, {}, c.mtu};
  // An MTU of 0 is the same as none given, so a static link needs all three settings.
  if (haveRouter && haveIP && c.mtu != 0) return c;
  return base::Errorf("need %s, %s, %s", ipKey, routerKey, mtuKey);
}

// The MTU is left at 0 here; callers take the address and router from this and pass the MTU of
// their IPv4 setup.
base::Result<ethConfig> staticIPv6EthConfig() {
  auto n = ParseIPNet(std::string(netutil::IPv6VM) + "/64");
  if (!n.ok()) return n.error();
  auto r = ParseIP(netutil::IPv6Gateway);
  if (!r.ok()) return r.error();
  return ethConfig{false, *n, *r, 0};
}

base::Error addIP(const std::string& link, const IPNet& addr, int mtu) {
  Log().Infof("%s: adding IP %s", link, addr.String());
  auto nl = Rtnl::Open();
  auto idx = LinkIndex(link);
  if (!nl.ok() || !idx.ok() || nl->ReplaceAddr(*idx, addr.ip, addr.prefix, kNoDAD)) {
    return base::Errorf("adding IP to %s", link);
  }
  // Zero means no MTU was given, and then no route is written for it.
  if (mtu == 0) return {};
  Log().Infof("%s: MTU is %d", link, mtu);
  Route r;
  r.ifindex = *idx;
  r.dst = Masked(addr);
  r.prefix = addr.prefix;
  r.table = 254;
  r.mtu = mtu;
  if (auto err = nl->ReplaceRoute(r)) {
    return base::Errorf("adding route to %s via %s with mtu %d: %w", addr.String(), link, mtu, err);
  }
  return {};
}

// Fills the routing table that belongs to the link. The kernel consults such a table when an IP
// rule points to it, so these routes have no effect on their own. A link other than eth0 or eth1
// has no table and is an error. `maskBits` is the full address length, 32 or 128, for a route to
// the router alone.
base::Error addRoutes(const std::string& link, const IP& router, int maskBits) {
  Log().Infof("%s: adding router %s", link, IPString(router));
  uint32_t table = 0;
  if (link == "eth0") {
    table = kTableEth0;
  } else if (link == "eth1") {
    table = kTableEth1;
  } else {
    return base::Errorf("no defined routing table for link %s", link);
  }
  auto nl = Rtnl::Open();
  if (!nl.ok()) return base::Errorf("adding route to %s via %s: %w", IPString(router), link, nl.error());
  auto idx = LinkIndex(link);
  if (!idx.ok()) return base::Errorf("adding route to %s via %s: %w", IPString(router), link, idx.error());
  Route host;
  host.ifindex = *idx;
  host.dst = router;
  host.prefix = maskBits;
  host.table = table;
  // Has to precede the default route: the kernel refuses a gateway it cannot reach, and this route
  // makes the router reachable directly on the link.
  if (auto err = nl->ReplaceRoute(host)) return base::Errorf("adding route to %s via %s: %w", IPString(router), link, err);
  Log().Infof("%s: adding default route via %s", link, IPString(router));
  Route def;
  def.ifindex = *idx;
  def.gateway = router;
  def.table = table;
  if (auto err = nl->ReplaceRoute(def)) return base::Errorf("%s: adding default route via gateway: %w", link, err);
  return {};
}

// The priorities, not the order of these two calls, decide which rule the kernel tries first.
base::Error setDefaultIPRules(const IP& host) {
  if (auto err = setHostIPRule(host)) return err;
  return setCatchAllIPRules();
}

base::Error setHostIPRule(const IP& host) {
  auto nl = Rtnl::Open();
  if (!nl.ok()) return nl.error();
  Log().Infof("%s will use eth0", kHostName);
  Rule toHost;
  toHost.family = AF_INET;
  toHost.priority = kPriorityHost;
  toHost.table = kTableEth0;
  toHost.dst = host;
  // All 32 bits must match, so the rule covers this one IPv4 address.
  toHost.dstPrefix = 32;
  if (auto err = nl->AddRule(toHost)) {
    return base::WrapErrors(base::Sprintf("ip rule to forward %s via eth0: %s", kHostName, err.Message()), {err});
  }
  return {};
}

base::Error setCatchAllIPRules() {
  auto nl = Rtnl::Open();
  if (!nl.ok()) return nl.error();
  Log().Info("default route for all other traffic is via eth0");
  // With no destination set, the rule matches all IPv4 traffic that no earlier rule has settled.
  Rule all4;
  all4.family = AF_INET;
  all4.priority = kPriorityDefault;
  all4.table = kTableEth0;
  if (auto err = nl->AddRule(all4)) return base::Errorf("ipv4 rule to forward everything else via eth0: %w", err);
  Rule all6 = all4;
  all6.family = AF_INET6;
  if (auto err = nl->AddRule(all6)) {
    // A kernel without IPv6 policy routing refuses this rule. IPv4 still works then, so it is
    // logged and not returned as an error.
    Log().Warnf("kernel does not support CONFIG_IPV6_MULTIPLE_TABLES: outgoing IPv6 will not work: %s", err.Message());
  }
  return {};
}

base::Error writeGatewayForNonVsock(const std::string& link, const IP& router, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode given at creation is cut down by the umask, so it is set again explicitly. A
  // directory that already exists is no error and gets this mode too.
  if (!ec) ::chmod(dir.c_str(), 0755);
  if (ec) return base::Errorf("%s: mkdir /run/network: %w", link, base::Error::New(ec.message()));
  if (auto err = platform::atomicwriter::WriteFile(dir + "/" + link + ".gateway", IPString(router), 0644)) {
    return base::Errorf("%s: writing /run/network/%s.gateway: %w", link, link, err);
  }
  return {};
}

// Calls `ready` last, when the addresses, routes and gateway file are in place, because the
// waiting side then adds rules that send traffic to these tables. Any failure returns before that,
// and `ready` is not called.
base::Error doStaticIP(const std::string& link, const ethConfig& c, bool ipv6, const std::function<void()>& ready,
                       const std::string& gatewayDir) {
  if (auto err = addIP(link, c.ipnet, c.mtu)) return err;
  if (auto err = addRoutes(link, c.router, 32)) return err;
  if (auto err = writeGatewayForNonVsock(link, c.router, gatewayDir)) return err;
  auto v6 = staticIPv6EthConfig();
  if (!v6.ok()) return v6.error();
  if (ipv6) {
    if (auto err = addIP(link, v6->ipnet, c.mtu)) return err;
    if (auto err = addRoutes(link, v6->router, 128)) return err;
  }
  if (ready) ready();
  return {};
}

// Runs until the context ends, which is a normal return without error. A failed exchange is
// retried, but an unusable lease or a failed network change ends it with an error.
base::Error doDHCPv4(const base::Context& ctx, const std::string& link, bool ipv6, const std::function<void()>& ready,
                     const std::string& gatewayDir) {
  auto log = logger::Component("virtio-net").WithField("component", link);
  auto nl = Rtnl::Open();
  auto idx = LinkIndex(link);
  if (!nl.ok()) return base::Errorf("setting %s up: %w", link, nl.error());
  if (!idx.ok()) return base::Errorf("setting %s up: %w", link, idx.error());
  // The link must be up before the exchange can send or receive on it.
  if (auto err = nl->SetUp(*idx)) return base::Errorf("setting %s up: %w", link, err);
  base::Duration delay = std::chrono::seconds(1);
  bool leased = false, udpRule = false;
  while (true) {
    log.Info("DHCPv4");
    // The exchange runs on a task of its own so that the context's end is seen at once.
    base::Channel<base::Result<std::vector<DHCPMessage>>> result(1);
    base::Task exchange("dhcp exchange", [&ctx, &link, &result] {
      result.Send(ExchangeDHCP(ctx, link), ctx).IgnoreError();
    });
    auto got = result.Recv(ctx);
    // The task uses `result`, `ctx` and `link` by reference, so it must have finished before this
    // pass of the loop ends, even when the context is already over.
    exchange.Join();
    if (!got) return {};
    if (!got->ok()) {
      log.Infof("DHCPv4 failure: %s", got->error().Message());
      // The waits double up to a minute: 1, 2, 4, 8, 16, 32, then 60 seconds. A lease sets them
      // back to 1.
      if (ctx.WaitFor(delay)) return {};
      delay = std::min<base::Duration>(delay * 2, std::chrono::seconds(60));
      continue;
    }
    const auto& conv = **got;
    for (size_t i = 0; i < conv.size(); ++i) log.Infof("dhcp[%d/%d] = %s", i, conv.size(), conv[i].Summary());
    auto lease = LeaseFromConversation(conv);
    if (!lease.ok()) return base::Errorf("%s: %w", link, lease.error());
    // Without a router there is nothing to build the link's table from.
    if (lease->routers.empty()) return base::Errorf("%s: DHCP response has no router", link);
    int mtu = 0;
    if (conv.size() >= 2) {
      // Index 1 is the offer, since ExchangeDHCP returns discover, offer, request and ACK in that
      // order.
      auto it = conv[1].options.find(kOptMTU);
      // A shorter option is taken as absent.
      if (it != conv[1].options.end() && it->second.size() >= 2) {
        // Two bytes, high one first: 05 dc gives 5 * 256 + 220 = 1500. The casts keep a byte such
        // as dc from being sign-extended where char is signed.
        mtu = static_cast<uint8_t>(it->second[0]) << 8 | static_cast<uint8_t>(it->second[1]);
        log.Infof("%s: DHCP response has MTU %d", link, mtu);
      }
    } else {
      log.Infof("%s: DHCP conversation has only length %d", link, conv.size());
    }
    IPNet addr{IP{{lease->ip.begin(), lease->ip.end()}}, lease->prefix};
    // Further routers in the lease are not used.
    IP router{{lease->routers.front().begin(), lease->routers.front().end()}};
    if (auto err = addIP(link, addr, mtu)) return err;
    if (auto err = addRoutes(link, router, 32)) return err;
    auto v6 = staticIPv6EthConfig();
    if (!v6.ok()) return v6.error();
    if (ipv6) {
      if (auto err = addIP(link, v6->ipnet, mtu)) return err;
      if (auto err = addRoutes(link, v6->router, 128)) return err;
    }
    // The loop comes through here again at each renewal, but the waiting side is told just once,
    // after the first lease is applied.
    if (!leased) {
      leased = true;
      if (ready) ready();
    }
    if (auto err = writeGatewayForNonVsock(link, router, gatewayDir)) return err;
    // Added once, after eth1's table has its routes. Addresses and routes are replaced at each
    // renewal, whereas a rule is added, so the flag keeps it from being added again.
    if (link == "eth1" && !udpRule) {
      log.Info("will route UDP via eth1");
      Rule r;
      r.family = AF_INET;
      r.priority = kPriorityUDP;
      r.table = kTableEth1;
      r.ipProto = 17;
      if (auto err = nl->AddRule(r)) return base::Errorf("ip rule to forward UDP via eth1: %w", err);
      udpRule = true;
    }
    log.Infof("DHCPv4 IP is valid for %s", base::FormatDuration(lease->valid));
    // Starts over a minute before the lease runs out: 3600 seconds means waiting 3540. Renewal is
    // a complete new exchange, so the address and router may change and are applied afresh.
    auto wait = lease->valid - std::chrono::seconds(60);
    if (wait > base::Duration::zero() && ctx.WaitFor(wait)) return {};
    if (ctx.IsDone()) return {};
    delay = std::chrono::seconds(1);
  }
}

base::Result<std::vector<std::string>> listVirtioNet(const std::string& sysClassNet) {
  // The kernel's interface index order is the order netlink dumps links in.
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sysClassNet, ec)) {
    // For a device on the virtio bus this link points to a directory named virtio. Links without a
    // device behind them, such as the loopback, fail here and are skipped.
    auto bus = fs::read_symlink(e.path() / "device" / "subsystem", ec);
    if (ec || bus.filename() != "virtio") {
      // Each pass leaves the code clear, so an error found after the loop means the directory
      // itself could not be opened.
      ec.clear();
      continue;
    }
    std::ifstream in(e.path() / "ifindex");
    // Stays 0 if the index cannot be read, which sorts that link first.
    int idx = 0;
    in >> idx;
    found.emplace_back(idx, e.path().filename().string());
  }
  if (ec) return base::Errorf("listing links: %w", base::Error::New(ec.message()));
  // Sorts by number first, so index 10 comes after 9; the name decides between equal ones.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Works in two stages: the links are found and brought up here, and the returned function, run
// later, reads the command line and configures them. No links is not an error and gives an empty
// result.
services::InitResult startVirtioNet(const base::Context&, const VirtioNet& v) {
  auto links = listVirtioNet(v.sysClassNet);
  if (!links.ok()) return {nullptr, links.error()};
  if (links->empty()) {
    Log().Info("platform has no virtio-net NICs");
    return {};
  }
  auto nl = Rtnl::Open();
  if (!nl.ok()) return {nullptr, nl.error()};
  for (const auto& l : *links) {
    auto idx = LinkIndex(l);
    if (!idx.ok()) return {nullptr, base::Errorf("%s: setting up: %w", l, idx.error())};
    if (auto err = nl->SetUp(*idx)) return {nullptr, base::Errorf("%s: setting up: %w", l, err)};
  }
  // Holds its own copies of the settings and link names, as it runs after startVirtioNet has
  // returned. The DHCP tasks refer to this copy of `v`, so they must end before the function does.
  return {[v, links = *links](const base::Context& ctx) -> base::Error {
            std::ifstream in(v.cmdlinePath);
            if (!in) return base::Errorf("reading /proc/cmdline: %w", base::Errno(errno));
            std::stringstream ss;
            ss << in.rdbuf();
            std::string cmdline = ss.str();
            auto [gctx, gcancel] = base::WithCancel(ctx);
            base::ErrGroup group(gctx);
            // Declared after the group: an early return stops the DHCP tasks before the
            // group waits for them.
            base::ScopedCancel stop(gcancel);
            std::vector<std::shared_ptr<base::Channel<bool>>> ready;
            for (const auto& l : links) {
              auto c = parseEthConfig(l, cmdline);
              if (!c.ok()) return c.error();
              // Carries no values; closing it is the signal. It is shared because the DHCP task
              // may still hold it when this loop has moved on.
              auto ch = std::make_shared<base::Channel<bool>>();
              ready.push_back(ch);
              if (c->dhcp) {
                group.Go([&group, l, ch, &v] {
                  return doDHCPv4(group.context(), l, v.ipv6Supported, [ch] { ch->Close(); }, v.gatewayDir);
                });
                continue;
              }
              // Runs in place, so a static link has closed its channel before the next link is
              // looked at.
              if (auto err = doStaticIP(l, *c, v.ipv6Supported, [ch] { ch->Close(); }, v.gatewayDir)) {
                return base::Errorf("%s: assigning static config %s: %w", l, c->String(), err);
              }
            }
            // Waits for the first link by interface index, which is taken to be eth0. There is at
            // least one entry, since an empty list returned earlier.
            ready.front()->Recv(group.context());
            // The wait also ends when the context does; a channel still open then means the link
            // did not become ready, and no rules are added.
            if (ready.front()->Closed()) {
              auto cidr = v.tunnelryCIDR(ctx);
              if (!cidr.ok()) return cidr.error();
              netutil::AddressParser ap{"", *cidr, "", ""};
              auto host = ap.HostIP();
              if (!host.ok()) return base::Errorf("getting host IP: %w", host.error());
              IP hip{{host->begin(), host->end()}};
              if (auto err = setDefaultIPRules(hip)) return base::Errorf("setting IP rules: %w", err);
              Log().Info("eth0 is ready");
              if (v.eth0Ready) v.eth0Ready();
            }
            // Keeps the function running as long as the DHCP tasks do; with static links alone
            // there are no tasks to wait for.
            return group.Wait();
          },
          {}};
}

}  // namespace norvak::osmason::init::network
