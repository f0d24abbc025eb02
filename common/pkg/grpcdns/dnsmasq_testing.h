// A dnsmasq on a loopback port for tests, answering a few names under "test" and nothing
// else: web.test has 10.9.0.1, mailonly.test only a mail exchanger, alias.test points to
// web.test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/grpcdns/grpcdns.h"

namespace norvak::grpcdns::testing {

class Dnsmasq {
 public:
  // Empty error once it answers. The port is free when picked but may be taken before
  // dnsmasq binds it, by anything or by another test's dnsmasq, which would then answer in
  // its place until it stops: each try carries a token of its own, and only a server that
  // answers with it counts.
  base::Error Start() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (TryStart()) return {};
      Stop();
    }
    return base::Error::New("dnsmasq never answered");
  }
  ~Dnsmasq() { Stop(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  bool TryStart() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(fd);
    std::string token = std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid());
    auto cc = base::WithCancel(base::Context::Background());
    cancel_ = cc.second;
    cmd_ = std::make_unique<base::Command>(
        cc.first, "dnsmasq",
        std::vector<std::string>{"-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                 "--listen-address=127.0.0.1", "--port=" + std::to_string(port_), "--pid-file=",
                                 "--local=/test/", "--host-record=web.test,10.9.0.1",
                                 "--mx-host=mailonly.test,web.test,10", "--cname=alias.test,web.test",
                                 "--txt-record=owner.test," + token});
    if (cmd_->Start()) return false;
    auto q = ResolverQuery(Address());
    bool ours = false, exited = false;
    // The outcome is in ours and exited: a wait that runs out leaves both false.
    (void)testmain::WaitUntil(
        [&] {
          siginfo_t info{};
          if (::waitid(P_PID, cmd_->Pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            exited = true;
            return true;
          }
          auto m = q("owner.test", dnsmsg::TypeTXT);
          if (!m.ok()) {
            // A definite "no" comes from a server that is not this try's.
            return base::Is(m.error(), ErrHostNotExist) || base::Is(m.error(), ErrNoRelevantRecords);
          }
          for (const auto& rr : m->answer) {
            // A TXT record's data is a length byte, then the text.
            if (rr.type == dnsmsg::TypeTXT && rr.rdata.size() > 1 && rr.rdata.substr(1) == token) ours = true;
          }
          return true;
        },
        std::chrono::seconds(20));
    return ours && !exited;
  }
  void Stop() {
    if (!cmd_) return;
    cancel_();
    cmd_->Wait().IgnoreError();
    cmd_.reset();
  }

  int port_ = 0;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
};

}  // namespace norvak::grpcdns::testing
