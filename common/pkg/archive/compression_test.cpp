#include "common/pkg/archive/compression.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/pkg/archive/archive_testing.h"
#include "common/pkg/archive/extract.h"

namespace norvak::archive {
namespace {

using testing::ScratchDir;
using testing::Tree;


std::string ReadAllOf(httpclient::ReadCloser& r) {
  auto all = httpclient::ReadAll(r);
  EXPECT_TRUE(all.ok()) << all.error().Message();
  return all.ok() ? *all : "";
}

TEST(DetectCompression, ByTheFirstBytes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view head;
    Compression want;
  } cases[] = {
      {"BZh91AY"sv, Compression::Bzip2},
      {"\x1f\x8b\x08\x00"sv, Compression::Gzip},
      {"\x1f\x8b\x07\x00"sv, Compression::Uncompressed},
      {"\xfd\x37\x7a\x58\x5a\x00\x00"sv, Compression::Xz},
      {"\xfd\x37\x7a\x58\x5a"sv, Compression::Uncompressed},
      {"\x28\xb5\x2f\xfd"sv, Compression::Zstd},
      {"\x50\x2a\x4d\x18\x00\x00\x00\x00"sv, Compression::Zstd},
      {"\x5f\x2a\x4d\x18\x00\x00\x00\x00"sv, Compression::Zstd},
      {"\x5f\x2a\x4d\x18\x00\x00\x00"sv, Compression::Uncompressed},
      {"\x60\x2a\x4d\x18\x00\x00\x00\x00"sv, Compression::Uncompressed},
      {""sv, Compression::Uncompressed},
      {"ustar\0"sv, Compression::Uncompressed},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectCompression(c.head), c.want) << base::Sprintf("%q", c.head);
}

// Archives made by GNU tar and compressed by each real tool extract to the same tree, through
// the external programs and through the decoders built in.
TEST(DecompressStream, ArchivesOfTheRealTools) {
  ScratchDir scratch;
  testing::Shell("set -e; cd " + scratch.path() + "; mkdir -p src/sub; head -c 300000 /dev/urandom > src/big;"
      "echo hello > src/sub/small; ln -s small src/sub/link; tar -C src -cf plain.tar .;"
      "gzip -c plain.tar > t.gzip; pigz -c plain.tar > t.pigz; xz -c plain.tar > t.xz; zstd -q -c plain.tar > t.zst;"
      "bzip2 -c plain.tar > t.bz2; cat t.gzip t.gzip > t.gz2; cat t.bz2 t.bz2 > t.bz22; cat t.zst t.zst > t.zst2");
  const std::string plain = testing::ReadFile(scratch / "plain.tar");
  struct Case {
    const char* file;
    const char* disablePigz;  // TAVRO_DISABLE_PIGZ, or null
  } cases[] = {
      {"plain.tar", nullptr}, {"t.gzip", nullptr}, {"t.gzip", "1"}, {"t.pigz", "true"}, {"t.pigz", "yes"},
      {"t.xz", nullptr},      {"t.zst", nullptr},  {"t.bz2", nullptr}, {"t.gz2", "1"}, {"t.bz22", nullptr},
      {"t.zst2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.disablePigz ? c.disablePigz : "-"));
    if (c.disablePigz) {
      ::setenv("TAVRO_DISABLE_PIGZ", c.disablePigz, 1);
    } else {
      ::unsetenv("TAVRO_DISABLE_PIGZ");
    }
    auto s = DecompressStream(httpclient::StringBody(testing::ReadFile(scratch / c.file)));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    char none[1];
    auto zero = (*s)->Read(none, 0);  // an empty read neither blocks nor ends the stream
    ASSERT_TRUE(zero.ok()) << zero.error().Message();
    EXPECT_EQ(*zero, 0u);
    std::string got = ReadAllOf(**s);
    // Concatenated streams give the archive twice; the tar reader stops at the first end.
    EXPECT_EQ(got.substr(0, plain.size()), plain);
    EXPECT_EQ(got.size() % plain.size(), 0u);
    EXPECT_FALSE((*s)->Close());
    EXPECT_FALSE((*s)->Close());  // a second close is harmless

    const std::string dest = scratch / (std::string("out-") + c.file);
    ASSERT_FALSE(Untar(httpclient::StringBody(testing::ReadFile(scratch / c.file)), dest, nullptr));
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"big", "sub", "sub/link", "sub/small"}));
    EXPECT_EQ(testing::ReadFile(dest + "/big"), testing::ReadFile(scratch / "src/big"));
    testing::Shell("rm -rf " + dest);
  }
  ::unsetenv("TAVRO_DISABLE_PIGZ");
}

