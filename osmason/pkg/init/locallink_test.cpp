// The local VM's link, made in a network namespace of a child of its own: eth0 carries the
// VM's address and the host's name is pinned in the hosts file.
#include "osmason/pkg/init/locallink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvak::osmason::init {
namespace {

namespace fs = std::filesystem;

bool HasAddress(const char* iface, const char* ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || std::string(iface) != a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
    found |= std::string(buf) == ip;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(LocalLink, Eth0CarriesTheVMAddressAndTheHostHasAName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::path hosts = fs::temp_directory_path() / ("locallink-hosts-" + std::to_string(::getpid()));
  std::ofstream(hosts) << "127.0.0.1 localhost";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(10);
    if (StartLocalLink("192.168.65.0/24", hosts.string())) ::_exit(11);
    if (!HasAddress("eth0", "192.168.65.3")) ::_exit(12);
    // A second start finds the link there: an error, not a second link.
    if (!StartLocalLink("192.168.65.0/24", hosts.string())) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10 unshare, 11 start, 12 address, 13 second start";
  std::ifstream in(hosts);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ("127.0.0.1 localhost\n192.168.65.254 host.norvak.internal\n", s.str());
  fs::remove(hosts);
}

}  // namespace
}  // namespace norvak::osmason::init
