// A test fixture: the VM's conduit served in this process, the peer the host's client and
// coordinator talk to.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/task.h"
#include "platform/netconn/conn.h"
#include "common/pkg/syncwright/client/client.h"
#include "common/pkg/syncwright/conduit/conduit.h"
#include "platform/conn.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::syncwright::client {

namespace fs = std::filesystem;

// The VM's conduit served in this process over a Unix socket, with its storage in a
// temporary folder reached where it is stored (no mounts).
class ConduitPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    sync::syncwright::SetSide(sync::syncwright::Side::Host);
    top_ = fs::temp_directory_path() / ("conduitclient-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top_);
    fs::create_directories(top_ / "host");
    paths_.dataDirectory = (top_ / "vmdata").string();
    paths_.storage = (top_ / "file-shares").string();
    paths_.markMount = (top_ / "mark").string();
    paths_.sharesMount = paths_.storage;
    paths_.mountProgram = "true";
    paths_.ownerID = getuid();
    paths_.groupID = getgid();
    setenv("SYNCWRIGHT_DATA_DIRECTORY", (top_ / "hostdata").c_str(), 1);
    socket_ = (top_ / "conduit.sock").string();
    auto l = platform::ListenUnix(socket_, 0600, nullptr);
    ASSERT_TRUE(l.ok());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = base::Task("conduit", [this, ctx = ctx, l = l->release()]() mutable {
      conduit::Run(ctx, logger::Component("conduit-test"),
                   std::unique_ptr<netconn::SocketListener>(l),
                   nullptr, paths_).IgnoreError();
    });
    dial_ = [socket = socket_](const base::Context& ctx) -> base::Result<std::unique_ptr<netconn::Conn>> {
      auto c = platform::DialUnix(ctx, socket);
      if (!c.ok()) return c.error();
      return httpclient::NewSocketConn(std::move(*c));
    };
  }
  void TearDown() override {
    cancel_();
    run_.Join();
    fs::remove_all(top_);
  }
  fs::path top_;
  conduit::Paths paths_;
  std::string socket_;
  DialFunc dial_;
  base::CancelFunc cancel_;
  base::Task run_;
};

}  // namespace norvak::syncwright::client
