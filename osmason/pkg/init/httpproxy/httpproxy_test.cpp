/*
 * Drives the proxy with real sockets in a private network: plain TCP clients on one side, unix
 * sockets playing the host services on the other. One test follows a proxy from its start, with no
 * service there, through relaying and idling to its stop; the other checks that a busy port fails
 * the opening and leaves nothing held. Both run their body through InNetwork, which must set up
 * the services namespace first, and both are skipped without root.
 */
#include "osmason/pkg/init/httpproxy/httpproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/common/socket/socket.h"
#include "platform/env_testing.h"

namespace norvak::osmason::init::httpproxy {
namespace {

// The services namespace, made inside a fresh network of the calling thread.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    ns_.netnsDir = dir_.Join("netns");
    ns_.ipv6Supported = false;
    ns_.tunnelryCIDR = [](const base::Context&) { return base::Result<std::string>(std::string("192.168.65.0/24")); };
  }
  // Runs before dir_ is destroyed, so the mount is gone by the time the directory is removed.
  // MNT_DETACH detaches it even while it is in use.
  void TearDown() override { ::umount2(ns_.Path().c_str(), MNT_DETACH); }
  // Runs fn in a private network holding the services namespace.
  void InNetwork(const std::function<void()>& fn) {
    // unshare moves only the calling thread, so the work is done in a task and the test runner
    // keeps its own network. A failed ASSERT leaves just this lambda: fn is then not run, and the
    // test is marked as failed.
    base::Task t("private network", [&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
      auto init = network::startServicesNamespace(base::Context::Background(), ns_);
      ASSERT_FALSE(init.err) << init.err.Message();
      ASSERT_FALSE(init.run(base::Context::Background()));
      fn();
    });
  }
  platform::testing::TempDir dir_;
  network::ServicesNamespace ns_;
};

// Connects to the services address, sends `msg`, half-closes and reads to the end.
std::string Ask(int port, const std::string& msg) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "192.168.65.7", &a.sin_addr);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    // Returned as text instead of failing here, because a refused connection is what the test
    // expects once the proxy has stopped.
    return "connect failed";
  }
  (void)!::write(c, msg.data(), msg.size());
  ::shutdown(c, SHUT_WR);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(c, buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(c);
  return out;
}

TEST_F(Proxy, RelaysToTheHostServiceOrAnswers500) {
  InNetwork([&] {
    const std::string services = dir_.Join("host-services");
    std::filesystem::create_directories(services);
    // The directory is still empty. The dialer looks for the socket at each connection, so the
    // services added further down are found without a restart.
    auto init = startHTTPProxy(base::Context::Background(), ns_, GuestSocketDialer(services));
    ASSERT_FALSE(init.err) << init.err.Message();
    ASSERT_TRUE(init.start);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A promise can be set only once, so a second call of finish would throw.
    std::promise<base::Error> finished;
    init.start(ctx, [&](base::Error err) { finished.set_value(err); });

    // No service yet: the fixed answer, then the end of the connection.
    EXPECT_EQ(Ask(kHubProxyPort, "GET / HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 500 Unable to connect to HTTP proxy inside Norvak Desktop\r\nConnection: close\r\n\r\n");

    // The host service answers with its name and what it read.
    std::vector<std::unique_ptr<netconn::Listener>> hosts;
    // Declared after hosts and so destroyed before it, since its tasks hold raw pointers to those
    // listeners.
    base::TaskGroup serving;
    for (std::string name : {"hubproxy", "http-proxy-restricted"}) {
      auto l = common::socket::listenAFUnix(services + "/" + name + ".sock");
      ASSERT_TRUE(l.ok());
      // Moving the unique_ptr into hosts does not move the listener itself, so this pointer stays
      // valid.
      netconn::Listener* lp = l->get();
      hosts.push_back(std::move(*l));
      serving.Go(name, [lp, name](const base::Context& c) {
        while (true) {
          auto conn = lp->Accept(c);
          if (!conn.ok()) return;
          std::string got;
          char buf[256];
          while (true) {
            auto n = (*conn)->Read(buf, sizeof buf);
            // The client's half-close has to come through the proxy to end this loop. The reply is
            // sent only afterwards, so without it the client and the service would wait for each
            // other.
            if (!n.ok()) break;
            got.append(buf, *n);
          }
          std::string reply = name + ":" + got;
          (*conn)->Write(reply.data(), reply.size()).IgnoreError();
          (*conn)->Close().IgnoreError();
        }
      });
    }
    // The name in the reply shows which service the port led to, and the rest that the bytes
    // arrived unchanged.
    EXPECT_EQ(Ask(kHubProxyPort, "pull"), "hubproxy:pull");
    EXPECT_EQ(Ask(kHTTPProxyPort, "CONNECT"), "http-proxy-restricted:CONNECT");

    // Served from the event loop: once its clients are gone, the proxy holds no thread.
    auto serving_threads = [] { return testmain::ThreadsNamed({"http proxy", "hub proxy", "proxy client"}); };
    // Polled, because a client can see the end of its connection a little before the task that
    // served it has ended.
    EXPECT_TRUE(testmain::WaitUntil([&] { return serving_threads().empty(); }, std::chrono::seconds(10)))
        << base::Join(testmain::ThreadsNamed({""}), ", ");
    EXPECT_EQ(Ask(kHTTPProxyPort, "again"), "http-proxy-restricted:again");

    // Another SO_REUSEPORT socket shares the port in the namespace.
    auto exit = network::enterServicesNamespace(ns_);
    ASSERT_TRUE(exit.ok());
    auto shared = ListenTCPReusePort(kHTTPProxyPort);
    (*exit)();
    EXPECT_TRUE(shared.ok()) << shared.error().Message();

    cancel();
    auto done = finished.get_future();
    // The wait is bounded, so a proxy that does not end fails the test here instead of blocking in
    // get.
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(done.get());
    // Asked on the hub port because shared, still open in this scope, keeps listening on the other
    // one.
    EXPECT_EQ(Ask(kHubProxyPort, "late"), "connect failed");
    for (auto& h : hosts) h->Close().IgnoreError();
    serving.Stop();
  });
}

TEST_F(Proxy, BusyPortFailsTheStartAndFreesTheOther) {
  InNetwork([&] {
    // Entered only to place the busy socket; getHTTPProxyListeners enters the namespace by itself.
    auto exit = network::enterServicesNamespace(ns_);
    ASSERT_TRUE(exit.ok());
    // Port 3128 held by a socket that does not share it.
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kHTTPProxyPort);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    (*exit)();

    auto ls = getHTTPProxyListeners(ns_);
    ASSERT_FALSE(ls.ok());
    // The first prefix comes from getHTTPProxyListeners, the second from ListenTCPReusePort.
    EXPECT_TRUE(ls.error().Message().starts_with("listening on :3128: listening on port 3128: "))
        << ls.error().Message();
    // 5555 was given back: a socket that does not share can have it.
    exit = network::enterServicesNamespace(ns_);
    ASSERT_TRUE(exit.ok());
    int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is reused with only the port changed.
    a.sin_port = htons(kHubProxyPort);
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    (*exit)();
    ::close(again);
    ::close(busy);
  });
}

}  // namespace
}  // namespace norvak::osmason::init::httpproxy
