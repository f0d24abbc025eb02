/*
 * Runs StdCopy and Combined over byte streams held in memory, with no socket behind them. Frame
 * and RawHeader build the input, a Source serves it in pieces of a chosen size and then ends as it
 * is told to, and a Sink keeps what a destination was given. The closures that Source and Sink
 * hand out point back at the object, which must stay alive and in place until the copy is over. A
 * run uses up its Source, so the tests build a new one for each copy.
 */
#include "engineclient/stdcopy/stdcopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace norvak::engineclient::stdcopy {
namespace {

std::string Frame(StdType t, std::string_view payload) {
  std::string out;
  AppendFrame(out, t, payload);
  return out;
}

// Builds a header by hand, so its length can disagree with the bytes that follow, which Frame
// cannot do. The length goes out highest byte first: 10 becomes 0, 0, 0, 10.
std::string RawHeader(uint8_t stream, uint32_t len) {
  return std::string{char(stream), 0, 0, 0, char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
}

// A source over fixed bytes that hands out at most chunk bytes per read, then a final error.
struct Source {
  std::string data;
  size_t chunk = SIZE_MAX;
  // Returned by each read once the data is used up; an error other than ErrEOF plays a connection
  // that breaks.
  base::Error end = base::ErrEOF;
  size_t pos = 0;
  // Counts the reads that return end too, so 0 proves that the source was not touched.
  int reads = 0;

  Reader reader() {
    return [this](char* buf, size_t n) -> base::Result<size_t> {
      ++reads;
      if (pos == data.size()) return end;
      // With chunk 3, n 8 and 10 bytes left this takes 3. The last bound keeps pos from passing
      // data.size(), so the equality test above is enough to see the end.
      size_t take = std::min({n, chunk, data.size() - pos});
      std::copy_n(data.data() + pos, take, buf);
      pos += take;
      return take;
    };
  }
};

// A destination collecting what it is given, one entry per write.
struct Sink {
  std::vector<std::string> writes;
  Writer writer() {
    return [this](std::string_view d) -> base::Result<size_t> {
      writes.emplace_back(d);
      return d.size();
    };
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

TEST(StdCopyTest, SplitsStreams) {
  const std::string big(100'000, 'x');
  struct Case {
    std::string name;
    std::string stream;
    size_t chunk;
    // Payload bytes of both streams without their headers: "hello" and "bad" give 5 + 3 = 8. A
    // payload cut short adds nothing, and an unknown stream byte gives 0 even though "ok" was
    // already delivered.
    int64_t written;
    std::string out, err, error;
  };
  const std::vector<Case> cases = {
      {"stdout and stderr", Frame(StdType::Stdout, "hello") + Frame(StdType::Stderr, "bad"), SIZE_MAX, 8, "hello",
       "bad", ""},
      {"stdin goes to out", Frame(StdType::Stdin, "in"), SIZE_MAX, 2, "in", "", ""},
      {"frames split across one-byte reads",
       Frame(StdType::Stdout, "ab") + Frame(StdType::Stderr, "cde") + Frame(StdType::Stdout, "f"), 1, 6, "abf",
       "cde", ""},
      {"frames split across odd reads", Frame(StdType::Stdout, "0123456789") + Frame(StdType::Stderr, "x"), 3, 11,
       "0123456789", "x", ""},
      {"empty frame", Frame(StdType::Stdout, "") + Frame(StdType::Stdout, "z"), SIZE_MAX, 1, "z", "", ""},
      {"empty stream", "", SIZE_MAX, 0, "", "", ""},
      {"header cut short", Frame(StdType::Stdout, "12") + RawHeader(1, 4).substr(0, 5), SIZE_MAX, 2, "12", "", ""},
      {"payload cut short", Frame(StdType::Stdout, "12") + RawHeader(2, 10) + "abc", 2, 2, "12", "", ""},
      {"large frame grows the buffer", Frame(StdType::Stdout, big) + Frame(StdType::Stderr, "e"), 4096, 100'001, big,
       "e", ""},
      {"unknown stream byte", Frame(StdType::Stdout, "ok") + RawHeader(7, 1) + "z", SIZE_MAX, 0, "ok", "",
       "Unrecognized input header: 7"},
      {"system error after output", Frame(StdType::Stdout, "0123456789") + Frame(StdType::Systemerr, "boom"),
       SIZE_MAX, 10, "0123456789", "", "error from daemon in stream: boom"},
      {"garbage length", RawHeader(1, 0xFFFFFFF0u) + "abc", SIZE_MAX, 0, "", "",
       "stdcopy: frame of 4294967280 bytes is larger than the limit of 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src{c.stream, c.chunk};
    Sink out, err;
    CopyResult r = StdCopy(out.writer(), err.writer(), src.reader());
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.error);
    EXPECT_EQ(out.all(), c.out);
    EXPECT_EQ(err.all(), c.err);
  }
}

// The source gives at most 1000 bytes per read, so the first payload takes at least 100 reads, yet
// it must reach the writer as a single write.
TEST(StdCopyTest, WritesEachPayloadInOnePiece) {
  const std::string big(100'000, 'y');
  Source src{Frame(StdType::Stdout, big) + Frame(StdType::Stdout, "tail"), 1000};
  Sink out, err;
  CopyResult r = StdCopy(out.writer(), err.writer(), src.reader());
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0], big);
  EXPECT_EQ(out.writes[1], "tail");
}

TEST(StdCopyTest, ZeroCountReadEndsCleanly) {
  Source src{Frame(StdType::Stderr, "e")};
  // Turns the source's ErrEOF into a count of 0, the other way a Reader may end. Each call makes a
  // new closure, but the position lives in src, so reading goes on where it stopped.
  Reader zero_at_end = [&src](char* buf, size_t n) -> base::Result<size_t> {
    auto r = src.reader()(buf, n);
    if (!r.ok()) return size_t{0};
    return r;
  };
  Sink out, err;
  CopyResult r = StdCopy(out.writer(), err.writer(), zero_at_end);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.written, 1);
  EXPECT_EQ(err.all(), "e");
}

TEST(StdCopyTest, FailuresReturnZeroCount) {
  const base::Error broken = base::Error::New("connection reset");
  Writer failing = [&](std::string_view) -> base::Result<size_t> { return broken; };
  // Takes half and reports no error: 2 of the 4 bytes of "abcd", which StdCopy must turn into
  // ErrShortWrite.
  Writer short_writer = [](std::string_view d) -> base::Result<size_t> { return d.size() / 2; };
  struct Case {
    std::string name;
    std::string stream;
    // The write cases use ErrEOF here, so that only the writer can cause the failure.
    base::Error read_end;
    bool fail_err_writer;
    bool short_out;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"read error inside a header", Frame(StdType::Stdout, "ab") + "\x01\x00", broken, false, false, broken},
      {"read error inside a payload", Frame(StdType::Stdout, "ab") + RawHeader(1, 9) + "abc", broken, false, false,
       broken},
      {"write error", Frame(StdType::Stdout, "ab") + Frame(StdType::Stderr, "cd"), base::ErrEOF, true, false, broken},
      {"short write", Frame(StdType::Stdout, "abcd"), base::ErrEOF, false, true, ErrShortWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src{c.stream, SIZE_MAX, c.read_end};
    Sink out, err;
    CopyResult r = StdCopy(c.short_out ? short_writer : out.writer(), c.fail_err_writer ? failing : err.writer(),
                           src.reader());
    // Zero even where an earlier frame "ab" was written in full: a failure drops the count.
    EXPECT_EQ(r.written, 0);
    EXPECT_TRUE(base::Is(r.err, c.want)) << r.err.Message();
  }
}

TEST(StdCopyTest, CombinedKeepsTheFramesOrderAndEndsWithAnEnginesError) {
  Source both{Frame(StdType::Stdout, "out 1\n") + Frame(StdType::Stderr, "err\n") + Frame(StdType::Stdout, "out 2\n"), 3};
  auto got = Combined(both.reader());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "out 1\nerr\nout 2\n");
  Source failed{Frame(StdType::Stdout, "x") + Frame(StdType::Systemerr, "engine broke")};
  auto err = Combined(failed.reader());
  // The "x" that came before the system error is not handed back; the result holds just the error.
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "error from daemon in stream: engine broke");
}

TEST(StdCopyTest, RefusesMissingWriter) {
  Source src{Frame(StdType::Stderr, "e")};
  Sink out;
  CopyResult r = StdCopy(out.writer(), Writer{}, src.reader());
  EXPECT_EQ(r.err.Message(), "stdcopy: both the output and the error writer must be given");
  // The writers are checked before the first read, so a refused call consumes nothing from the
  // source.
  EXPECT_EQ(src.reads, 0);
}

}  // namespace
}  // namespace norvak::engineclient::stdcopy
