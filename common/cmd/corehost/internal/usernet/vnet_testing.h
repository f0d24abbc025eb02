// A lab of network namespaces for tests and benchmarks: "vm", whose kernel plays the VM behind a
// tap device joined to a link of the Network under test, and "inet", a namespace behind a veth pair
// that stands for the outside world. Every name is unique to the lab and removed when it ends.
#pragma once

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/usernet/framing.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::usernet::testing {

// Two multiplexers over a socket pair, as the socket forwarder links the VM and the host: the
// VM opens a channel to a name, and the host hands it to the in-process listener of that name,
// as the forwarder's session does.
struct ForwarderLink {
  std::shared_ptr<::norvak::socketforward::libproxy::Multiplexer> host, vm;
  base::TaskGroup loops;
  std::shared_ptr<::norvak::socketforward::VirtualListeners> vl;

  explicit ForwarderLink(std::shared_ptr<::norvak::socketforward::VirtualListeners> listeners) : vl(std::move(listeners)) {
    namespace lp = ::norvak::socketforward::libproxy;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto end = [](int fd) {
      return lp::NewConnTransport(
          std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", "link"}, netconn::Addr{"unix", "link"}));
    };
    base::Result<std::shared_ptr<lp::Multiplexer>> v = base::Errorf("not made");
    base::Task made("vm end", [&] { v = lp::NewMultiplexer("vm", end(fds[1]), lp::PeerType::Engine); });
    auto h = lp::NewMultiplexer("host", end(fds[0]), lp::PeerType::Host);
    made.Join();
    if (!h.ok() || !v.ok()) return;
    host = *h;
    vm = *v;
    loops.Go("vm mux", [m = vm](const base::Context& ctx) { m->Run(ctx); });
    loops.Go("host mux", [m = host](const base::Context& ctx) { m->Run(ctx); });
  }
  ~ForwarderLink() {
    loops.Stop();
    if (host) host->Close().IgnoreError();
    if (vm) vm->Close().IgnoreError();
  }

  // The VM's end of a new link, once the listener has taken the host's.
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const std::string& name) {
    namespace lp = ::norvak::socketforward::libproxy;
    if (!host) return base::Errorf("no multiplexers");
    lp::Destination d;
    d.Proto = lp::ProtoUnix;
    d.Path = name;
    auto ch = vm->Dial(d);
    if (!ch.ok()) return ch.error();
    auto accepted = host->Accept(base::Context::Background());
    if (!accepted.ok()) return accepted.error();
    std::shared_ptr<netconn::Conn> c(std::move(accepted->conn));
    auto handed = vl->HandOver(name, c);
    if (!handed) return base::Errorf("the listener took no channel");
    if (*handed) {
      c->Close().IgnoreError();
      return *handed;
    }
    return std::unique_ptr<netconn::Conn>(std::move(*ch));
  }
};

// Runs a command and returns its combined output; `ok` tells whether it exited with 0.
inline std::string Run(std::vector<std::string> argv, bool* ok = nullptr) {
  std::string name = argv.front();
  argv.erase(argv.begin());
  base::Command cmd(name, argv);
  auto [out, err] = cmd.CombinedOutput();
  if (ok) *ok = !err;
  return out;
}

// The same inside a namespace.
inline std::string RunIn(const std::string& ns, std::vector<std::string> argv, bool* ok = nullptr) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return Run(std::move(argv), ok);
}

inline bool LabAvailable() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

// Opens a tap device named `dev` inside namespace `ns` and returns its descriptor.
inline int OpenTapIn(const std::string& ns, const std::string& dev) {
  int fd = -1;
  std::thread t([&] {
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || target < 0 || unshare(CLONE_FS) != 0 || setns(target, CLONE_NEWNET) != 0) return;
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      fd = -1;
    }
    setns(self, CLONE_NEWNET);
    close(self);
    close(target);
  });
  t.join();
  return fd;
}

// A socket opened inside namespace `ns` (empty: this one), bound to `ip`:0.
inline int SocketIn(const std::string& ns, int type, const std::string& ip, uint16_t* port) {
  int fd = -1;
  std::thread t([&] {
    if (!ns.empty()) {
      int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (target < 0 || unshare(CLONE_FS) != 0 || setns(target, CLONE_NEWNET) != 0) return;
      close(target);
    }
    sockaddr_storage ss{};
    socklen_t len;
    bool v6 = ip.find(':') != std::string::npos;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (type == SOCK_STREAM) listen(fd, 64);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  });
  t.join();
  return fd;
}

// A socket served by a task until the socket is shut down.
class Served {
 public:
  ~Served() {
    shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(fd_);
  }
  uint16_t port = 0;

 protected:
  int fd_ = -1;
  std::thread t_;
};

