/*
 * Checks the ZIP writer from outside: archives are built through StringSink, FdSink or a sink that
 * fails, and judged by Python's zipfile, unzip and zipinfo, which must be installed. The main test
 * builds the listing it expects while it writes each entry, then compares it with what Python
 * prints. The other tests cover counts and sizes past the classic ZIP limits, errors that stick
 * and calls made out of order. Each test declares its sink before the writer, which keeps a
 * reference to it, so the writer is destroyed first.
 */
#include "common/pkg/zipstream/writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"

namespace norvak::zipstream {
namespace {

using std::chrono::system_clock;

// 03:25:07 UTC, or 1767237907 in Unix seconds, the figure the expected listings spell out. The odd
// second matters: DOS time cannot hold it, so the two kinds of timestamp must come out different.
const system_clock::time_point kWhen = system_clock::from_time_t(1767225600 + 3 * 3600 + 25 * 60 + 7);  // 2026-01-01

// A temporary folder removed with the fixture.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six Xs in place, so the template must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/zipstream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Save(const std::string& bytes, const std::string& name = "a.zip") {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before another program opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

struct Ran {
  int code = 0;
  std::string out;
};

Ran Exec(std::vector<std::string> argv) {
  base::Command c(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto [out, err] = c.CombinedOutput();
  // An error whose exit code reads 0 becomes -1, so code is 0 only when the command reported no
  // error.
  return {err ? (c.ExitCode() == 0 ? -1 : c.ExitCode()) : 0, out};
}

// Python's reader lists each entry as: name, size, CRC-checked content digest, flag bits,
// the DOS time as the reader decodes it, and the extended timestamp found in the local and
// central extra fields.
constexpr const char* kPyList = R"(
import sys, zipfile, hashlib, struct
def ext(extra):
    i = 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack('<HH', extra[i:i+4])
        if tag == 0x5455:
            return str(struct.unpack('<I', extra[i+5:i+9])[0])
        i += 4 + size
    return '-'
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit('bad entry ' + bad)
    f = open(sys.argv[1], 'rb')
    for i in z.infolist():
        data = z.read(i)
        f.seek(i.header_offset + 26)
        n, m = struct.unpack('<HH', f.read(4))
        f.seek(n, 1)
        local = ext(f.read(m))
        print(i.filename, i.file_size, hashlib.sha256(data).hexdigest()[:12], hex(i.flag_bits),
              i.compress_type, '%04d-%02d-%02dT%02d:%02d:%02d' % i.date_time, local, ext(i.extra))
)";

std::string Sha12(const std::string& data) {
  base::Command c("python3", {"-c", "import sys,hashlib;print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest()[:12])"});
  std::string in = data;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  c.Stdin = base::Stdio::Fd(fds[0]);
  // The content goes in from a second thread because a pipe holds a limited amount: 300000 bytes
  // written before the child starts reading would block.
  auto w = std::thread([&] {
    EXPECT_EQ(::write(fds[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
    // Closing the write end gives the child its end of input; without it the child's read() would
    // keep waiting.
    close(fds[1]);
  });
  auto [out, err] = c.Output();
  w.join();
  close(fds[0]);
  EXPECT_FALSE(err) << err.Message();
  return out.substr(0, out.find('\n'));
}

std::string LocalTime(system_clock::time_point t) {
  const time_t s = system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&s, &tm);
  char buf[32];
  // Index 18 of this fixed 19-character form is the last digit of the seconds; clearing its low
  // bit turns 07 into 06.
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // DOS time keeps even seconds.
  buf[18] = static_cast<char>('0' + ((buf[18] - '0') & ~1));
  return buf;
}

// Bytes Deflate cannot shrink (xorshift).
std::string Noise(size_t n) {
  std::string out(n, '\0');
  // Fixed, so each run sees the same bytes, and not zero, because xorshift never leaves zero.
  uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// What one case writes; each entry is either streamed in pieces or pre-compressed.
struct Entry {
  std::string name;
  std::vector<std::string> pieces;
  // When set, the pieces are joined and go through Deflate and AddDeflated instead of Create and
  // Write.
  bool deflatedAhead = false;
};

TEST_F(ZipTest, ArchivesAreReadByUnzipAndPython) {
  const std::string big(300000, 'x');
  const std::string noisy = Noise(200000);
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    bool zip64 = false;
  };
  const std::vector<Case> cases = {
      {"empty archive", {}},
      {"empty entry", {{"empty.txt", {}}}},
      {"streamed in pieces", {{"backend/events.json", {"{\"a\":", "1}", "", "\n"}}}},
      {"same name twice", {{"x.log", {"one"}}, {"x.log", {"two"}}}},
      {"name beyond ASCII", {{"tâche/日本.txt", {"é"}}}},
      {"deflated ahead", {{"a.txt", {big}, true}, {"b.txt", {}, true}}},
      {"incompressible data across blocks", {{"noise.bin", {noisy}}, {"after.txt", {"after"}}}},
      {"mixed, in ZIP64 form", {{"a", {big}}, {"b", {"b"}, true}, {"c", {}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink sink;
    Writer w(sink, Options{.forceZip64 = c.zip64});
    std::string want;
    for (const auto& e : c.entries) {
      std::string content;
      for (const auto& p : e.pieces) content += p;
      if (e.deflatedAhead) {
        auto d = Deflate(content);
        ASSERT_TRUE(d.ok());
        ASSERT_FALSE(w.AddDeflated(e.name, kWhen, d.value()));
      } else {
        ASSERT_FALSE(w.Create(e.name, kWhen));
        for (const auto& p : e.pieces) ASSERT_FALSE(w.Write(p));
      }
      const bool utf8 = std::any_of(e.name.begin(), e.name.end(), [](char ch) { return ch & 0x80; });
      // One line in the form kPyList prints. Flag bit 3 (0x8) marks the data descriptor and bit 11
      // (0x800) a UTF-8 name, hence 0x808 for names beyond ASCII; the 8 after it is the Deflate
      // method. The pieces of backend/events.json add up to 5 + 2 + 0 + 1 = 8 bytes, so its line
      // starts with that name and 8.
      want += e.name + " " + std::to_string(content.size()) + " " + Sha12(content) + " " + (utf8 ? "0x808" : "0x8") +
              " 8 " + LocalTime(kWhen) + " 1767237907 1767237907\n";
    }
    ASSERT_FALSE(w.Close());
    // Offset counts buffered bytes as well, so the two agree only once Close has flushed.
    EXPECT_EQ(w.Offset(), sink.out.size());
    const std::string path = Save(sink.out);

    const Ran py = Exec({"python3", "-c", kPyList, path});
    EXPECT_EQ(py.code, 0) << py.out;
    EXPECT_EQ(py.out, want);
    const Ran t = Exec({"unzip", "-t", path});
    // unzip calls an archive without entries empty and answers 1 for it.
    if (c.entries.empty()) {
      EXPECT_NE(t.out.find("zipfile is empty"), std::string::npos) << t.out;
    } else {
      EXPECT_EQ(t.code, 0) << t.out;
      EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
    }
    const Ran info = Exec({"zipinfo", "-v", path});
    EXPECT_EQ(info.out.find("error"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("warning"), std::string::npos) << info.out;
    for (const auto& e : c.entries) {
      // These lines describe entries, so the loop skips them for the empty archive; each pass
      // searches the same full output.
      EXPECT_NE(info.out.find("file system or operating system of origin:      MS-DOS"), std::string::npos);
      EXPECT_NE(info.out.find("The local extra field has UTC/GMT modification time"), std::string::npos)
          << info.out;
      (void)e;
    }
    if (c.zip64) {
      EXPECT_NE(info.out.find("PKWARE 64-bit sizes"), std::string::npos) << info.out;
    }
  }
}

// More entries than the 16-bit count holds need the ZIP64 end records.
TEST_F(ZipTest, ManyEntries) {
  StringSink sink;
  Writer w(sink);
  // One compressed empty content is shared by all 70000 entries, so the test spends its time on
  // headers and the directory.
  auto empty = Deflate("");
  ASSERT_TRUE(empty.ok());
  for (int i = 0; i < 70000; ++i) {
    ASSERT_FALSE(w.AddDeflated("e" + std::to_string(i), kWhen, empty.value()));
  }
  ASSERT_FALSE(w.Close());
  const std::string path = Save(sink.out);
  const Ran py = Exec({"python3", "-c", "import sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);print(len(z.infolist()),z.testzip())", path});
  EXPECT_EQ(py.out, "70000 None\n");
  const Ran t = Exec({"unzip", "-tq", path});
  EXPECT_EQ(t.code, 0) << t.out.substr(0, 2000);
}

// An entry beyond 4 GiB, streamed: the descriptor and the directory carry 64-bit sizes.
// Zeros compress to a few MiB, so only the CPU time of Deflate and the readers is spent.
TEST_F(ZipTest, EntryBeyondFourGiB) {
  const std::string path = dir_ + "/big.zip";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  Writer w(sink, Options{.level = 1});
  // 4294967296 + 12345 = 4294979641, the size the readers must report below.
  constexpr uint64_t kSize = (uint64_t{1} << 32) + 12345;
  // Not announced: the local header has no ZIP64 field, as when the size was unknown.
  ASSERT_FALSE(w.Create("big.bin", kWhen));
  const std::string zeros(1 << 22, '\0');
  for (uint64_t left = kSize; left > 0;) {
    // 1024 writes of 4 MiB, then a last one of 12345 bytes.
    const size_t n = std::min<uint64_t>(left, zeros.size());
    ASSERT_FALSE(w.Write(std::string_view(zeros).substr(0, n)));
    left -= n;
  }
  ASSERT_FALSE(w.Create("small.txt", kWhen));
  ASSERT_FALSE(w.Write("after the big ones"));
  ASSERT_FALSE(w.Close());
  // FdSink does not own the descriptor, so the test closes it, after Close has handed over the
  // last bytes.
  close(fd);
  const Ran py = Exec({"python3", "-c",
                       "import sys,zipfile\n"
                       "z=zipfile.ZipFile(sys.argv[1])\n"
                       "for i in z.infolist(): print(i.filename, i.file_size, i.header_offset)\n"
                       "print(z.read('small.txt').decode())\n",
                       path});
  // The second offset depends on how far the zeros compress, so only its form is checked.
  EXPECT_THAT(py.out, ::testing::MatchesRegex("big.bin 4294979641 0\nsmall.txt 18 [0-9]+\nafter the big ones\n"));
  // Testing the entry past the big one reads the ZIP64 directory and an offset beyond 4 GiB
  // without inflating 4 GiB again.
  const Ran t = Exec({"unzip", "-t", path, "small.txt"});
  EXPECT_EQ(t.code, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
  const Ran info = Exec({"zipinfo", "-v", path, "big.bin"});
  EXPECT_NE(info.out.find("uncompressed size:                              4294979641 bytes"), std::string::npos)
      << info.out;
}

// A sink that takes a number of bytes and then fails.
class FailingSink : public Sink {
 public:
  explicit FailingSink(size_t allow) : allow_(allow) {}
  base::Error Write(std::string_view data) override {
    // Recorded before the check, so the refused write is in the list too.
    writes.push_back(data.size());
    if (data.size() > allow_) return base::Error::New("disk full");
    allow_ -= data.size();
    return {};
  }
  std::vector<size_t> writes;

 private:
  size_t allow_;
};

TEST_F(ZipTest, FailuresAreSticky) {
  const std::string noisy = Noise(1000000);
  // Room for two of the writer's 4096-byte blocks; noise does not shrink, so a third block is
  // refused while Write runs.
  FailingSink sink(8192);
  Writer w(sink);
  ASSERT_FALSE(w.Create("a", kWhen));
  const base::Error err = w.Write(noisy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(w.Create("b", kWhen), err);
  EXPECT_EQ(w.Close(), err);
  // The sink saw whole blocks only until it failed.
  for (size_t n : sink.writes) EXPECT_EQ(n % 4096, 0u);
}

TEST_F(ZipTest, NothingAfterClose) {
  StringSink sink;
  Writer w(sink);
  ASSERT_FALSE(w.Create("a", kWhen));
  ASSERT_FALSE(w.Close());
  const size_t size = sink.out.size();
  EXPECT_EQ(w.Create("b", kWhen), ErrClosed);
  EXPECT_EQ(w.Write("x"), ErrClosed);
  auto d = Deflate("x");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(w.AddDeflated("c", kWhen, d.value()), ErrClosed);
  EXPECT_EQ(w.Close(), ErrClosed);
  EXPECT_EQ(sink.out.size(), size);
  EXPECT_EQ(Exec({"unzip", "-tq", Save(sink.out)}).code, 0);
}

TEST_F(ZipTest, WriteWithoutEntryAndLongName) {
  StringSink sink;
  Writer w(sink);
  EXPECT_TRUE(w.Write("x"));
  // The name length field of a ZIP header has 16 bits, so 70000 characters cannot be stored.
  // Neither this error nor the one above is sticky: the next Create succeeds and the archive still
  // passes unzip.
  EXPECT_TRUE(w.Create(std::string(70000, 'n'), kWhen));
  ASSERT_FALSE(w.Create("ok", kWhen));
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(Exec({"unzip", "-tq", Save(sink.out)}).code, 0);
}

}  // namespace
}  // namespace norvak::zipstream
