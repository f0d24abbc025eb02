/*
 * Sends a hand-built UDP datagram with a zero checksum over loopback, once before and once after
 * the program is attached. Two sockets watch it: a raw one shows the checksum field as it arrived,
 * and an ordinary UDP one shows whether the kernel delivered the payload. A second test covers the
 * errors for a refused attachment and an unknown interface.
 */
#include "osmason/pkg/init/udpv6csum/udpv6csum.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/ebpf/kernel_testing.h"

namespace norvak::osmason::init::udpv6csum {
namespace {

namespace pe = platform::ebpf;

struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
};

// The UDP checksum over IPv6's pseudo-header, computed here to check the program's.
uint16_t Checksum(const in6_addr& src, const in6_addr& dst, const std::vector<uint8_t>& udp) {
  std::vector<uint8_t> b;
  b.insert(b.end(), src.s6_addr, src.s6_addr + 16);
  b.insert(b.end(), dst.s6_addr, dst.s6_addr + 16);
  // The pseudo-header carries the length as 32 bits in network order; for the test's datagram it
  // is 8 + 301 = 309.
  uint32_t len = htonl(static_cast<uint32_t>(udp.size()));
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
  b.insert(b.end(), {0, 0, 0, 17});
  b.insert(b.end(), udp.begin(), udp.end());
  // The pseudo-header takes 16 + 16 + 4 + 4 = 40 bytes, and the checksum sits at offset 6 of the
  // UDP header. It counts as zero while the sum is taken.
  b[40 + 6] = b[40 + 7] = 0;
  if (b.size() % 2) b.push_back(0);
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  // In UDP a zero field means "no checksum", so a computed zero is sent as 0xffff.
  return c == 0 ? 0xffff : c;
}

// An IPv6 UDP datagram to ::1 whose checksum is left zero, as the TAP link's offload leaves
// it: the receiving socket gets it only once the program has filled the checksum in.
TEST(UDPv6Checksum, FillsInTheChecksumAtIngress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  pe::testing::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  Socket rx(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof to;
  // Port 0 lets the kernel choose one; getsockname writes it back into "to", where dstPort is read
  // from below.
  ASSERT_EQ(0, ::bind(rx.fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
  ASSERT_EQ(0, ::getsockname(rx.fd, reinterpret_cast<sockaddr*>(&to), &len));
  // 300 ms, kept short because the first received() is expected to run into it. The raw socket
  // gets 10 seconds, since a datagram should reach it both times.
  timeval tv{0, 300000};
  ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Sees each datagram as it arrived, checksum field included.
  Socket seen(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  timeval seenTV{10, 0};
  ::setsockopt(seen.fd, SOL_SOCKET, SO_RCVTIMEO, &seenTV, sizeof seenTV);
  Socket tx(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  // Odd-sized, longer than one of the program's chunks.
  std::string payload(301, 'x');
  // Bytes 6 and 7 are not written below, so the checksum stays at the vector's initial zero.
  std::vector<uint8_t> udp(8 + payload.size());
  uint16_t srcPort = htons(40000), dstPort = to.sin6_port, ulen = htons(static_cast<uint16_t>(udp.size()));
  std::memcpy(&udp[0], &srcPort, 2);
  std::memcpy(&udp[2], &dstPort, 2);
  std::memcpy(&udp[4], &ulen, 2);
  std::memcpy(&udp[8], payload.data(), payload.size());
  auto send = [&] {
    sockaddr_in6 dst = to;
    // On a raw IPv6 socket this field is a protocol number, not a port; the real port is in the
    // datagram's own header.
    dst.sin6_port = 0;
    return ::sendto(tx.fd, udp.data(), udp.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  };
  auto received = [&] {
    char buf[512];
    return ::recv(rx.fd, buf, sizeof buf, 0) == static_cast<ssize_t>(payload.size());
  };
  auto arrivedChecksum = [&]() -> int {
    uint8_t buf[512];
    ssize_t n = ::recv(seen.fd, buf, sizeof buf, 0);
    if (n < 8) return -1;
    // A raw IPv6 socket delivers the datagram without its IPv6 header, so buf starts at the UDP
    // header. The -1 above cannot be mistaken for a checksum.
    return (buf[6] << 8) | buf[7];
  };

  // Each send is matched by one arrivedChecksum(), so that the second call reads the second
  // datagram and not a leftover.
  ASSERT_EQ(static_cast<ssize_t>(udp.size()), send());
  EXPECT_EQ(0, arrivedChecksum());
  EXPECT_FALSE(received()) << "IPv6 drops a UDP datagram without checksum";

  auto kernel = platform::kernel::NewMachine(platform::kernel::RealSyscalls());
  auto err = udpv6csum::Run({nullptr, kernel.get(), "lo", {}});
  // TCX came with Linux 6.6; older kernels refuse its attach type.
  if (err && err.Message().find("invalid argument") != std::string::npos) GTEST_SKIP() << err.Message();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(static_cast<ssize_t>(udp.size()), send());
  EXPECT_EQ(Checksum(in6addr_loopback, in6addr_loopback, udp), arrivedChecksum());
  EXPECT_TRUE(received());
  // The holder is shared by the whole process, so the attachment would otherwise carry over into
  // later tests.
  Detach();
}

TEST(UDPv6Checksum, RefusedOutsideTheVMsNamespaces) {
  auto kernel = platform::kernel::NewLocal(platform::kernel::RealSyscalls());
  auto err = udpv6csum::Run({nullptr, kernel.get(), "lo", {}});
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("failed to attach prog compute_udpv6_csum to TCX ingress"));
  // The lookup comes first in Run, so this case ends before anything is loaded.
  EXPECT_THAT(udpv6csum::Run({nullptr, kernel.get(), "nosuch0", {}}).Message(), ::testing::StartsWith("could not look up interface nosuch0"));
}

}  // namespace
}  // namespace norvak::osmason::init::udpv6csum
