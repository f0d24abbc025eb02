// A dnsmasq on a loopback port for tests, answering a few names under "test" and nothing
// else: web.test has 10.9.0.1, mailonly.test only a mail exchanger, alias.test points to
// web.test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/grpcdns/grpcdns.h"

namespace norvak::grpcdns::testing {

class Dnsmasq {
 public:
  // Empty error once it answers.
  base::Error Start() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(fd);
    cmd_ = std::make_unique<base::Command>(
        ctx_, "dnsmasq",
        std::vector<std::string>{"-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                 "--listen-address=127.0.0.1", "--port=" + std::to_string(port_), "--pid-file=",
                                 "--local=/test/", "--host-record=web.test,10.9.0.1",
                                 "--mx-host=mailonly.test,web.test,10", "--cname=alias.test,web.test"});
    if (auto err = cmd_->Start()) return err;
    auto q = ResolverQuery(Address());
    if (testmain::WaitUntil([&] { return q("web.test", dnsmsg::TypeA).ok(); }, std::chrono::seconds(20))) return {};
    return base::Error::New("dnsmasq never answered");
  }
  ~Dnsmasq() {
    cancel_();
    if (cmd_) (void)cmd_->Wait();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::unique_ptr<base::Command> cmd_;
};

}  // namespace norvak::grpcdns::testing
