/*
 * Tests FdConn over a connected pair of Unix stream sockets, so both ends of a connection live in
 * one process. Each test builds its own Pair, drives one end and observes the other. The outcomes
 * of Read are told apart by error: ErrEOF once the peer has finished sending, a timeout once a
 * deadline passes, ErrClosed once the reading end itself is closed.
 */
#include "common/pkg/netconn/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace norvak::netconn {
namespace {

struct Pair {
  std::unique_ptr<FdConn> a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<FdConn>(fds[0], Addr{"unix", "a"}, Addr{"unix", "b"});
    b = std::make_unique<FdConn>(fds[1], Addr{"unix", "b"}, Addr{"unix", "a"});
  }
};

TEST(FdConn, HalfCloseGivesEndOfStreamAndKeepsTheOtherWay) {
  Pair p;
  ASSERT_TRUE(p.a->Write("hi", 2).ok());
  // The 2 bytes already sent must still reach b before it sees the end.
  ASSERT_FALSE(p.a->CloseWrite());
  char buf[8];
  auto n = p.b->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  EXPECT_EQ(p.b->Read(buf, sizeof buf).error(), base::ErrEOF);
  ASSERT_TRUE(p.b->Write("yo", 2).ok());
  n = p.a->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "yo");
}

TEST(FdConn, DeadlinesTimeOutAndClear) {
  Pair p;
  char buf[4];
  p.a->SetReadDeadline(base::Now() - std::chrono::seconds(1)).IgnoreError();
  auto n = p.a->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error()));
  EXPECT_EQ(n.error().Message(), "i/o timeout");
  // A deadline that passes while the read waits ends it too.
  p.a->SetReadDeadline(base::Now() + std::chrono::milliseconds(20)).IgnoreError();
  EXPECT_TRUE(IsTimeout(p.a->Read(buf, sizeof buf).error()));
  // The zero time lets reads wait again.
  p.a->SetReadDeadline(base::Time{}).IgnoreError();
  // Either order of write and read passes, as a byte sent early waits in the socket.
  std::thread w([&] { (void)p.b->Write("z", 1); });
  n = p.a->Read(buf, sizeof buf);
  w.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

TEST(FdConn, CloseWakesAWaitingReadAndPeerSeesTheEnd) {
  Pair p;
  base::Error read_err;
  // Nothing orders this read against Close, so ErrClosed must result whether it is already waiting
  // or starts later. The join lets read_err be read without a lock.
  std::thread r([&] {
    char buf[4];
    read_err = p.a->Read(buf, sizeof buf).error();
  });
  // Setting a deadline while the read waits must not end it; only Close does.
  p.a->SetReadDeadline(base::Time{}).IgnoreError();
  ASSERT_FALSE(p.a->Close());
  r.join();
  EXPECT_EQ(read_err, base::ErrClosed);
  EXPECT_EQ(p.a->Close(), base::ErrClosed);
  char buf[4];
  EXPECT_EQ(p.b->Read(buf, sizeof buf).error(), base::ErrEOF);
}

}  // namespace
}  // namespace norvak::netconn
