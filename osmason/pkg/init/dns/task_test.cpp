/*
 * Runs the DNS task end to end in a network namespace of its own: an internal gRPC answerer
 * listens on a Unix socket, the services namespace is brought up, startDNS binds inside it, and
 * dig asks over UDP and then TCP. The services namespace has to be up before startDNS can bind
 * there. Without root the test is skipped.
 */
#include "osmason/pkg/init/dns/task.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "base/task.h"
#include "common/pkg/grpcdns/grpcdns.h"
#include "common/pkg/netutil/address.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::dns {
namespace {

constexpr const char* kCIDR = "192.168.65.0/24";

// Returns a listening descriptor, or -1 on failure. The path must fit into sun_path, 108 bytes on
// Linux with its NUL, or it is cut short.
int ListenUnixSocket(const std::string& path) {
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) {
    ::close(l);
    return -1;
  }
  return l;
}

// The task as init runs it, in a private network: the services namespace and its
// addresses, the server bound inside it, dig asking the services address from outside.
TEST(Task, AnswersOnTheServicesAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  platform::testing::TempDir dir;
  network::ServicesNamespace ns;
  ns.netnsDir = dir.Join("netns");
  ns.ipv6Supported = false;
  ns.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string(kCIDR)); };

  grpcdns::Server internal(grpcdns::InternalAnswerer([] { return grpcdns::Settings{"", kCIDR}; }), "internal");
  const std::string hostServices = dir.Join("host-services");
  std::filesystem::create_directories(hostServices);
  // Only the internal upstream gets a listener, since the test asks for nothing but an internal
  // name.
  int internal_fd = ListenUnixSocket(hostServices + "/dns.internal.grpc.sock");
  ASSERT_GE(internal_fd, 0);
  base::TaskGroup group;
  group.Go("internal", [&](const base::Context& ctx) { internal.ServeFd(ctx, internal_fd).IgnoreError(); });

  // unshare moves only the calling thread, so this runs as a task and the test's main thread keeps
  // its network. A failed ASSERT in here just leaves the lambda, and the cleanup after the join
  // still happens.
  base::Task t("private network", [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    auto nsInit = network::startServicesNamespace(base::Context::Background(), ns);
    ASSERT_FALSE(nsInit.err) << nsInit.err.Message();
    ASSERT_FALSE(nsInit.run(base::Context::Background()));
    auto init = startDNS(base::Context::Background(), ns, hostServices);
    ASSERT_FALSE(init.err) << init.err.Message();
    // Bound in the services namespace: this one's port 53 is still free.
    auto again = listenDNS(ns);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Message().starts_with("listening on TCP :53 in services namespace: "))
        << again.error().Message();

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Starts out as an error, so the last check passes only if run really returned success.
    base::Error run_err = base::Error::New("running");
    base::Task run("dns", [&, ctx = ctx] { run_err = init.run(ctx); });
    netutil::AddressParser plan{"", kCIDR, "", ""};
    for (std::string transport : {"+notcp", "+tcp"}) {
      // A single try, so that a retry cannot cover up a query left unanswered.
      base::Command dig("dig", {"@192.168.65.7", "+time=10", "+tries=1", transport, "HOST.NORVAK.INTERNAL", "A"});
      auto [out, err] = dig.Output();
      EXPECT_FALSE(err) << err.Message();
      EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << transport << ":\n" << out;
      EXPECT_NE(out.find(netutil::String(*plan.HostIP())), std::string::npos) << transport << ":\n" << out;
    }
    // With no front the task waits on its context, so the join would hang without this.
    cancel();
    run.Join();
    EXPECT_FALSE(run_err) << run_err.Message();
  });
  t.Join();
  group.Stop();
  ::close(internal_fd);
  ::umount2(ns.Path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace norvak::osmason::init::dns
