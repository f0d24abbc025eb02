// Real proxies for the tests, each on a free loopback port in a folder of its own, stopped
// with the test.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testmain/wait.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::corehost::systemproxy::testing {

// A port free a moment ago: the peers take their port from a file, not a descriptor.
inline std::string freePort() {
  auto probe = platform::ListenTCP("127.0.0.1:0");
  if (!probe.ok()) return "0";
  std::string addr = (*probe)->Addr();
  (void)(*probe)->Close();
  return addr.substr(addr.rfind(':') + 1);
}

class peer {
 public:
  enum Kind { tinyproxy, tinyproxyBasic, microsocks, squid };
  explicit peer(Kind kind) : port_(freePort()) {
    std::vector<std::string> args;
    std::string program;
    ::chmod(dir_.path().c_str(), 0777);  // squid writes its files as its own user
    switch (kind) {
      case tinyproxy:
      case tinyproxyBasic:
        program = "tinyproxy";
        std::ofstream(dir_.Join("tinyproxy.conf"))
            << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
            << (kind == tinyproxyBasic ? "BasicAuth user secret\n" : "");
        args = {"-d", "-c", dir_.Join("tinyproxy.conf")};
        break;
      case microsocks:
        program = "microsocks";
        args = {"-i", "127.0.0.1", "-p", port_};
        break;
      case squid:
        program = "squid";
        std::ofstream(dir_.Join("squid.conf"))
            << "http_port 127.0.0.1:" << port_ << "\nhttp_access allow all\npid_filename " << dir_.Join("squid.pid")
            << "\ncache_log " << dir_.Join("cache.log") << "\naccess_log none\ncache deny all\ncoredump_dir "
            << dir_.path() << "\nshutdown_lifetime 0 seconds\nlogfile_rotate 0\n";
        args = {"-N", "-f", dir_.Join("squid.conf")};
        break;
    }
    if (!base::LookPath(program).ok()) {
      missing_ = program;
      return;
    }
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    cmd_ = std::make_unique<base::Command>(ctx_, program, args);
    cmd_->CancelSignal = SIGTERM;
    cmd_->WaitDelay = std::chrono::seconds(10);
    cmd_->Stdout = base::Stdio::Null();
    cmd_->Stderr = base::Stdio::Null();
    started_ = !cmd_->Start();
    ready_ = started_ && testmain::WaitUntil([&] { return platform::DialTCP(base::Context::Background(), addr()).ok(); });
  }
  ~peer() {
    if (cancel_) cancel_();
    if (started_) (void)cmd_->Wait();
  }
  // Empty when the program is there and listening; else why not.
  std::string problem() const {
    if (!missing_.empty()) return missing_ + " is not installed";
    return ready_ ? "" : "the peer did not start listening";
  }
  std::string addr() const { return "127.0.0.1:" + port_; }

 private:
  platform::testing::TempDir dir_;
  std::string port_;
  std::string missing_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
  bool started_ = false;
  bool ready_ = false;
};

}  // namespace norvak::corehost::systemproxy::testing
