/*
 * Checks a connected pair of stream ends: New gives one end, OtherEnd the one facing it, and bytes
 * written to either are read from the other. Without a buffer size a write lasts until the peer
 * has read all of it, so reader and writer need separate threads. With a size, a write that fits
 * returns before any read and both can share the test's thread. ReadOnce turns the outcome of a
 * read into a string, so data and errors are compared alike.
 */
#include "common/pkg/loopback/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace norvak::loopback {
namespace {

// Makes a single Read and trims the buffer to the count it returned, so a short read shows up as a
// short string.
std::string ReadOnce(netconn::Conn& c, size_t n) {
  std::string buf(n, '\0');
  auto got = c.Read(buf.data(), n);
  if (!got.ok()) return "ERR:" + got.error().Message();
  buf.resize(*got);
  return buf;
}

TEST(Loopback, AddressesOfBothEnds) {
  auto first = New("1999");
  auto other = first->OtherEnd();
  EXPECT_EQ(first->LocalAddr().String(), "from 1999");
  EXPECT_EQ(first->RemoteAddr().String(), "to 1999");
  EXPECT_EQ(other->LocalAddr().String(), "to 1999");
  EXPECT_EQ(other->RemoteAddr().String(), "from 1999");
  for (const auto& a : {first->LocalAddr(), first->RemoteAddr(), other->LocalAddr(), other->RemoteAddr()}) {
    EXPECT_EQ(a.Network(), "loopback");
  }
}

TEST(Loopback, WriteReturnsOnlyOnceEverythingWasRead) {
  auto first = New("x");
  auto other = first->OtherEnd();
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    auto n = first->Write("0123456789", 10);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 10u);
    returned = true;
  });
  EXPECT_EQ(ReadOnce(*other, 4), "0123");
  EXPECT_EQ(ReadOnce(*other, 4), "4567");
  // Two of the ten bytes are still unread here, so this holds however the threads are scheduled.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ReadOnce(*other, 4), "89");
  // The flag is set only after Write returns, which may be later than the last read; the join
  // makes the next check certain.
  writer.join();
  EXPECT_TRUE(returned.load());
}

TEST(Loopback, CloseWriteEndsOneDirectionOnly) {
  auto first = New("x");
  auto other = first->OtherEnd();
  ASSERT_FALSE(first->CloseWrite());
  EXPECT_EQ(ReadOnce(*other, 8), "ERR:EOF");
  // Unbuffered, this write waits for the read below and would block the test if made on its own
  // thread.
  std::thread writer([&] { EXPECT_TRUE(other->Write("back", 4).ok()); });
  EXPECT_EQ(ReadOnce(*first, 8), "back");
  writer.join();
  EXPECT_FALSE(first->Write("x", 1).ok());
}

TEST(Loopback, CloseEndsBothDirections) {
  auto first = New("x");
  auto other = first->OtherEnd();
  ASSERT_FALSE(first->Close());
  EXPECT_EQ(ReadOnce(*other, 8), "ERR:EOF");
  auto w = other->Write("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), ErrClosedPipe);
  // The end that closed gets the closed-pipe error from its own read, where its peer got EOF.
  EXPECT_EQ(ReadOnce(*first, 8), "ERR:io: read/write on closed pipe");
}

TEST(Loopback, OwnCloseWakesAWaitingWriterAndReader) {
  auto first = New("x");
  auto other = first->OtherEnd();
  // A write nobody reads waits (deadlines never apply) until the reading side closes.
  first->SetDeadline(base::Now()).IgnoreError();
  std::thread writer([&] { EXPECT_FALSE(first->Write("abc", 3).ok()); });
  std::thread reader([&] { EXPECT_EQ(ReadOnce(*first, 4), "ERR:io: read/write on closed pipe"); });
  // Only makes it likelier that both threads are already waiting; the expected errors are the same
  // if Close comes first.
  std::this_thread::yield();
  first->Close().IgnoreError();
  writer.join();
  reader.join();
}


// A buffered pair: the writer goes on as soon as its bytes are buffered, the reader still gets
// every byte in order and the end of the stream only after them.
TEST(BufferedLoopback, AWriteWithinTheBufferReturnsBeforeAnyRead) {
  auto first = New("x", 16);
  auto other = first->OtherEnd();
  ASSERT_TRUE(first->Write("0123456789", 10).ok());
  ASSERT_TRUE(first->Write("ab", 2).ok());
  ASSERT_FALSE(first->CloseWrite());
  EXPECT_EQ(ReadOnce(*other, 4), "0123");
  // Twelve bytes fit the 16-byte buffer. Four are gone, so the remaining 6 + 2 come out of one
  // read although two writes put them in.
  EXPECT_EQ(ReadOnce(*other, 64), "456789ab");
  EXPECT_EQ(ReadOnce(*other, 8), "ERR:EOF");
  // The other direction is still open.
  ASSERT_TRUE(other->Write("back", 4).ok());
  EXPECT_EQ(ReadOnce(*first, 8), "back");
}

TEST(BufferedLoopback, EveryByteArrivesInOrderThroughASmallBuffer) {
  auto first = New("x", 4096);
  auto other = first->OtherEnd();
  std::string sent(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes and would look the same one 4096-byte buffer later; i /
  // 4099 shifts the pattern so that such a slip shows.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 + i / 4099);
  std::thread writer([&] {
    // Writes of odd sizes, several larger than the buffer, wrap around it.
    size_t at = 0;
    // Sizes run 1, 4, 13, 40, 121 and so on up to 9841, then stay within 1 to 10007.
    for (size_t k = 1; at < sent.size(); k = k * 3 % 10007 + 1) {
      const size_t n = std::min(k, sent.size() - at);
      auto w = first->Write(sent.data() + at, n);
      ASSERT_TRUE(w.ok());
      ASSERT_EQ(*w, n);
      at += n;
    }
    first->CloseWrite().IgnoreError();
  });
  std::string got;
  for (size_t k = 1;; k = k * 5 % 9001 + 1) {
    std::string part = ReadOnce(*other, k);
    if (part == "ERR:EOF") break;
    ASSERT_FALSE(part.starts_with("ERR:")) << part;
    got += part;
  }
  writer.join();
  EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size() << " bytes, or out of order";
}

TEST(BufferedLoopback, TheReadersCloseFailsAWriterWaitingForRoomAndEveryWriteAfter) {
  auto first = New("x", 8);
  auto other = first->OtherEnd();
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    auto w = first->Write("0123456789abcdef", 16);  // more than the buffer: waits for room
    EXPECT_FALSE(w.ok());
    if (!w.ok()) {
      EXPECT_EQ(w.error(), ErrClosedPipe);
    }
    failed = true;
  });
  // With 16 bytes for a buffer of 8 and no reader, the write cannot succeed, whether this runs
  // before or after it starts.
  other->Close().IgnoreError();
  writer.join();
  EXPECT_TRUE(failed.load());
  auto w = first->Write("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), ErrClosedPipe);
  EXPECT_EQ(ReadOnce(*first, 8), "ERR:EOF");  // the closed end's own writes have ended too
}

}  // namespace
}  // namespace norvak::loopback
