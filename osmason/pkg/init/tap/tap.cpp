#include "osmason/pkg/init/tap/tap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"
#include "osmason/pkg/init/network/ethconfig.h"
#include "osmason/pkg/init/network/rtnl.h"
#include "common/pkg/netutil/tcpsegments.h"

namespace norvak::osmason::init::tap {
namespace {

using netutil::CutPacket;
using netutil::FrameSink;
using netutil::SegmentJoiner;
using netutil::VirtioNetHeader;

constexpr size_t kFrameBuffer = 65536;
// A packet the device gives: its header and up to the largest IP packet in a frame.
constexpr size_t kPacketBuffer = sizeof(VirtioNetHeader) + 14 + 65535;
// What goes to or comes from the host in one piece at most: many frames of the VM's MTU.
constexpr size_t kBatch = 256 << 10;

const logger::ComponentLogger& Log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("tap"));
  return *l;
}

// Exactly n bytes; the count read so far beside the failure.
base::Error ReadFull(netconn::Conn& conn, void* buf, size_t n, size_t* got) {
  auto* p = static_cast<uint8_t*>(buf);
  *got = 0;
  while (*got < n) {
    auto r = conn.Read(p + *got, n - *got);
    if (!r.ok()) return *got > 0 && base::Is(r.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : r.error();
    *got += *r;
  }
  return {};
}

base::Error ReadFull(netconn::Conn& conn, void* buf, size_t n) {
  size_t got = 0;
  return ReadFull(conn, buf, n, &got);
}

network::IP FromV4(const netutil::IPv4& a) { return network::IP{{a.begin(), a.end()}}; }

// The packets the device holds when one has come go to the host together, each cut into frames,
// in one write of the link: a burst of the VM's sends wakes the host once, not once per frame.
base::Error tapToHost(const base::Context& ctx, water::Interface& dev, netconn::Conn& conn) {
  std::vector<uint8_t> packet(kPacketBuffer);
  std::vector<uint8_t> buf(kBatch);
  size_t used = 0;
  base::Error hostErr;  // what writing to the host failed with, if it did
  auto send = [&]() -> base::Error {
    if (used == 0) return {};
    auto w = conn.Write(buf.data(), used);
    used = 0;
    if (!w.ok()) hostErr = w.error();
    return hostErr;
  };
  const FrameSink add = [&](std::span<const uint8_t> head, std::span<const uint8_t> payload) -> base::Error {
    const size_t n = head.size() + payload.size();
    if (used + 2 + n > buf.size()) {
      if (auto err = send()) return err;
    }
    buf[used] = static_cast<uint8_t>(n & 0xff);
    buf[used + 1] = static_cast<uint8_t>(n >> 8);
    std::memcpy(buf.data() + used + 2, head.data(), head.size());
    if (!payload.empty()) std::memcpy(buf.data() + used + 2 + head.size(), payload.data(), payload.size());
    used += 2 + n;
    return {};
  };
  while (true) {
    auto n = dev.Read(packet.data(), packet.size());
    if (ctx.IsDone()) return {};
    if (!n.ok()) return base::Errorf("reading from tap: %w", n.error());
    base::Error later;  // a failure after some packets: those go first
    while (true) {
      if (auto err = CutPacket({packet.data(), *n}, add)) {
        if (ctx.IsDone()) return {};
        if (hostErr) return base::Errorf("writing to host: %w", hostErr);
        Log().Warnf("dropping a packet of the VM: %v", err);
      }
      if (used + 2 + kFrameBuffer > buf.size()) break;
      n = dev.ReadNow(packet.data(), packet.size());
      if (!n.ok()) {
        if (n.error() != netconn::ErrNotReady) later = n.error();
        break;
      }
    }
    send().IgnoreError();  // seen as hostErr
    if (ctx.IsDone()) return {};
    if (hostErr) return base::Errorf("writing to host: %w", hostErr);
    if (later) return base::Errorf("reading from tap: %w", later);
  }
}

// The host's frames are read in as large pieces as have come, and written to the device with
// each run of one TCP flow's segments among them joined into one packet.
base::Error hostToTap(const base::Context& ctx, water::Interface& dev, netconn::Conn& conn) {
  // Room for a batch and, after it, the rest of a frame begun at its end.
  std::vector<uint8_t> buf(kBatch + 2 + kFrameBuffer);
  SegmentJoiner joiner([&dev](const iovec* pieces, int count) -> base::Error {
    auto w = dev.Writev(pieces, count);
    return w.ok() ? base::Error{} : w.error();
  });
  size_t start = 0, end = 0;
  while (true) {
    base::Error err;
    while (!err && end - start >= 2) {
      const size_t length = buf[start] | size_t(buf[start + 1]) << 8;
      if (length == 0) err = base::Errorf("unexpected frame size %d != %d", 0, 0);
      if (err || end - start < 2 + length) break;
      err = joiner.Add(buf.data() + start + 2, length);
      if (err) err = base::Errorf("writing to tap: %w", err);
      start += 2 + length;
    }
    // The joined frames are written before their bytes move.
    if (auto flushed = joiner.Flush(); flushed && !err) err = base::Errorf("writing to tap: %w", flushed);
    if (ctx.IsDone()) return {};
    if (err) return err;
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto r = conn.Read(buf.data() + end, std::min(kBatch, buf.size() - end));
    if (ctx.IsDone()) return {};
    if (!r.ok()) {
      base::Error err = r.error();
      if (end > 0 && base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
      if (end < 2) return base::Errorf("reading size from host: %w", err);
      return base::Errorf("reading frame from host: %w", err);
    }
    end += *r;
  }
}

// Everything between the handshake and the copying: eth0's hardware address, MTU, addresses,
// routes and rules.
base::Error configure(const base::Context& ctx, const TapVsock& t, const vsockConnInfo& info) {
  auto idx = network::LinkIndex("eth0");
  if (!idx.ok()) return base::Errorf("finding %s: %w", "eth0", idx.error());
  auto nl = network::Rtnl::Open();
  if (!nl.ok()) return nl.error();
  if (auto err = nl->SetHardwareAddr(*idx, info.mac)) return base::Errorf("setting hwaddr: %w", err);
  if (auto err = nl->SetMTU(*idx, info.mtu)) return base::Errorf("setting eth0 MTU to %d: %w", info.mtu, err);
  if (auto err = nl->SetUp(*idx)) return base::Errorf("setting %s up: %w", "eth0", err);
  // The IPv6 side and the catch-all rules are fixed and need nothing from the host: made while
  // the settings are still on their way, their six changes of the routing tables are off the
  // wait for eth0. The rules' priorities, not the order they are added in, decide a lookup.
  auto v6 = network::staticIPv6EthConfig();
  if (!v6.ok()) return base::Errorf("generating IPv6 config: %w", v6.error());
  if (t.ipv6Supported) {
    if (auto err = network::addIP("eth0", v6->ipnet, info.mtu)) return base::Errorf("assigning IPv6 address: %w", err);
    if (auto err = network::addRoutes("eth0", v6->router, 128)) return base::Errorf("adding IPv6 routes: %w", err);
  }
  if (auto err = network::setCatchAllIPRules()) return base::Errorf("setting IP rules: %w", err);
  auto cidr = t.tunnelryCIDR(ctx);
  if (!cidr.ok()) return base::Errorf("getting settings from metatada service: %w", cidr.error());
  netutil::AddressParser ap{"", *cidr, "", ""};
  auto vm = ap.VMExternalIP();
  if (!vm.ok()) return base::Errorf("parsing VM external IP: %w", vm.error());
  auto net = netutil::ParseCIDR(*cidr);
  if (!net.ok()) return base::Errorf("parsing tunnelry CIDR: %w", net.error());
  auto addr = network::ParseIPNet(base::Sprintf("%s/%d", netutil::String(*vm), net->prefix));
  if (!addr.ok()) return base::Errorf("parsing eth0 IP: %w", addr.error());
  if (auto err = network::addIP("eth0", *addr, info.mtu)) return base::Errorf("adding IP to eth0: %w", err);
  auto gw = ap.GatewayIP();
  if (!gw.ok()) return base::Errorf("computing the gateway IP: %w", gw.error());
  network::Route toGateway;
  toGateway.ifindex = *idx;
  toGateway.dst = FromV4(*gw);
  toGateway.prefix = 32;
  if (auto err = nl->ReplaceRoute(toGateway)) {
    return base::Errorf("adding route to %s via %s: %w", netutil::String(*gw), "eth0", err);
  }
  network::Route def;
  def.ifindex = *idx;
  def.gateway = FromV4(*gw);
  if (auto err = nl->ReplaceRoute(def)) return base::Errorf("adding default route via gatweay via eth0: %w", err);
  auto host = ap.HostIP();
  if (!host.ok()) return base::Errorf("getting host IP: %w", host.error());
  if (auto err = network::setHostIPRule(FromV4(*host))) return base::Errorf("setting IP rules: %w", err);
  return {};
}

}  // namespace

std::string vsockConnInfo::String() const {
  return base::Sprintf("vsock with mtu = %d and MAC = %02x:%02x:%02x:%02x:%02x:%02x", mtu, mac[0], mac[1], mac[2],
                       mac[3], mac[4], mac[5]);
}

base::Result<vsockConnInfo> vsockHandshake(netconn::Conn& conn) {
  uint8_t buf[258] = {};
  if (auto w = conn.Write(buf, 49); !w.ok()) return w.error();
  if (auto err = ReadFull(conn, buf, 49)) return err;
  std::memset(buf, 0, 41);
  if (auto w = conn.Write(buf, 41); !w.ok()) return w.error();
  if (auto err = ReadFull(conn, buf, 258)) return err;
  if (buf[0] != 1) return base::Errorf("resp[0] = %d", buf[0]);
  vsockConnInfo info;
  info.mtu = static_cast<uint16_t>(buf[1] | buf[2] << 8);
  std::memcpy(info.mac.data(), buf + 5, 6);
  return info;
}

base::Error copyFrames(const base::Context& ctx, water::Interface& dev, std::shared_ptr<netconn::Conn> conn) {
  if (!dev.VnetHeader()) return base::Errorf("%s gives no virtio-net header", dev.Name());
  base::ErrGroup group(ctx);
  const base::Context& g = group.context();
  group.Go([&dev, conn, g]() -> base::Error {
    g.Wait();
    dev.Close().IgnoreError();  // a second close is harmless
    // A write blocked on a full stream returns at a deadline in the past.
    conn->SetWriteDeadline(base::FromUnixNano(1000000000)).IgnoreError();
    conn->Close().IgnoreError();  // the run function closes it again
    return {};
  });
  group.Go([&dev, conn, g] { return tapToHost(g, dev, *conn); });
  group.Go([&dev, conn, g] { return hostToTap(g, dev, *conn); });
  Log().Info("eth0 is up");
  auto err = group.Wait();
  if (base::Is(err, base::ErrEOF)) {
    Log().Info("host closed TAP AF_VSOCK connection");
    return {};
  }
  return err;
}

services::InitResult startTapVsock(const base::Context&, TapVsock t) {
  if (network::LinkIndex("eth0").ok()) {
    Log().Info("platform has a virtio-net eth0, no need for a TAP AF_VSOCK");
    return {};
  }
  auto dev = water::New(water::Config{water::TAP, {"eth0", false, std::nullopt, false, true}});
  if (!dev.ok()) return {nullptr, base::Errorf("opening tap interface: %s", dev.error().Message())};
  std::shared_ptr<water::Interface> device = std::move(*dev);
  return {[t, device](const base::Context& ctx) -> base::Error {
            struct CloseDev {
              water::Interface& d;
              ~CloseDev() { d.Close().IgnoreError(); }
            } closeDev{*device};
            auto c = t.dialUsernet(ctx);
            if (!c.ok()) return base::Errorf("connecting to usernet on the host: %w", c.error());
            std::shared_ptr<netconn::Conn> conn = std::move(*c);
            struct CloseConn {
              netconn::Conn& c;
              ~CloseConn() { c.Close().IgnoreError(); }
            } closeConn{*conn};
            auto info = vsockHandshake(*conn);
            if (!info.ok()) return base::Errorf("handshaking with host: %w", info.error());
            Log().Infof("connected %s", info->String());
            if (auto err = configure(ctx, t, *info)) return err;
            if (t.eth0Ready) t.eth0Ready();
            return copyFrames(ctx, *device, conn);
          },
          {}};
}

}  // namespace norvak::osmason::init::tap
