#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "buildplugin/spdystream/spdystream_testing.h"

namespace norvak::buildplugin::spdystream {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Two of our connections: streams with data both ways, half-close from each side, the reads
// of one payload in pieces, a second close refused.
TEST(SpdyConnection, StreamsCarryBytesAndHalfClose) {
  auto [a, b] = socketPair();
  Served client(a, false), server(b, true);
  Header h;
  spdy::AddHeader(h, "streamtype", "stdin");
  auto s = client.conn->CreateStream(h, nullptr, false);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->Identifier(), 1u);
  ASSERT_TRUE((*s)->WaitTimeout(5s).ok());
  auto peer = server.nextOpened();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Headers(), h);

  auto n = (*s)->Write("0123456789", 10);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
  char buf[4];
  std::string got;
  for (size_t want : {4u, 4u, 2u}) {
    if (got.size() == 4) {
      EXPECT_EQ(peer->ReadData().error(), ErrUnreadPartialData);
    }
    auto r = peer->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, want);
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "0123456789");

  ASSERT_TRUE((*s)->Close().ok());
  EXPECT_EQ((*s)->Close(), ErrWriteClosedStream);
  EXPECT_EQ(peer->Read(buf, sizeof buf).error(), base::ErrEOF);
  // The other direction stays open until its own FIN.
  ASSERT_TRUE(peer->WriteData(bytes("back"), false).ok());
  ASSERT_TRUE(peer->Close().ok());
  EXPECT_EQ(readAll(**s), "back");
  EXPECT_TRUE((*s)->IsFinished());

  auto second = client.conn->CreateStream({}, nullptr, false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->Identifier(), 3u);
  ASSERT_TRUE((*second)->WaitTimeout(5s).ok());
  auto fromServer = server.conn->CreateStream({}, nullptr, false);
  ASSERT_TRUE(fromServer.ok());
  EXPECT_EQ((*fromServer)->Identifier(), 2u);
  EXPECT_EQ(server.conn->PeekNextStreamId(), 4u);
  ASSERT_TRUE((*fromServer)->WaitTimeout(5s).ok());
  EXPECT_EQ((*fromServer)->String(), "stream:2");
  EXPECT_EQ((*fromServer)->SendReply({}, false).Message(), "cannot reply on initiated stream");
}

// Frames of one stream reach its reader in order, with many streams spread over the workers.
TEST(SpdyConnection, KeepsEachStreamsFramesInOrder) {
  auto [a, b] = socketPair();
  Served client(a, false), server(b, true);
  constexpr int kStreams = 12, kFrames = 200;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; i++) {
    auto s = client.conn->CreateStream({}, nullptr, false);
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  std::vector<base::Task> readers;
  std::atomic<int> inOrder{0};
  for (int i = 0; i < kStreams; i++) {
    auto peer = server.nextOpened();
    ASSERT_NE(peer, nullptr);
    readers.emplace_back("reader", [peer, &inOrder] {
      std::string want;
      for (int k = 0; k < kFrames; k++) want += std::to_string(k) + ",";
      if (readAll(*peer) == want) inOrder++;
    });
  }
  std::vector<base::Task> writers;
  for (auto& s : streams) {
    ASSERT_TRUE(s->Wait().ok());
    writers.emplace_back("writer", [s] {
      for (int k = 0; k < kFrames; k++) {
        std::string piece = std::to_string(k) + ",";
        EXPECT_TRUE(s->Write(piece.data(), piece.size()).ok());
      }
      EXPECT_TRUE(s->Close().ok());
    });
  }
  for (auto& w : writers) w.Join();
  for (auto& r : readers) r.Join();
  EXPECT_EQ(inOrder, kStreams);
}

// What a peer may open on a client-side connection: identifiers below the last accepted one, or
// after go-away, are refused; the GOAWAY names the last accepted one.
TEST(SpdyConnection, RefusesPeerStreamIdentifiersOutOfOrder) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  peer.synStream(1);
  auto rst = peer.expect<spdy::RstStreamFrame>();
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->streamId, 1u);
  EXPECT_EQ(rst->Status, spdy::ProtocolError);
  peer.synStream(2);
  peer.synStream(6);
  // (Two workers: the two may be handled in either order.)
  std::set<StreamId> replied, opened;
  for (int i = 0; i < 2; i++) {
    auto reply = peer.expect<spdy::SynReplyFrame>();
    ASSERT_NE(reply, nullptr);
    replied.insert(reply->streamId);
    opened.insert(client.nextOpened()->Identifier());
  }
  EXPECT_EQ(replied, (std::set<StreamId>{2, 6}));
  EXPECT_EQ(opened, (std::set<StreamId>{2, 6}));
  peer.synStream(4);
  rst = peer.expect<spdy::RstStreamFrame>();
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->streamId, 4u);
  EXPECT_EQ(client.conn->FindStream(4), nullptr);

  ASSERT_TRUE(client.conn->Close().ok());
  auto away = peer.expect<spdy::GoAwayFrame>();
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(away->LastGoodStreamId, 6u);
  EXPECT_TRUE(client.conn->Close().ok());
  // After going away a new stream is refused without a word.
  peer.synStream(8);
  EXPECT_EQ(peer.next(200ms), nullptr);
  EXPECT_EQ(client.opened.TryRecv(), std::nullopt);
}

