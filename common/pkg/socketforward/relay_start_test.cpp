// A relay's start between a socket and a channel, as a published port's two sides make it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/loop.h"
#include "base/task.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/relay_testing.h"

namespace norvak::socketforward {
namespace {

using relaytest::Relay;

// A stream's first steps run on the thread that starts it: on the VM's side the link's reader
// (here the test's thread, no worker), on the host's the worker that accepted the client. What
// already waits when it starts, on the channel (bytes, the peer's half-close) or on the socket,
// goes out ahead of what comes later, and each half-close is passed on after its bytes.
TEST_F(Relay, WhatWaitsAsAStreamStartsGoesAheadOfWhatFollowsAndEachEndAfterIt) {
  struct Case {
    const char* name;
    bool channel_bytes, channel_end, socket_bytes, socket_end;
    bool at_once = false;  // the host's relay, started before the VM has even read the open
  };
  const Case cases[] = {
      {"nothing waits", false, false, false, false},
      {"the channel's bytes", true, false, false, false},
      {"the socket's bytes", false, false, true, false},
      {"both ways' bytes", true, false, true, false},
      {"the channel's bytes and end", true, true, false, false},
      {"the socket's bytes and end", false, false, true, true},
      {"everything, both ends", true, true, true, true},
      {"nothing waits, no grant yet", false, false, false, false, true},
      {"the socket's bytes, no grant yet", false, false, true, false, true},
      {"the socket's bytes and end, no grant yet", false, false, true, true, true},
  };
  auto readAll = [](netconn::Conn& c) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto r = c.Read(buf, sizeof buf);
      if (!r.ok()) return out;
      out.append(buf, *r);
    }
  };
  libproxy::Destination d{.Proto = libproxy::ProtoTCP, .IP = {127, 0, 0, 1}, .Port = 1};
  for (const bool vm_side : {true, false}) {
    for (const Case& c : cases) {
      if (c.at_once && vm_side) continue;
      SCOPED_TRACE(::testing::Message() << (vm_side ? "the VM's relay, " : "the host's relay, ") << c.name);
      auto [relayed, far] = relaytest::TCPPair();
      const std::string early_in = relaytest::Pattern(3000, 1), early_out = relaytest::Pattern(2000, 2);
      const std::string late_in = relaytest::Pattern(70000, 3), late_out = relaytest::Pattern(50000, 4);
      if (c.socket_bytes) ASSERT_TRUE(relaytest::WriteAll(far, early_out));
      if (c.socket_end) ::shutdown(far, SHUT_WR);
      ProxyStreams streams;
      std::shared_ptr<netconn::Conn> sock = relaytest::Conn(relayed);
      auto dialled = host_->Dial(d);
      ASSERT_TRUE(dialled.ok());
      std::shared_ptr<netconn::Conn> mine, peer;
      if (c.at_once) {
        mine = std::move(*dialled);
        base::PoolJob("client accepted", [&] { streams.Start(base::Context::Background(), sock, mine); }).Join();
      }
      auto accepted = vm_->Accept(base::Context::Background());
      ASSERT_TRUE(accepted.ok());
      if (!c.at_once) {
        mine = vm_side ? std::move(accepted->conn) : std::move(*dialled);
        peer = vm_side ? std::move(*dialled) : std::move(accepted->conn);
        if (c.channel_bytes) ASSERT_TRUE(peer->Write(early_in.data(), early_in.size()).ok());
        if (c.channel_end) ASSERT_FALSE(peer->CloseWrite());
        // A second channel's open is read after the frames above: once it is accepted they wait
        // at the relay's channel.
        (vm_side ? host_ : vm_)->Dial(d).IgnoreError();
        ASSERT_TRUE((vm_side ? vm_ : host_)->Accept(base::Context::Background()).ok());
        if (vm_side) {
          streams.Start(base::Context::Background(), mine, sock);
        } else {
          base::PoolJob("client accepted", [&] { streams.Start(base::Context::Background(), sock, mine); }).Join();
        }
      } else {
        peer = std::move(accepted->conn);
      }
      const std::string want_in = (c.channel_bytes ? early_in : "") + (c.channel_end ? "" : late_in);
      const std::string want_out = (c.socket_bytes ? early_out : "") + (c.socket_end ? "" : late_out);
      // The server answers once it has read the whole request: what waited on the channel
      // must reach it with nothing else happening on the stream.
      base::Task server("server", [&] {
        EXPECT_TRUE(relaytest::ReadToEnd(far) == want_in) << "into the socket";
        if (!c.socket_end) {
          EXPECT_TRUE(relaytest::WriteAll(far, late_out));
          ::shutdown(far, SHUT_WR);
        }
      });
      if (!c.channel_end) {
        EXPECT_TRUE(peer->Write(late_in.data(), late_in.size()).ok());
        EXPECT_FALSE(peer->CloseWrite());
      }
      EXPECT_TRUE(readAll(*peer) == want_out) << "into the channel";
      server.Join();
      streams.Wait();
      peer->Close().IgnoreError();
      ::close(far);
    }
  }
}

}  // namespace
}  // namespace norvak::socketforward
