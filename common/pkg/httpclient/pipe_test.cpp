#include "common/pkg/httpclient/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace norvak::httpclient {
namespace {

std::string ReadN(ReadCloser& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(out.data() + got, n - got);
    EXPECT_TRUE(k.ok());
    if (!k.ok()) break;
    got += *k;
  }
  out.resize(got);
  return out;
}

// A write hands over its bytes in the order written and returns only once they are all taken.
TEST(Pipe, WriteWaitsForTheReader) {
  auto [reader, writer] = Pipe();
  std::atomic<bool> first_done = false;
  std::thread t([&, w = writer] {
    auto n = w->Write("hello");
    first_done = true;
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(*w->Write(" world"), 6u);
    w->Close();
  });
  EXPECT_EQ(ReadN(*reader, 3), "hel");
  EXPECT_FALSE(first_done);
  EXPECT_EQ(ReadAll(*reader).value(), "lo world");
  t.join();
  EXPECT_TRUE(first_done);
  // The end stays the end.
  char c;
  EXPECT_EQ(reader->Read(&c, 1).error(), base::ErrEOF);
}

// Both kinds of pipe, the buffered one with a buffer smaller than the writes.
struct Kind {
  std::string name;
  std::function<std::pair<Body, std::shared_ptr<PipeWriter>>()> make;
};
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {{"unbuffered", [] { return Pipe(); }}, {"buffered", [] { return BufferedPipe(2); }}};
  return k;
}

// A buffered write returns once its bytes are in the buffer, so a producer runs ahead of its
// reader by that much and no more, and the bytes still arrive in order.
TEST(Pipe, ABufferedWriteRunsAheadByItsBuffer) {
  auto [reader, writer] = BufferedPipe(4);
  EXPECT_EQ(*writer->Write("abc"), 3u);  // nobody reads yet
  std::thread t([w = writer] {
    EXPECT_EQ(*w->Write("defgh"), 5u);  // waits for room
    w->CloseWithError(base::Error::New("done"));
  });
  EXPECT_EQ(ReadN(*reader, 8), "abcdefgh");
  t.join();
  char c;
  EXPECT_EQ(reader->Read(&c, 1).error().Message(), "done");
}

TEST(Pipe, Ends) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    std::function<void(PipeWriter&)> end;
    base::Error want;
  };
  const Case cases[] = {
      {"close", [](PipeWriter& w) { w.Close(); }, base::ErrEOF},
      {"close with an error", [&](PipeWriter& w) { w.CloseWithError(boom); }, boom},
      {"only the first close counts", [&](PipeWriter& w) { w.CloseWithError(boom); w.Close(); }, boom},
  };
  for (const Kind& kind : kinds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.name);
      auto [reader, writer] = kind.make();
      std::thread t([&, w = writer] {
        EXPECT_TRUE(w->Write("data").ok());
        c.end(*w);
      });
      EXPECT_EQ(ReadN(*reader, 4), "data");
      char buf[8];
      EXPECT_EQ(reader->Read(buf, sizeof(buf)).error(), c.want);
      t.join();
      // Writing after one's own close fails.
      EXPECT_EQ(writer->Write("x").error(), ErrClosedPipe);
    }
  }
}

// A reader that goes away releases a waiting writer, and a writer that goes away ends the stream.
TEST(Pipe, OneSideGoesAway) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    {
      auto [reader, writer] = kind.make();
      std::thread t([w = writer] {
        EXPECT_EQ(w->Write("never read in full").error(), ErrClosedPipe);
        EXPECT_EQ(w->Write("later").error(), ErrClosedPipe);
      });
      EXPECT_EQ(ReadN(*reader, 5), "never");
      reader->Close().IgnoreError();
      t.join();
      char c;
      EXPECT_EQ(reader->Read(&c, 1).error(), ErrClosedPipe);
    }
    {
      auto [reader, writer] = kind.make();
      writer.reset();
      char c;
      EXPECT_EQ(reader->Read(&c, 1).error(), base::ErrEOF);
    }
  }
}

}  // namespace
}  // namespace norvak::httpclient
