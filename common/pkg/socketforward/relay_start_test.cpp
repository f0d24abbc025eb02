// A relay's start between a socket and a channel, as a published port's two sides make it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/loop.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "common/pkg/logger/logger_testing.h"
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

// Whether fd turns readable within the limit.
bool ReadableWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A stream of a published port, both sides started as theirs are: the host's on the worker that
// accepted the client, the VM's on the thread that took the channel. The client's and the
// server's sockets; -1 for both where the channel could not be opened.
std::pair<int, int> StartPublished(libproxy::Multiplexer& host, libproxy::Multiplexer& vm, ProxyStreams& streams) {
  libproxy::Destination d{.Proto = libproxy::ProtoTCP, .IP = {127, 0, 0, 1}, .Port = 1};
  auto [client, host_end] = relaytest::TCPPair();
  auto [vm_end, server] = relaytest::TCPPair();
  std::shared_ptr<netconn::Conn> host_sock = relaytest::Conn(host_end), vm_sock = relaytest::Conn(vm_end);
  auto dialled = host.Dial(d);
  if (!dialled.ok()) {
    ADD_FAILURE() << "no channel: " << dialled.error().Message();
    return {-1, -1};
  }
  std::shared_ptr<netconn::Conn> host_ch = std::move(*dialled);
  base::PoolJob("client accepted", [&] { streams.Start(base::Context::Background(), host_sock, host_ch); }).Join();
  auto accepted = vm.Accept(base::Context::Background());
  if (!accepted.ok()) {
    ADD_FAILURE() << "no channel accepted: " << accepted.error().Message();
    return {-1, -1};
  }
  streams.Start(base::Context::Background(), std::shared_ptr<netconn::Conn>(std::move(accepted->conn)), vm_sock);
  return {client, server};
}

// A parked stream's ends are passed on by the threads that find them: the event loop reads a
// socket's end, the link's reader a channel's, and each half-close and close goes on from there,
// its frame queued behind the stream's bytes. A stream of a published port, with every worker of
// the pool busy: each end still reaches the far socket, after all its bytes.
TEST_F(Relay, APublishedPortsEndsPassWhileEveryWorkerIsBusy) {
  ProxyStreams streams;
  const auto [client, server] = StartPublished(*host_, *vm_, streams);
  ASSERT_GE(client, 0);
  // A first exchange, so that both ways of both sides have run and parked.
  char buf[16];
  ASSERT_TRUE(relaytest::WriteAll(client, "ask"));
  ASSERT_EQ(::recv(server, buf, 3, MSG_WAITALL), 3);
  ASSERT_TRUE(relaytest::WriteAll(server, "ok"));
  ASSERT_EQ(::recv(client, buf, 2, MSG_WAITALL), 2);
  ASSERT_EQ(testmain::AwaitThreadsGone({"proxy-to"}), "");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<size_t> busy{0};
  std::vector<base::LoopRegistration> jobs;
  for (size_t i = 0; i < base::EventLoop::kMaxWorkers; i++) {
    jobs.push_back(base::EventLoop::Process().Post("busy", [&busy, released] {
      busy++;
      released.wait();
    }));
  }
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } on_exit{release};
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       busy < base::EventLoop::kMaxWorkers && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(busy.load(), base::EventLoop::kMaxWorkers);

  // Long enough for any loaded machine; without the ends passed on where found, they wait here
  // for a worker until the limit.
  constexpr auto kLimit = std::chrono::seconds(20);
  ::shutdown(client, SHUT_WR);
  ASSERT_TRUE(ReadableWithin(server, kLimit)) << "the client's half-close did not reach the server";
  EXPECT_EQ(::recv(server, buf, sizeof buf, MSG_DONTWAIT), 0);
  const std::string answer = relaytest::Pattern(3000, 7);
  ASSERT_TRUE(relaytest::WriteAll(server, answer));
  ::close(server);
  std::string got;
  while (ReadableWithin(client, kLimit)) {
    char piece[4096];
    const ssize_t n = ::recv(client, piece, sizeof piece, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(piece, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == answer) << "the client got " << got.size() << " of the answer's " << answer.size() << " bytes";
  EXPECT_EQ(::recv(client, buf, sizeof buf, MSG_DONTWAIT), 0) << "the server's close did not reach the client";
  ::close(client);
}

// The read windows a multiplexer granted for the channel (its trace of sends), in order.
std::vector<uint64_t> GrantsSent(libproxy::Multiplexer& m, const std::string& channel) {
  logger::testing::StringWriter w;
  EXPECT_FALSE(m.DumpState(w));
  std::vector<uint64_t> seqs;
  const std::string mark = "send  " + channel + " Window ";
  for (size_t at = 0; (at = w.out.find(mark, at)) != std::string::npos; at += mark.size()) {
    seqs.push_back(std::stoull(w.out.substr(at + mark.size())));
  }
  return seqs;
}

// A stream relayed to a socket grants its peer a deeper window than a channel's first, but only
// once it has used half of what it was first given: a short exchange crosses the link with no
// grant beyond each side's first, and a bulk stream still gets the deeper window.
TEST_F(Relay, ANewStreamGrantsItsDeeperWindowOnlyOnceItHasUsedHalfOfItsFirst) {
  ProxyStreams streams;
  const auto [client, server] = StartPublished(*host_, *vm_, streams);
  ASSERT_GE(client, 0);

  const std::string ask = "GET /page HTTP/1.1\r\n\r\n", answer = relaytest::Pattern(1024, 5);
  std::string buf(answer.size(), '\0');
  ASSERT_TRUE(relaytest::WriteAll(client, ask));
  ASSERT_EQ(::recv(server, buf.data(), ask.size(), MSG_WAITALL), static_cast<ssize_t>(ask.size()));
  ASSERT_TRUE(relaytest::WriteAll(server, answer));
  ASSERT_EQ(::recv(client, buf.data(), answer.size(), MSG_WAITALL), static_cast<ssize_t>(answer.size()));
  EXPECT_EQ(GrantsSent(*host_, "host/0").size(), 1u) << "the host's grants after a short exchange";
  EXPECT_EQ(GrantsSent(*vm_, "host/0").size(), 1u) << "the VM's grants after a short exchange";

  // Bulk both ways, each well past the first window.
  constexpr size_t kFirst = libproxy::kDefaultWindow, kBulk = 4 * kFirst;
  constexpr uint64_t kDeeper = 2 << 20;  // a relay's read window
  const std::string up = relaytest::Pattern(kBulk, 6), down = relaytest::Pattern(kBulk, 7);
  base::Task sender("bulk", [&] {
    EXPECT_TRUE(relaytest::WriteAll(client, up));
    EXPECT_TRUE(relaytest::WriteAll(server, down));
  });
  std::string got(kBulk, '\0');
  ASSERT_EQ(::recv(server, got.data(), kBulk, MSG_WAITALL), static_cast<ssize_t>(kBulk));
  EXPECT_TRUE(got == up);
  ASSERT_EQ(::recv(client, got.data(), kBulk, MSG_WAITALL), static_cast<ssize_t>(kBulk));
  EXPECT_TRUE(got == down);
  sender.Join();
  for (auto* m : {host_.get(), vm_.get()}) {
    SCOPED_TRACE(m == host_.get() ? "the host's grants" : "the VM's grants");
    const std::vector<uint64_t> seqs = GrantsSent(*m, "host/0");
    ASSERT_GE(seqs.size(), 2u);
    EXPECT_EQ(seqs[0], kFirst);
    // The next grant came with half of the first window used, and it gave the deeper window.
    EXPECT_GE(seqs[1], kDeeper + kFirst / 2) << "granted after " << static_cast<int64_t>(seqs[1] - kDeeper) << " bytes";
    EXPECT_GT(seqs.back(), kBulk + kFirst) << "no deeper window";
  }
  ::close(client);
  ::close(server);
  streams.Wait();
}

// Whether a descriptor of this process still refers to the socket with this inode.
bool socketOpen(ino_t ino) {
  const std::string want = "socket:[" + std::to_string(ino) + "]";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == want) return true;
  }
  return false;
}

