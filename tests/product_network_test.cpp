// The product's virtual network as a container uses it: the host's name through the VM's DNS
// server, and servers on the host's loopback over TCP and UDP, and the frames of it that the
// backend's debug routes capture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/usernet/vnet_testing.h"
#include "tests/container_run.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

namespace lab = corehost::usernet::testing;

// Answers every read request on the host's loopback with one data block holding `text`, which
// ends the transfer, and takes the client's acknowledgement.
class TFTPServer : public lab::Served {
 public:
  explicit TFTPServer(std::string text) {
    fd_ = lab::SocketIn("", SOCK_DGRAM, "127.0.0.1", &port);
    t_ = std::thread([this, text] {
      char buf[600];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        if (n < 2 || buf[0] != 0 || buf[1] != 1) continue;  // only read requests start a transfer
        std::string data = std::string("\0\3\0\1", 4) + text;
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
};

// The container is on the engine's default network: its names go to the VM's DNS server, and its
// packets to the host leave the VM through eth0, the VM's link to corehost's virtual network. A
// capture started through the backend API holds the DNS query the container sent across that
// link, as tcpdump reads the capture file.
TEST_F(ProductE2ETest, AContainerReachesTheHostsLoopbackByTheHostsName) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  EXPECT_EQ(backend("/network/capture"), "{\"message\":\"capturing is not enabled\"}\n\n500");
  EXPECT_EQ(postBackend("/network/capture/start").first, "\n200");
  lab::WebServer web("", "127.0.0.1", "the host");
  TFTPServer tftp("hello over udp\n");
  e2e::ContainerRun run;
  e2e::RunContainer(host_, kImage, "to-the-host",
                    // The image's static C library has no resolver modules, and its wget crashes
                    // in so bare a root: nc and tftp take the address the VM's DNS server answered.
                    // The first query goes to the host's side of the link, whatever answers it.
                    base::Sprintf("timeout 3 nslookup capture-probe.norvak.test 192.168.65.254 >/dev/null 2>&1; "
                                  "answer=$(nslookup host.norvak.internal) && echo \"$answer\" && "
                                  "host=$(echo \"$answer\" | awk '/^Address: [0-9.]+$/ {print $2; exit}') && "
                                  "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -w 20 $host %d && "
                                  "tftp -g -r hello -l - $host %d",
                                  web.port, tftp.port),
                    &run, "bridge");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(base::Contains(run.out, "Address: 192.168.65.254")) << run.out << run.err;
  EXPECT_TRUE(base::Contains(run.out, "hello from the host\n")) << run.out;
  EXPECT_TRUE(base::Contains(run.out, "hello over udp\n")) << run.out;
  EXPECT_EQ(postBackend("/network/capture/stop").first, "\n200");
  // Reading after the stop still gives the frames held.
  const std::string pcap = dir_ + "/capture.pcap";
  auto [code, err] = base::Command("curl", {"-sS", "-m", "120", "-o", pcap, "-w", "%{http_code} %{content_type}", "--unix-socket",
                                            dir_ + "/pipes/norvakBackendApiServer", "http://ipc/network/capture"})
                         .Output();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(code, "200 application/octet-stream");
  auto [dump, dumpErr] = base::Command("tcpdump", {"-n", "-r", pcap}).Output();
  ASSERT_FALSE(dumpErr) << dumpErr.Message() << dump;
  EXPECT_TRUE(base::Contains(dump, "A? capture-probe.norvak.test.")) << dump;
  // make run's start shows the install screen's WSL update check, which the WSL command answers.
  EXPECT_TRUE(base::Contains(output(), "Checking if a WSL update is required")) << output();
  EXPECT_FALSE(base::Contains(output(), "checking if a WSL update is required:")) << output();
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
