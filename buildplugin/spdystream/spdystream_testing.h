// Two ends for the connection's tests: a pair of our connections, or one of ours facing a raw
// peer that writes and reads frames itself.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::spdystream {

using namespace std::chrono_literals;

inline std::pair<std::shared_ptr<netconn::Conn>, std::shared_ptr<netconn::Conn>> socketPair() {
  auto p = netconn::NewSocketPair({"unix", "a"}, {"unix", "b"});
  EXPECT_TRUE(p.ok());
  return {std::shared_ptr<netconn::Conn>(std::move(p->first)), std::shared_ptr<netconn::Conn>(std::move(p->second))};
}

// One of our connections, served on a task of its own, with what its handler was given.
struct Served {
  std::shared_ptr<netconn::Conn> net;
  std::shared_ptr<Connection> conn;
  base::Channel<std::shared_ptr<Stream>> opened{64};
  base::Task serve;
  // reply: the handler replies to each stream the peer opens.
  Served(std::shared_ptr<netconn::Conn> c, bool server, bool reply = true) : net(c) {
    auto made = Connection::NewConnection(std::move(c), server);
    EXPECT_TRUE(made.ok());
    conn = *made;
    serve = base::Task("serve", [this, reply] {
      conn->Serve([this, reply](std::shared_ptr<Stream> s) {
        if (reply) {
          EXPECT_TRUE(s->SendReply({}, false).ok());
        }
        opened.Send(s).IgnoreError();  // the buffer is larger than any test opens
      });
    });
  }
  ~Served() {
    conn->Close().IgnoreError();  // the peer may be gone already
    // Streams a test left open must not keep the connection.
    net->Close().IgnoreError();  // the shutdown may have closed it first
    serve.Join();
  }
  std::shared_ptr<Stream> nextOpened() {
    auto s = opened.Recv();
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }
};

// A raw peer: frames written and read by a framer over the other end of the socket.
struct RawPeer {
  std::shared_ptr<netconn::Conn> conn;
  std::unique_ptr<spdy::Framer> framer;
  explicit RawPeer(std::shared_ptr<netconn::Conn> c) : conn(std::move(c)) {
    auto f = spdy::Framer::NewFramer([this](const void* b, size_t n) { return conn->Write(b, n); },
                                     [this](void* b, size_t n) { return conn->Read(b, n); });
    EXPECT_TRUE(f.ok());
    framer = std::move(*f);
  }
  void write(spdy::Frame& f) { ASSERT_TRUE(framer->WriteFrame(f).ok()); }
  void synStream(StreamId id, uint8_t flags = 0) {
    spdy::SynStreamFrame f;
    f.streamId = id;
    f.CFHeader.Flags = flags;
    write(f);
  }
  void synReply(StreamId id, uint8_t flags = 0) {
    spdy::SynReplyFrame f;
    f.streamId = id;
    f.CFHeader.Flags = flags;
    write(f);
  }
  void data(StreamId id, std::string bytes, bool fin = false) {
    spdy::DataFrame f;
    f.streamId = id;
    f.Flags = fin ? spdy::DataFlagFin : 0;
    f.Data.assign(bytes.begin(), bytes.end());
    write(f);
  }
  void rst(StreamId id, spdy::RstStreamStatus status) {
    spdy::RstStreamFrame f;
    f.streamId = id;
    f.Status = status;
    write(f);
  }
  void ping(uint32_t id) {
    spdy::PingFrame f;
    f.Id = id;
    write(f);
  }
  // The next frame within a while, or none when nothing came (or the connection ended).
  std::unique_ptr<spdy::Frame> next(base::Duration within = 2s) {
    conn->SetReadDeadline(base::Now() + within).IgnoreError();  // a socket's deadline does not fail
    auto f = framer->ReadFrame();
    return f.ok() ? std::move(*f) : nullptr;
  }
  template <typename T>
  std::unique_ptr<T> expect(base::Duration within = 2s) {
    auto f = next(within);
    T* t = dynamic_cast<T*>(f.get());
    EXPECT_NE(t, nullptr) << "wanted " << typeid(T).name();
    if (!t) return nullptr;
    f.release();
    return std::unique_ptr<T>(t);
  }
};

// A stream the connection opened and the raw peer replied to.
inline std::shared_ptr<Stream> openReplied(Served& ours, RawPeer& peer) {
  auto s = ours.conn->CreateStream({}, nullptr, false);
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return nullptr;
  auto syn = peer.expect<spdy::SynStreamFrame>();
  if (!syn) return nullptr;
  peer.synReply(syn->streamId);
  EXPECT_TRUE((*s)->Wait().ok());
  return *s;
}

inline std::string readAll(Stream& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

}  // namespace norvak::buildplugin::spdystream