TEST(SpdyConnection, GoAwayWithoutPeerStreamsNamesNone) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  ASSERT_TRUE(client.conn->Close().ok());
  auto away = peer.expect<spdy::GoAwayFrame>();
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(away->LastGoodStreamId, 0u);
  // With no stream left the shutdown closes the network connection.
  EXPECT_EQ(peer.next(), nullptr);
  EXPECT_TRUE(client.conn->Wait(5s).ok());
}

TEST(SpdyConnection, PingsAreEchoedAndAnswered) {
  {
    auto [a, b] = socketPair();
    Served client(a, false), server(b, true);
    auto rtt = client.conn->Ping();
    ASSERT_TRUE(rtt.ok()) << rtt.error().Message();
    EXPECT_GT(rtt->count(), 0);
    EXPECT_TRUE(server.conn->Ping().ok());
  }
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  // The peer's (even) ping comes back; an odd one nobody sent is ignored.
  peer.ping(3);
  peer.ping(4);
  auto echo = peer.expect<spdy::PingFrame>();
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->Id, 4u);
  // A ping waiting for its echo learns that the connection ended.
  base::Task pinger("ping", [&] { EXPECT_EQ(client.conn->Ping().error().Message(), "connection closed"); });
  auto ours = peer.expect<spdy::PingFrame>();
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->Id, 1u);
  ASSERT_TRUE(b->Close().ok());
  pinger.Join();
  client.conn->CloseChan().Wait();
  EXPECT_TRUE(base::Is(client.conn->Ping().error(), base::ErrEOF));
}

TEST(SpdyConnection, ReplyTimeoutAndResetBeforeReply) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  auto s = client.conn->CreateStream({}, nullptr, false);
  ASSERT_TRUE(s.ok());
  ASSERT_NE(peer.expect<spdy::SynStreamFrame>(), nullptr);
  EXPECT_EQ((*s)->WaitTimeout(50ms), ErrTimeout);
  EXPECT_EQ(client.conn->FindStream(1), *s);
  // Data before the reply is dropped; a reset completes the wait.
  peer.data(1, "early");
  peer.rst(1, spdy::Cancel);
  EXPECT_EQ((*s)->Wait(), ErrReset);
  char c;
  EXPECT_EQ((*s)->Read(&c, 1).error(), base::ErrEOF);
  EXPECT_TRUE((*s)->IsFinished());
}

TEST(SpdyConnection, ResetAndCloseOnTheWire) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  auto s = openReplied(client, peer);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Close().ok());
  auto fin = peer.expect<spdy::DataFrame>();
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->Flags, spdy::DataFlagFin);
  EXPECT_TRUE(fin->Data.empty());
  // A reset after close sends nothing but lets a blocked reader go.
  base::Task reader("read", [&] {
    char c;
    EXPECT_EQ(s->Read(&c, 1).error(), base::ErrEOF);
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(s->Reset().ok());
  reader.Join();
  EXPECT_EQ(peer.next(100ms), nullptr);

  auto t = client.conn->CreateStream({}, nullptr, false);
  ASSERT_TRUE(t.ok());
  ASSERT_NE(peer.expect<spdy::SynStreamFrame>(), nullptr);
  ASSERT_TRUE((*t)->Reset().ok());
  auto rst = peer.expect<spdy::RstStreamFrame>();
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->streamId, 3u);
  EXPECT_EQ(rst->Status, spdy::Cancel);
}

// A peer-opened stream: writes wait for the reply, a second reply sends nothing, an empty DATA
// with FIN closes the peer's side, and HEADERS reach ReceiveHeader.
TEST(SpdyConnection, PeerOpenedStreamWaitsForItsReply) {
  auto [a, b] = socketPair();
  Served client(a, false, false);
  RawPeer peer(b);
  peer.synStream(2);
  auto s = client.nextOpened();
  ASSERT_NE(s, nullptr);
  std::atomic<bool> written{false};
  base::Task writer("write", [&] {
    EXPECT_TRUE(s->Write("x", 1).ok());
    written = true;
  });
  EXPECT_EQ(peer.next(50ms), nullptr);
  EXPECT_FALSE(written);
  ASSERT_TRUE(s->SendReply({}, false).ok());
  ASSERT_TRUE(s->SendReply({}, false).ok());
  writer.Join();
  ASSERT_NE(peer.expect<spdy::SynReplyFrame>(), nullptr);
  auto data = peer.expect<spdy::DataFrame>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Data, bytes("x"));

  spdy::HeadersFrame hf;
  hf.streamId = 2;
  spdy::AddHeader(hf.Headers, "k", "v");
  peer.write(hf);
  auto h = s->ReceiveHeader();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->at("K"), std::vector<std::string>{"v"});
  peer.data(2, "", true);
  char c;
  EXPECT_EQ(s->Read(&c, 1).error(), base::ErrEOF);
  EXPECT_EQ(s->ReceiveHeader().error().Message(), "stream closed");
}

