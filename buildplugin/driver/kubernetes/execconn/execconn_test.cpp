#include "buildplugin/driver/kubernetes/execconn/execconn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "buildplugin/spdystream/spdystream_exec_testing.h"

namespace norvak::buildplugin::driver::kubernetes::execconn {
namespace {

std::shared_ptr<netconn::Conn> dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return std::make_shared<netconn::FdConn>(fd, netconn::Addr{"tcp", "client"}, netconn::Addr{"tcp", "api"});
}

TEST(StreamExec, CarriesTheCommandsStandardStreams) {
  spdystream::exectest::ExecAPI api;
  auto c = StreamExec(dial(api.port()), {.Host = "127.0.0.1",
                                          .Target = "/api/v1/namespaces/default/pods/p/exec?command=cat&container=c"
                                                    "&stdin=true&stdout=true&stderr=true",
                                          .Headers = {{"User-Agent", "millctl"}}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::string sent(200000, 'x');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>('a' + i % 26);
  base::Task writer("write", [&] {
    EXPECT_TRUE((*c)->Write(sent.data(), sent.size()).ok());
    EXPECT_TRUE((*c)->CloseWrite().ok());
  });
  std::string got;
  char buf[8192];
  while (true) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      break;
    }
    got.append(buf, *n);
  }
  writer.Join();
  EXPECT_EQ(got, sent);
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_EQ(api.spdyUpgrades, 1);
}

TEST(StreamExec, RefusesWhatIsNotAnUpgrade) {
  spdystream::exectest::ExecAPI api;
  auto c = StreamExec(dial(api.port()), {.Host = "127.0.0.1", .Target = "/api/v1/namespaces/default/pods/q/exec"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "exec: the API server refused the upgrade: HTTP/1.1 200 OK");
  auto bad = StreamExec(dial(api.port()), {.Host = "h", .Target = "/", .Headers = {{"X", "a\r\nInjected: b"}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "exec: invalid header X");
}

}  // namespace
}  // namespace norvak::buildplugin::driver::kubernetes::execconn