// However a stream between a socket and a channel ends, once it reports its end the socket is
// closed, not merely one descriptor of it: its peer sees the close, and an owner that waited for
// its streams (a withdrawn port) leaves no connection of its port behind.
TEST_F(Relay, AStreamThatHasEndedHoldsItsSocketNoLonger) {
  libproxy::Destination d{.Proto = libproxy::ProtoTCP, .IP = {127, 0, 0, 1}, .Port = 1};
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "ended by its context" : "ended by both peers");
    auto [relayed, far] = relaytest::TCPPair();
    struct stat st {};
    ASSERT_EQ(::fstat(relayed, &st), 0);
    std::shared_ptr<netconn::Conn> sock = relaytest::Conn(relayed);
    auto dialled = host_->Dial(d);
    ASSERT_TRUE(dialled.ok());
    auto accepted = vm_->Accept(base::Context::Background());
    ASSERT_TRUE(accepted.ok());
    std::shared_ptr<netconn::Conn> mine = std::move(*dialled), peer = std::move(accepted->conn);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::ScopedCancel release(cancel);
    std::atomic<bool> openAtEnd{true};
    {
      ProxyStreams streams;
      base::PoolJob("client accepted", [&] {
        streams.Start(ctx, sock, mine, [&](int64_t) { openAtEnd = socketOpen(st.st_ino); });
      }).Join();
      if (cancelled) {
        cancel();
      } else {
        ::shutdown(far, SHUT_WR);
        EXPECT_FALSE(peer->CloseWrite());
      }
      streams.Wait();
    }
    EXPECT_FALSE(openAtEnd);
    char byte;
    EXPECT_EQ(::read(far, &byte, 1), 0) << "the peer did not see the close";
    peer->Close().IgnoreError();
    ::close(far);
  }
}

}  // namespace
}  // namespace norvak::socketforward