// A GOAWAY stops reading at once; what came before it is still handled.
TEST(SpdyConnection, GoAwayEndsReadingAfterQueuedFrames) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  auto s = openReplied(client, peer);
  ASSERT_NE(s, nullptr);
  peer.data(1, "before");
  spdy::GoAwayFrame away;
  away.LastGoodStreamId = 0;
  peer.write(away);
  peer.data(1, "after");
  EXPECT_EQ(readAll(*s), "before");
  client.conn->CloseChan().Wait();
}

// The peer's last frames may meet streams nobody reads: the end of the network connection still
// ends Serve, and what was read before it waits for a later reader, then end of stream.
TEST(SpdyConnection, TheConnectionsEndKeepsWhatNoReaderTookYet) {
  auto [a, b] = socketPair();
  auto made = Connection::NewConnection(a, false);
  ASSERT_TRUE(made.ok());
  auto conn = *made;
  base::Channel<std::shared_ptr<Stream>> opened(8);
  Signal served;
  base::Task serve("serve", [&] {
    conn->Serve([&](std::shared_ptr<Stream> s) {
      EXPECT_TRUE(s->SendReply({}, false).ok());
      opened.Send(s).IgnoreError();  // the buffer is larger than the streams opened here
    });
    served.Fire();
  });
  RawPeer peer(b);
  // Stream 2 gets payloads and no FIN; stream 4 a header map, then its last payload with FIN.
  peer.synStream(2);
  peer.synStream(4);
  std::map<StreamId, std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 2; i++) {
    auto s = opened.Recv();
    ASSERT_TRUE(s.has_value());
    streams[(*s)->Identifier()] = *s;
  }
  for (int i = 0; i < 2; i++) ASSERT_NE(peer.expect<spdy::SynReplyFrame>(), nullptr);
  peer.data(2, "first ");
  peer.data(2, "second");
  spdy::HeadersFrame hf;
  hf.streamId = 4;
  spdy::AddHeader(hf.Headers, "k", "v");
  peer.write(hf);
  peer.data(4, "last", true);
  ASSERT_TRUE(b->Close().ok());

  EXPECT_TRUE(served.WaitUntil(std::chrono::steady_clock::now() + 20s)) << "Serve waited for a reader that never came";
  // Taken in an order that lets a waiting worker go, so that the test ends either way.
  auto h = streams[4]->ReceiveHeader();
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->at("K"), std::vector<std::string>{"v"});
  auto read = [](Stream& s, size_t n) {
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      auto k = s.Read(out.data() + got, n - got);
      if (!k.ok()) return out.substr(0, got);
      got += *k;
    }
    return out;
  };
  EXPECT_EQ(read(*streams[4], 4), "last");
  EXPECT_EQ(read(*streams[2], 12), "first second");
  serve.Join();
  char c;
  for (auto& [sid, s] : streams) EXPECT_EQ(s->Read(&c, 1).error(), base::ErrEOF) << sid;
  EXPECT_EQ(streams[4]->ReceiveHeader().error().Message(), "stream closed");
}

// A deadline on one stream is the network connection's: reading ends for all of it.
TEST(SpdyConnection, StreamDeadlineEndsTheReadLoop) {
  auto [a, b] = socketPair();
  Served client(a, false);
  RawPeer peer(b);
  auto s = client.conn->CreateStream({}, nullptr, false);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->SetReadDeadline(base::Now() + 20ms).ok());
  client.conn->CloseChan().Wait();
  char c;
  EXPECT_EQ((*s)->Read(&c, 1).error(), base::ErrEOF);
}

TEST(SpdyConnection, CloseWaitsForOpenStreamsWithoutTimeout) {
  auto [a, b] = socketPair();
  auto made = Connection::NewConnection(a, false);
  ASSERT_TRUE(made.ok());
  auto conn = *made;
  base::Task serve("serve", [conn] { conn->Serve([](std::shared_ptr<Stream>) {}); });
  RawPeer peer(b);
  auto s = conn->CreateStream({}, nullptr, false);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(conn->Close().ok());
  ASSERT_NE(peer.expect<spdy::SynStreamFrame>(), nullptr);
  ASSERT_NE(peer.expect<spdy::GoAwayFrame>(), nullptr);
  EXPECT_EQ(conn->Wait(100ms), ErrTimeout);
  // The stream never finishes; the network connection closes once reading ends.
  ASSERT_TRUE(b->Close().ok());
  EXPECT_TRUE(conn->Wait(5s).ok());
  serve.Join();
}

}  // namespace
}  // namespace norvak::buildplugin::spdystream