// Answers every connection with a fixed HTTP response naming `who`.
class WebServer : public Served {
 public:
  WebServer(const std::string& ns, const std::string& ip, std::string who) {
    fd_ = SocketIn(ns, SOCK_STREAM, ip, &port);
    t_ = std::thread([this, who] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n = read(c, buf, sizeof buf);
        (void)n;
        std::string body = "hello from " + who + "\n";
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ssize_t w = write(c, resp.data(), resp.size());
        (void)w;
        close(c);
      }
    });
  }
};

// Echoes datagrams back to their sender.
class UDPEcho : public Served {
 public:
  UDPEcho(const std::string& ns, const std::string& ip) {
    fd_ = SocketIn(ns, SOCK_DGRAM, ip, &port);
    t_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
};

class Lab {
 public:
  // The VM linked straight to a link of `network`.
  explicit Lab(Network& network, std::string protocol = "quarlen",
               std::shared_ptr<::norvak::socketforward::VirtualListeners> vl = nullptr)
      : network_(&network) {
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp);
    auto host = std::make_shared<netconn::FdConn>(sp[0], netconn::Addr{"unix", "host"}, netconn::Addr{"unix", "vm"});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    link_ = std::thread([this, host, protocol, vl] { linkErr = network_->HandleLink(ctx_, host, protocol, vl); });
    Start(std::make_shared<netconn::FdConn>(sp[1], netconn::Addr{"unix", "vm"}, netconn::Addr{"unix", "host"}),
          protocol);
  }
  // The VM on a connection that some server of the network accepts (a pipe of corehost's, a
  // channel of the socket forwarder's link).
  Lab(std::shared_ptr<netconn::Conn> vmConn, const std::string& protocol) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    Start(std::move(vmConn), protocol);
  }

  // True once the host ended the VM's connection.
  bool LinkEnded() const { return linkEnded_.load(); }

 private:
  void Start(std::shared_ptr<netconn::Conn> vmConn, const std::string& protocol) {
    static std::atomic<int> seq{0};
    int n = seq++;
    id_ = base::Sprintf("%d%d", getpid() % 100000, n);
    vm = "nvm" + id_;
    inet = "nin" + id_;
    hostVeth = "nvh" + id_;
    inetVeth = "nvi" + id_;
    const int sub = ClaimSubnet((getpid() * 7 + n * 13) % 250);
    hostAddr = base::Sprintf("10.231.%d.1", sub);
    inetAddr = base::Sprintf("10.231.%d.2", sub);
    Run({"ip", "netns", "add", vm});
    Run({"ip", "netns", "add", inet});
    Run({"ip", "-n", vm, "link", "set", "lo", "up"});
    Run({"ip", "-n", inet, "link", "set", "lo", "up"});
    Run({"ip", "link", "add", hostVeth, "type", "veth", "peer", "name", inetVeth, "netns", inet});
    Run({"ip", "addr", "add", hostAddr + "/30", "dev", hostVeth});
    Run({"ip", "link", "set", hostVeth, "up"});
    Run({"ip", "-n", inet, "addr", "add", inetAddr + "/30", "dev", inetVeth});
    Run({"ip", "-n", inet, "link", "set", inetVeth, "up"});
    tap_ = OpenTapIn(vm, "eth0");
    vmConn_ = std::move(vmConn);
    proto_ = ProtocolFromName(protocol);
    if (proto_ == Protocol::Quarlen) {
      auto hs = ClientHandshake(*vmConn_);
      if (hs.ok()) {
        mac = MACString(hs->mac);
        Run({"ip", "-n", vm, "link", "set", "eth0", "address", mac});
      }
    }
    // No duplicate address detection: the VM's addresses are usable as soon as the link is up.
    RunIn(vm, {"sysctl", "-qw", "net.ipv6.conf.eth0.accept_dad=0"});
    Run({"ip", "-n", vm, "link", "set", "eth0", "mtu", "1500", "up"});
    // The VM's IPv6 address is fixed by the address plan, not leased.
    Run({"ip", "-n", vm, "-6", "addr", "add", std::string(netutil::IPv6VM) + "/64", "dev", "eth0"});
    toHost_ = std::thread([this] { TapToHost(); });
    toTap_ = std::thread([this] { HostToTap(); });
  }

 public:
  ~Lab() {
    cancel_();
    vmConn_->Close().IgnoreError();
    if (tap_ >= 0) {
      Run({"ip", "netns", "del", vm});  // removes the tap device and wakes its reader
    }
    if (link_.joinable()) link_.join();
    if (toHost_.joinable()) toHost_.join();
    if (toTap_.joinable()) toTap_.join();
    {
      std::lock_guard g(delayMu_);
      delayStop_ = true;
    }
    delayCv_.notify_all();
    if (delayer_.joinable()) delayer_.join();
    if (tap_ >= 0) close(tap_);
    Run({"ip", "link", "del", hostVeth});
    Run({"ip", "netns", "del", inet});
    if (subnetClaim_ >= 0) close(subnetClaim_);
  }

  bool ok() const { return tap_ >= 0; }

 private:
  // Test processes run side by side, each with labs of its own, and all of their host ends
  // live in this namespace: two labs on one subnet route each other's packets. A lab holds
  // its subnet by an abstract socket's name, which the kernel frees when the lab closes it or
  // its process dies. A process killed before its lab ended (a test's time limit, kill -9)
  // leaves its veth pair and namespaces behind, though, still holding the subnet's address:
  // the host's route to "inet" then leads to the dead lab's namespace, where nothing listens.
  // A subnet whose name is free but whose address some interface here still has is skipped.
  static bool SubnetInUse(int sub) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const uint32_t net = (10u << 24) | (231u << 16) | (uint32_t(sub) << 8);
    bool used = false;
    for (ifaddrs* a = list; a && !used; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      used = (ip & ~3u) == net;
    }
    freeifaddrs(list);
    return used;
  }
  int ClaimSubnet(int first) {
    for (int i = 0; i < 250; ++i) {
      const int sub = (first + i) % 250 + 1;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return sub;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string name = base::Sprintf("norvak-vnetlab-10.231.%d", sub);
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && !SubnetInUse(sub)) {
        subnetClaim_ = fd;
        return sub;
      }
      close(fd);
    }
    return first + 1;  // every subnet taken: share one, as before
  }
  int subnetClaim_ = -1;

 public:

  // Leases an address with the VM's real DHCP client. Its script sets the address, the default
  // route and the MTU and prints the lease; it leaves the machine's resolver file alone.
  std::string DHCP(bool* ok) {
    std::string script = "/tmp/" + vm + ".udhcpc.sh";
    {
      FILE* f = std::fopen(script.c_str(), "w");
      std::fputs("#!/bin/sh\n"
                 "case \"$1\" in bound|renew)\n"
                 "  ip -4 addr flush dev \"$interface\"\n"
                 "  ip addr add \"$ip/$mask\" dev \"$interface\"\n"
                 "  [ -n \"$router\" ] && ip route replace default via \"$router\" dev \"$interface\"\n"
                 "  [ -n \"$mtu\" ] && ip link set \"$interface\" mtu \"$mtu\"\n"
                 "  echo \"lease $ip/$mask router $router dns $dns mtu $mtu lease $lease\"\n"
                 ";; esac\n",
                 f);
      std::fclose(f);
      chmod(script.c_str(), 0700);
    }
    auto out = RunIn(vm, {"udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "5", "-T", "1", "-s", script}, ok);
    unlink(script.c_str());
    return out;
  }

  std::string vm, inet, hostVeth, inetVeth, hostAddr, inetAddr, mac;
  base::Error linkErr;
  // Frames from the VM reach the host this much later, in order, as over a link with a long
  // round trip (the VM's acknowledgements come late). Set before the traffic it should slow.
  std::atomic<int> fromVMDelayMs{0};
  // Frames the stack sent to the VM: how finely it cut what it carried.
  std::atomic<uint64_t> framesToVM{0};
  // One TCP stream into the VM, watched by the VM's port before it starts: shortWhileBehind
  // counts its data segments shorter than a full one that reached the VM while at least
  // lagSegments of its earlier segments had no acknowledgement yet that reached the stack. A
  // segment counts as acknowledged once the VM's acknowledgement leaves for the stack, so the
  // lab never thinks the stack further behind than it was when it sent the segment.
  void Watch(uint16_t port, size_t lagSegments) {
    std::lock_guard g(watchMu_);
    unacked_.clear();
    lagSegments_ = lagSegments;
    shortWhileBehind = 0;
    watchPort = port;
  }
  std::atomic<uint64_t> shortWhileBehind{0};

 private:
  void TapToHost() {
    std::vector<uint8_t> buf(65536 + 4);
    size_t hs = HeaderSize(proto_);
    for (;;) {
      // The end of the lab, not only the tap's removal, ends the reader: a connection of the
      // VM still closing keeps its namespace, and so the tap, alive for a while.
      pollfd p[2] = {{tap_, POLLIN, 0}, {ctx_.DoneFd(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      ssize_t n = read(tap_, buf.data() + hs, 65536);
      if (n <= 0) return;
      PutLength(proto_, buf.data(), size_t(n));
      if (int d = fromVMDelayMs.load(); d > 0) {
        Delay(std::chrono::milliseconds(d), std::string(reinterpret_cast<char*>(buf.data()), size_t(n) + hs));
        continue;
      }
      Acknowledged(buf.data() + hs, size_t(n));
      if (!vmConn_->Write(buf.data(), size_t(n) + hs).ok()) return;
    }
  }
  // The TCP header of an IPv4 Ethernet frame.
  struct Tcp {
    uint16_t src, dst;
    uint32_t seq, ack;
    uint8_t flags;
    size_t payload;
  };
  static bool ParseTcp(const uint8_t* f, size_t n, Tcp* t) {
    if (n < 14 + 40 || f[12] != 0x08 || f[13] != 0x00) return false;
    const uint8_t* ip = f + 14;
    const size_t ihl = size_t(ip[0] & 0xf) * 4, total = size_t(ip[2]) << 8 | ip[3];
    if ((ip[0] >> 4) != 4 || ip[9] != 6 || ihl < 20 || total > n - 14 || total < ihl + 20) return false;
    const uint8_t* tcp = ip + ihl;
    const size_t doff = size_t(tcp[12] >> 4) * 4;
    if (doff < 20 || ihl + doff > total) return false;
    auto be32 = [](const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; };
    *t = {uint16_t(tcp[0] << 8 | tcp[1]), uint16_t(tcp[2] << 8 | tcp[3]), be32(tcp + 4), be32(tcp + 8), tcp[13], total - ihl - doff};
    return true;
  }
  // A frame of the VM on its way to the stack: its acknowledgement of the watched stream.
  void Acknowledged(const uint8_t* f, size_t n) {
    Tcp t;
    const uint16_t port = watchPort.load();
    if (!port || !ParseTcp(f, n, &t) || t.src != port || !(t.flags & 0x10)) return;
    std::lock_guard g(watchMu_);
    while (!unacked_.empty() && int32_t(t.ack - unacked_.front()) >= 0) unacked_.pop_front();
  }
  // A frame of the stack on its way to the VM: a segment of the watched stream.
  void Sent(const uint8_t* f, size_t n) {
    Tcp t;
    const uint16_t port = watchPort.load();
    if (!port || !ParseTcp(f, n, &t) || t.dst != port || t.payload == 0) return;
    const uint32_t end = t.seq + uint32_t(t.payload);
    std::lock_guard g(watchMu_);
    if (!unacked_.empty() && int32_t(end - unacked_.back()) <= 0) return;  // sent again
    // The stream's last bytes go with its FIN, full or not.
    if (t.payload < 1460 && !(t.flags & 0x01) && unacked_.size() >= lagSegments_) shortWhileBehind++;
    unacked_.push_back(end);
  }
  void Delay(std::chrono::milliseconds d, std::string frame) {
    std::lock_guard g(delayMu_);
    delayed_.emplace_back(std::chrono::steady_clock::now() + d, std::move(frame));
    delayCv_.notify_all();
    if (delayer_.joinable()) return;
    delayer_ = std::thread([this] {
      std::unique_lock g(delayMu_);
      while (!delayStop_) {
        if (delayed_.empty()) {
          delayCv_.wait(g);
          continue;
        }
        auto due = delayed_.front().first;
        if (std::chrono::steady_clock::now() < due) {
          delayCv_.wait_until(g, due);
          continue;
        }
        std::string frame = std::move(delayed_.front().second);
        delayed_.pop_front();
        g.unlock();
        Acknowledged(reinterpret_cast<const uint8_t*>(frame.data()) + HeaderSize(proto_), frame.size() - HeaderSize(proto_));
        bool sent = vmConn_->Write(frame.data(), frame.size()).ok();
        g.lock();
        if (!sent) return;
      }
    });
  }
  void HostToTap() {
    FrameReader r(proto_, 65536, [this](void* b, size_t n) { return vmConn_->Read(b, n); });
    std::vector<uint8_t> frame;
    while (!r.Next(frame)) {
      framesToVM++;
      Sent(frame.data(), frame.size());
      if (write(tap_, frame.data(), frame.size()) < 0 && errno != EIO && errno != ENOBUFS) return;
    }
    linkEnded_ = true;
  }

  Network* network_ = nullptr;
  std::string id_;
  int tap_ = -1;
  Protocol proto_;
  std::shared_ptr<netconn::Conn> vmConn_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread link_, toHost_, toTap_;
  std::atomic<bool> linkEnded_{false};
  std::mutex delayMu_;
  std::condition_variable delayCv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> delayed_;
  bool delayStop_ = false;
  std::thread delayer_;
  std::mutex watchMu_;
  std::atomic<uint16_t> watchPort{0};
  size_t lagSegments_ = 0;
  std::deque<uint32_t> unacked_;  // where each unacknowledged segment of the watched stream ends
};

}  // namespace norvak::corehost::usernet::testing
