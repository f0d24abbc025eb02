/*
 * Tests the key description parser and the escape reader. The reader gets its input from a queue
 * of chunks, so each test decides where one read ends and the next begins, which is where
 * held-back bytes matter. Expected values are raw bytes: 0x10 and 0x11 are ctrl-p and ctrl-q.
 */
#include "cli/term/escape.h"

#include <gtest/gtest.h>

#include <deque>

namespace norvak::cli::term {
namespace {

TEST(ToBytesTest, Descriptions) {
  struct Case {
    std::string keys, want, err;
  } cases[] = {
      {"ctrl-p,ctrl-q", "\x10\x11", ""},
      {"a,DEL", "a\x7f", ""},
      {"ctrl-@,ctrl-_,ctrl-\\", std::string("\0\x1f\x1c", 3), ""},
      {"Ctrl-P", "", "Unknown character: 'Ctrl-P'"},
      {"ctrl-p,,ctrl-q", "", "Unknown character: ''"},
  };
  for (const Case& c : cases) {
    auto got = ToBytes(c.keys);
    // An empty err marks a row that must parse.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.keys << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.keys;
    } else {
      ASSERT_FALSE(got.ok()) << c.keys;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Hands out one queued chunk per read.
struct chunks {
  std::deque<std::string> queue;
  base::Partial<size_t> operator()(char* p, size_t n) {
    if (queue.empty()) return {0, base::ErrEOF};
    std::string& c = queue.front();
    const size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, p);
    c.erase(0, k);
    // A chunk larger than the buffer stays at the front for the next read; two chunks are never
    // merged into one read.
    if (c.empty()) queue.pop_front();
    return {k, {}};
  }
};

TEST(EscapeProxyTest, SequenceInOneRead) {
  // The queue is shared through a pointer because std::function may copy the lambda, and the
  // copies must draw from one queue.
  auto src = std::make_shared<chunks>(chunks{{std::string("\x01\x10\x11\x02")}});
  EscapeProxy r("\x10\x11", [src](char* p, size_t n) { return (*src)(p, n); });
  char buf[16];
  auto [n, err] = r.Read(buf, sizeof buf);
  // The byte before the sequence is delivered along with the error; the 02 after it is not.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], '\x01');
  EXPECT_TRUE(base::Is(err, EscapeError()));
  auto [n2, err2] = r.Read(buf, sizeof buf);
  EXPECT_EQ(n2, 0u);
  EXPECT_TRUE(base::Is(err2, EscapeError()));
}

TEST(EscapeProxyTest, HeldBackByteComesBack) {
  auto src = std::make_shared<chunks>(chunks{{std::string("\x01\x10"), std::string("\x03")}});
  EscapeProxy r("\x10\x11", [src](char* p, size_t n) { return (*src)(p, n); });
  char buf[3];
  auto [n, err] = r.Read(buf, 3);
  // The 10 could begin the sequence, so just the 01 is handed out.
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(err);
  auto [n2, err2] = r.Read(buf, 3);
  ASSERT_EQ(n2, 2u);
  // The 03 breaks the match, and the 10 held since the first read is put in front of it.
  EXPECT_EQ(std::string(buf, 2), "\x10\x03");
  EXPECT_FALSE(err2);
}

// A sequence begun in one read, continued in the next and broken there: each byte comes back
// once, in its order.
TEST(EscapeProxyTest, ASequenceBrokenInTheReadThatContinuedItComesBackOnce) {
  auto src = std::make_shared<chunks>(chunks{{std::string("\x01\x10"), std::string("\x11\x03")}});
  EscapeProxy r("\x10\x11\x7f", [src](char* p, size_t n) { return (*src)(p, n); });
  std::string out;
  char buf[8];
  // The second read matches 11 and then fails on 03 with two bytes matched, one of them from the
  // first read. Just that one is put back, giving 10 11 03. The third read meets the end of the
  // input and stops the loop.
  for (int i = 0; i < 4; ++i) {
    auto [n, err] = r.Read(buf, sizeof buf);
    out.append(buf, n);
    if (err) break;
  }
  EXPECT_EQ(out, std::string("\x01\x10\x11\x03"));
}

TEST(EscapeProxyTest, BrokenSequenceIsNotANewStart) {
  auto src = std::make_shared<chunks>(chunks{{std::string("\x10\x10\x11")}});
  EscapeProxy r("\x10\x11", [src](char* p, size_t n) { return (*src)(p, n); });
  char buf[8];
  auto [n, err] = r.Read(buf, sizeof buf);
  // The second 10 breaks the match and is not tried as a new start, so the 11 after it completes
  // nothing and all three bytes pass.
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(err);
}

TEST(EscapeProxyTest, NoKeysPassesThrough) {
  auto src = std::make_shared<chunks>(chunks{{std::string("\x10\x11xy")}});
  EscapeProxy r("", [src](char* p, size_t n) { return (*src)(p, n); });
  char buf[8];
  auto [n, err] = r.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "\x10\x11xy");
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace norvak::cli::term
