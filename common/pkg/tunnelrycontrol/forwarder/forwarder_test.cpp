#include "common/pkg/tunnelrycontrol/forwarder/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::tunnelrycontrol::forwarder {
namespace {

using socketforward::libproxy::Multiplexer;
using socketforward::libproxy::PeerType;

// A loopback UDP socket; `bound` binds it to a free port.
struct UDP {
  UDP() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval tv{.tv_sec = 0, .tv_usec = 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UDP() { ::close(fd); }
  sockaddr_in addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  void sendTo(const UDP& to, std::string_view d) const {
    auto a = to.addr();
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int fd;
};

// What the engine end does with the first channel the port opens; later ones echo.
enum class First { StopsReading, ClosesAfterOne };

// The host end of the data connection dials channels for the port's clients; the engine end
// serves them in-process.
class UDPPort : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto side = [](int fd, PeerType role) {
      auto conn = std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", ""}, netconn::Addr{"unix", ""});
      return socketforward::libproxy::NewMultiplexer("local", socketforward::libproxy::NewConnTransport(conn), role);
    };
    auto engine = std::async(std::launch::async, side, sv[1], PeerType::Engine);
    auto host = side(sv[0], PeerType::Host);
    auto eng = engine.get();
    ASSERT_TRUE(host.ok() && eng.ok());
    host_ = *host;
    engine_ = *eng;
    tasks_.Go("host mux", [m = host_](const base::Context& ctx) { m->Run(ctx); });
    tasks_.Go("engine mux", [m = engine_](const base::Context& ctx) { m->Run(ctx); });
    tasks_.Go("engine", [this](const base::Context& ctx) { serve(ctx); });
    forward_.dialer = [m = host_](const base::Context& ctx, const Destination& d) -> base::Result<Channel> {
      auto c = m->DialContext(ctx, d);
      if (!c.ok()) return c.error();
      return Channel(std::move(*c));
    };
    forward_.destination = {.Proto = socketforward::libproxy::ProtoUDP, .IP = {127, 0, 0, 1}, .Port = 9};
    // Idle flows would be closed only after an hour: nothing here may wait for that.
    tasks_.Go("port", [this](const base::Context& ctx) {
      RunUDP(ctx, forward_, port_.fd, std::chrono::hours(1)).IgnoreError();  // ends with the test
    });
  }
  void TearDown() override {
    tasks_.Stop();
    host_->Close().IgnoreError();    // the test is over
    engine_->Close().IgnoreError();  // the test is over
  }

  void serve(const base::Context& ctx) {
    base::TaskGroup channels(ctx);
    for (int i = 0;; ++i) {
      auto a = engine_->Accept(ctx);
      if (!a.ok()) return;
      channels.Go("channel", [this, ch = Channel(std::move(a->conn)), i](const base::Context&) {
        std::vector<char> buf(kUDPBufferSize);
        for (bool firstRead = true;; firstRead = false) {
          auto r = ch->Read(buf.data(), buf.size());
          if (!r.ok()) break;
          // The channels are accepted in the order their dials finish, not in the order the
          // clients sent: the flooder's channel is the one whose datagrams are big.
          if (firstRead && first == First::StopsReading && *r > 4) {
            held_ = ch;  // read never again
            return;
          }
          if (i == 0 && first == First::ClosesAfterOne) break;
          if (!ch->Write(buf.data(), *r).ok()) break;
        }
        ch->Close().IgnoreError();  // the flow is over
      });
    }
  }

  // Sends until an echo comes back; false when none came in a generous bound.
  bool echoed(const UDP& client) {
    char b[64];
    for (int i = 0; i < 300; ++i) {
      client.sendTo(port_, "ping");
      if (::recv(client.fd, b, sizeof(b), 0) == 4) return true;
    }
    return false;
  }

  std::atomic<First> first{First::StopsReading};
  UDP port_;
  Forward forward_;
  std::shared_ptr<Multiplexer> host_, engine_;
  std::shared_ptr<socketforward::libproxy::MultiplexedConn> held_;
  base::TaskGroup tasks_;
};

// A client whose channel takes no more datagrams loses its own, and the other clients of
// the port go on being served.
TEST_F(UDPPort, StalledClientHoldsUpNoOther) {
  first = First::StopsReading;
  UDP flooder, other;
  const std::string big(8192, 'x');
  // Far beyond the channel's credit and the client's queue together.
  for (int i = 0; i < 400; ++i) flooder.sendTo(port_, big);
  EXPECT_TRUE(echoed(other));
}

// Datagrams that wait together in the port's socket reach the engine end whole, one each and
// in order, whatever their sizes, the largest included; two clients' bursts interleaved stay
// apart.
TEST_F(UDPPort, BurstsArriveWholeAndInOrder) {
  first = First::ClosesAfterOne;  // the first channel is the warm-up's, which then ends
  UDP one, two;
  ASSERT_TRUE(echoed(one));
  ASSERT_TRUE(echoed(two));
  for (const UDP* client : {&one, &two}) {
    timeval tv{.tv_sec = 30, .tv_usec = 0};  // a bound for a stalled port, not a pace
    ::setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  // Within the default socket buffers of both ends, so that loopback drops none.
  std::vector<std::string> sent;
  for (int i = 0; i < 40; i++) sent.push_back(std::string(static_cast<size_t>(i * 37 % 900 + 1), static_cast<char>('a' + i % 26)));
  sent.insert(sent.begin() + 20, std::string(kUDPBufferSize, 'L'));
  for (size_t i = 0; i < sent.size(); i++) (i % 7 == 3 ? two : one).sendTo(port_, sent[i]);
  std::vector<char> buf(kUDPBufferSize + 1);
  for (const UDP* client : {&one, &two}) {
    for (size_t i = 0; i < sent.size(); i++) {
      if ((i % 7 == 3) != (client == &two)) continue;
      ssize_t n;
      // Late echoes of the warm-up may come first.
      while ((n = ::recv(client->fd, buf.data(), buf.size(), 0)) == 4 && std::string_view(buf.data(), 4) == "ping") {
      }
      ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(std::max<ssize_t>(n, 0))), sent[i]) << i;
    }
  }
}

// A client whose channel the engine end closed gets a new channel for its next datagram;
// the port stays open.
TEST_F(UDPPort, ClosedFlowReopensForTheNextDatagram) {
  first = First::ClosesAfterOne;
  UDP client;
  client.sendTo(port_, "one");
  EXPECT_TRUE(echoed(client));
}

}  // namespace
}  // namespace norvak::tunnelrycontrol::forwarder