TEST(DecompressStream, FailuresOfTheDecoders) {
  ScratchDir scratch;
  testing::Shell("set -e; cd " + scratch.path() + "; head -c 100000 /dev/urandom > data; xz -c data > d.xz; gzip -c data > d.gz;"
      "zstd -q -c data > d.zst; bzip2 -c data > d.bz2");
  auto corrupt = [&](const char* file) {
    std::string s = testing::ReadFile(scratch / file);
    for (size_t i = s.size() / 2; i < s.size() / 2 + 64; i++) s[i] = static_cast<char>(s[i] ^ 0x5a);
    return s;
  };
  // A failing program's exit and its standard error are the read error.
  {
    auto s = DecompressStream(httpclient::StringBody(corrupt("d.xz")));
    ASSERT_TRUE(s.ok());
    auto all = httpclient::ReadAll(**s);
    ASSERT_FALSE(all.ok());
    EXPECT_NE(all.error().Message().find("exit status 1: xz: (stdin): "), std::string::npos) << all.error().Message();
    EXPECT_FALSE((*s)->Close());
  }
  for (const char* file : {"d.gz", "d.zst", "d.bz2"}) {
    SCOPED_TRACE(file);
    ::setenv("TAVRO_DISABLE_PIGZ", "1", 1);
    auto s = DecompressStream(httpclient::StringBody(corrupt(file)));
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(httpclient::ReadAll(**s).ok());
    EXPECT_FALSE((*s)->Close());
  }
  // A stream cut short is an error too, not a short archive.
  for (const char* file : {"d.gz", "d.zst", "d.bz2"}) {
    SCOPED_TRACE(std::string("truncated ") + file);
    std::string s = testing::ReadFile(scratch / file);
    auto d = DecompressStream(httpclient::StringBody(s.substr(0, s.size() / 2)));
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(httpclient::ReadAll(**d).ok());
  }
  ::unsetenv("TAVRO_DISABLE_PIGZ");
  // The built-in gzip decoder reads the header at once.
  {
    ::setenv("TAVRO_DISABLE_PIGZ", "1", 1);
    auto s = DecompressStream(httpclient::StringBody(std::string("\x1f\x8b\x08\xff\xff", 5)));
    EXPECT_FALSE(s.ok());
    ::unsetenv("TAVRO_DISABLE_PIGZ");
  }
  // Without xz on the search path an xz stream cannot be read at all.
  {
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", scratch.path().c_str(), 1);
    auto s = DecompressStream(httpclient::StringBody(testing::ReadFile(scratch / "d.xz")));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("xz"), std::string::npos) << s.error().Message();
  }
}

// A program that gives up before it has read its input fails the stream; the rest of the input
// that can no longer be written to it does not end this process.
TEST(DecompressStream, AProgramThatStopsReadingEarly) {
  std::string garbage("\xfd\x37\x7a\x58\x5a\x00", 6);
  garbage += std::string(8 << 20, 'x');
  auto s = DecompressStream(httpclient::StringBody(garbage));
  ASSERT_TRUE(s.ok());
  auto all = httpclient::ReadAll(**s);
  ASSERT_FALSE(all.ok());
  EXPECT_NE(all.error().Message().find("xz: (stdin)"), std::string::npos) << all.error().Message();
  EXPECT_FALSE((*s)->Close());
}

// Which gzip decoder runs: an "unpigz" on the search path that always fails shows when it is used.
TEST(DecompressStream, TheGzipDecoderChosen) {
  ScratchDir scratch;
  testing::Shell("cd " + scratch.path() + " && printf '#!/bin/sh\\necho refused >&2\\nexit 3\\n' > unpigz &&"
                 " chmod +x unpigz && mkdir empty && echo hello | gzip -c > h.gz");
  const std::string gz = testing::ReadFile(scratch / "h.gz");
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  struct Case {
    const char* disablePigz;  // null: unset
    bool onPath;
    bool wantProgram;
  } cases[] = {
      {nullptr, true, true}, {"", true, true},       {"yes", true, true}, {"0", true, true},
      {"1", true, false},    {"True", true, false}, {nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.disablePigz ? c.disablePigz : "unset") + (c.onPath ? " on path" : " not on path"));
    if (c.disablePigz) {
      ::setenv("TAVRO_DISABLE_PIGZ", c.disablePigz, 1);
    } else {
      ::unsetenv("TAVRO_DISABLE_PIGZ");
    }
    // Not on the search path: a search path of an empty folder alone.
    ::setenv("PATH", c.onPath ? (scratch.path() + ":" + saved).c_str() : (scratch / "empty").c_str(), 1);
    auto s = DecompressStream(httpclient::StringBody(gz));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto all = httpclient::ReadAll(**s);
    if (c.wantProgram) {
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().Message(), "exit status 3: refused\n");
    } else {
      ASSERT_TRUE(all.ok()) << all.error().Message();
      EXPECT_EQ(*all, "hello\n");
    }
    EXPECT_FALSE((*s)->Close());
  }
  ::unsetenv("TAVRO_DISABLE_PIGZ");
}

TEST(DecompressStream, EmptyAndShortStreams) {
  for (std::string in : {std::string(), std::string("BZ"), std::string("\x1f\x8b", 2)}) {
    auto s = DecompressStream(httpclient::StringBody(in));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(ReadAllOf(**s), in);
  }
  ScratchDir scratch;
  EXPECT_FALSE(Untar(httpclient::StringBody(""), scratch / "d", nullptr));
  EXPECT_EQ(Untar(nullptr, scratch / "d", nullptr).Message(), "Empty archive");
}

// Closing the stream of a program that has not finished stops it and its waiter at once.
TEST(DecompressStream, CloseStopsTheProgram) {
  ScratchDir scratch;
  testing::Shell("head -c 50000000 /dev/zero | xz -1 -c > " + (scratch / "z.xz"));
  auto s = DecompressStream(httpclient::StringBody(testing::ReadFile(scratch / "z.xz")));
  ASSERT_TRUE(s.ok());
  char buf[4096];
  ASSERT_TRUE((*s)->Read(buf, sizeof buf).ok());
  EXPECT_FALSE((*s)->Close());
}

}  // namespace
}  // namespace norvak::archive
