// kindling's port handler in the running product, as corehost's port publishing uses it: on the
// host pipe that corehost forwards to it, a forward opened in the system distribution's network
// namespace carries TCP connections and UDP datagrams to a peer in the engine's namespace, is
// listed, and is withdrawn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/format.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

class ProductPortsTest : public ProductE2ETest {
 protected:
  std::string pipe() { return dir_ + "/pipes/norvakWsl2BootstrapExposePorts"; }

  // A call of the port handler with curl: the body, a line break and the status.
  std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-sS", "--max-time", "30", "-X", method, "-w", "\n%{http_code}", "--unix-socket",
                                     pipe(), "http://localhost" + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    base::Command c("curl", args);
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << method << " " << path << ": " << err.Message();
    return out;
  }

  static std::string netns(pid_t p) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(p) + "/ns/net", ec).string();
  }
  // A process of the VM in the engine's network namespace (init, once kindling has moved it):
  // in the VM's cgroups, in neither the distribution's namespace nor this machine's.
  pid_t engineNamespaceProcess() {
    const std::string distroNs = netns(vm_), hostNs = netns(getpid());
    const std::string cgroup = "/" + fs::path(cgroups_.front()).filename().string();
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      pid_t p = atoi(e.path().filename().c_str());
      if (p <= 0) continue;
      const std::string ns = netns(p);
      if (ns.empty() || ns == distroNs || ns == hostNs) continue;
      if (base::Contains(readFile("/proc/" + std::to_string(p) + "/cgroup"), cgroup)) return p;
    }
    return -1;
  }

  // A program of this machine in the network namespace of p.
  static std::unique_ptr<base::Command> inNamespace(pid_t p, std::vector<std::string> args) {
    args.insert(args.begin(), {"-t", std::to_string(p), "-n", "--"});
    return std::make_unique<base::Command>("nsenter", args);
  }
};

TEST_F(ProductPortsTest, TCPAndUDPForwardsReachTheEnginesNamespaceAndAreWithdrawn) {
  startProduct();
  if (HasFatalFailure()) return;
  pid_t engine = -1;
  ASSERT_TRUE(await([&] { return (engine = engineNamespaceProcess()) > 0; })) << "no process in the engine's namespace";

  // Peers in the engine's namespace, on ports of that namespace alone.
  const int tcpIn = freePort(), udpIn = freePort(), out = freePort();
  ASSERT_GT(tcpIn, 0);
  auto tcpPeer = inNamespace(engine, {"socat", "TCP-LISTEN:" + std::to_string(tcpIn) + ",bind=127.0.0.1,fork,reuseaddr",
                                      "SYSTEM:echo from the engine namespace"});
  auto udpPeer = inNamespace(engine, {"socat", "UDP-RECVFROM:" + std::to_string(udpIn) + ",bind=127.0.0.1,fork",
                                      "SYSTEM:read x; echo got $x"});
  ASSERT_FALSE(tcpPeer->Start());
  ASSERT_FALSE(udpPeer->Start());
  struct StopPeers {
    std::vector<base::Command*> peers;
    ~StopPeers() {
      for (auto* p : peers) {
        ::kill(p->Pid(), SIGKILL);
        p->Wait().IgnoreError();
      }
    }
  } stopPeers{{tcpPeer.get(), udpPeer.get()}};

  auto forward = [](const std::string& proto, int in, int outPort) {
    return base::Sprintf(R"({"proto":"%s","in_ip":"127.0.0.1","in_port":%d,"out_ip":"127.0.0.1","out_port":%d})",
                         proto, in, outPort);
  };
  EXPECT_EQ(call("PUT", "/forwards/expose", forward("tcp", tcpIn, out)), "\n200");
  EXPECT_EQ(call("PUT", "/forwards/expose", forward("udp", udpIn, out)), "\n200");
  // Exposing again is no error.
  EXPECT_EQ(call("PUT", "/forwards/expose", forward("tcp", tcpIn, out)), "\n200");
  const std::string listed = call("GET", "/forwards/list");
  EXPECT_TRUE(base::Contains(listed, base::Sprintf("\"in_port\":%d", tcpIn))) << listed;
  EXPECT_TRUE(base::Contains(listed, base::Sprintf("\"in_port\":%d", udpIn))) << listed;
  EXPECT_TRUE(base::HasSuffix(call("PUT", "/forwards/expose", "{not json"), "\n400"));

  // Clients in the distribution's namespace, where the listeners are.
  std::string got;
  EXPECT_TRUE(await([&] {
    auto c = inNamespace(vm_, {"socat", "-T", "5", "-", "TCP:127.0.0.1:" + std::to_string(out)});
    got = c->Output().first;
    return got == "from the engine namespace\n";
  })) << got;
  EXPECT_TRUE(await([&] {
    auto c = inNamespace(vm_, {"sh", "-c", "echo ping | socat -T 5 - UDP:127.0.0.1:" + std::to_string(out)});
    got = c->Output().first;
    return got == "got ping\n";
  })) << got;

  EXPECT_EQ(call("DELETE", "/forwards/unexpose", forward("tcp", tcpIn, out)), "\n200");
  EXPECT_EQ(call("DELETE", "/forwards/unexpose", forward("tcp", tcpIn, out)), "\n200");
  auto refused = inNamespace(vm_, {"socat", "-T", "5", "-", "TCP:127.0.0.1:" + std::to_string(out)});
  EXPECT_TRUE(refused->Output().second) << "the withdrawn forward still answers";
  EXPECT_FALSE(base::Contains(call("GET", "/forwards/list"), base::Sprintf("\"in_port\":%d", tcpIn)));
  EXPECT_EQ(call("DELETE", "/forwards/unexpose", forward("udp", udpIn, out)), "\n200");
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
