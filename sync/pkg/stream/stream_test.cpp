/*
 * Checks the stream adapters, LineProcessor and BufferedWriter against in-memory fakes. Partial is
 * a writer that accepts a limited number of bytes per call, and Recording is a hash that keeps its
 * input readable. The tests compare returned counts and errors with what reached the fakes, the
 * callback or the log, so a wrong result and a wrong side effect show up separately.
 */
#include "sync/pkg/stream/stream.h"

#include <gtest/gtest.h>

namespace norvak::sync::stream {
namespace {

class Partial final : public Writer {
 public:
  // The limit applies to each call, not to the total, so got can grow past accept_ over several
  // writes.
  explicit Partial(size_t accept) : accept_(accept) {}
  IOResult Write(const uint8_t* p, size_t n) override {
    size_t k = std::min(n, accept_);
    got.append(reinterpret_cast<const char*>(p), k);
    return {k, k < n ? base::Error::New("short") : base::Error()};
  }
  std::string got;

 private:
  size_t accept_;
};

class Recording final : public Hash {
 public:
  // Keeps the raw bytes instead of a digest, so a test can compare exactly what was hashed.
  void Write(const uint8_t* p, size_t n) override { seen.append(reinterpret_cast<const char*>(p), n); }
  void Sum(std::vector<uint8_t>&) override {}
  void Reset() override { seen.clear(); }
  size_t Size() const override { return 0; }
  size_t BlockSize() const override { return 1; }
  std::string seen;
};

TEST(Adapters, HashedWriterHashesWhatWasAccepted) {
  Partial w(3);
  Recording h;
  auto hw = NewHashedWriter(&w, &h);
  auto res = hw->Write("abcde");
  EXPECT_EQ(res.n, 3u);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(h.seen, "abc");
}

TEST(Adapters, LineProcessor) {
  std::vector<std::string> lines;
  LineProcessor p;
  p.Callback = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(p.Write("ab\r\ncd").n, 6u);
  EXPECT_EQ(lines, std::vector<std::string>{"ab"});
  // The first newline completes the "cd" left from the write before, the second gives an empty
  // line, and a carriage return inside a line stays.
  p.Write("\n\nx\ry\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "", "x\ry"}));

  LineProcessor limited;
  limited.Callback = [](std::string_view) {};
  auto big = limited.Write(std::string(65537, '\n'));
  EXPECT_EQ(big.n, 0u);
  EXPECT_EQ(big.err.Message(), "maximum buffer size exceed");
  // Exactly 65,536 bytes still fit, and without a newline all of them stay pending.
  EXPECT_FALSE(limited.Write(std::string(65536, 'a')).err);
  EXPECT_TRUE(limited.Write("a").err);  // pending bytes count towards the limit
  LineProcessor unlimited;
  unlimited.MaximumBufferSize = -1;
  EXPECT_FALSE(unlimited.Write(std::string(200000, 'a')).err);
}

TEST(Adapters, PreemptableWriter) {
  struct Case {
    uint64_t interval;
    int successes;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {2, 2}, {5, 5}}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the first write, so the successes count the writes let through before the
    // first look at the context.
    cancel();
    BytesWriter out;
    auto w = NewPreemptableWriter(&out, ctx, c.interval);
    int ok = 0;
    while (true) {
      auto res = w->Write("x");
      if (res.err) {
        EXPECT_TRUE(base::Is(res.err, ErrWritePreempted));
        break;
      }
      ok++;
    }
    EXPECT_EQ(ok, c.successes) << c.interval;
    EXPECT_EQ(out.bytes.size(), static_cast<size_t>(c.successes));
  }
}

TEST(Adapters, MultiCloserAndFlusher) {
  struct Step final : Closer, Flusher {
    explicit Step(std::vector<int>* log, int id, bool fail) : log(log), id(id), fail(fail) {}
    base::Error Close() override {
      log->push_back(id);
      return fail ? base::Error::New("close " + std::to_string(id)) : base::Error();
    }
    // Flush shares the log and failure of Close, so both runs compare the same steps: closing goes
    // on past the failing 2 to 3, flushing stops at 2.
    base::Error Flush() override { return Close(); }
    std::vector<int>* log;
    int id;
    bool fail;
  };
  std::vector<int> log;
  Step a(&log, 1, false), b(&log, 2, true), c(&log, 3, true);
  EXPECT_EQ(NewMultiCloser({&a, &b, &c})->Close().Message(), "close 2");
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  log.clear();
  EXPECT_EQ(NewMultiFlusher({&a, &b, &c})->Flush().Message(), "close 2");
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(Buffers, BufferedWriterKeepsWhatItCouldNotWrite) {
  Partial w(4);
  BufferedWriter b(&w, 8);
  EXPECT_FALSE(b.Write("abcdef").err);
  // Six bytes meet a writer that takes four, so the failure appears only at the flush.
  auto err = b.Flush();
  EXPECT_TRUE(err);
  EXPECT_EQ(w.got, "abcd");
  EXPECT_EQ(b.Write("x").err, err);  // the failure sticks
}

}  // namespace
}  // namespace norvak::sync::stream
