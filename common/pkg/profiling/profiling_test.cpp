/*
 * Runs the profiler through Start and Stop against real files in a temporary directory and checks
 * the result by decoding it again. A finished file is unzipped by Gunzip, split into numbered
 * fields by Decode, and turned by ReadProfile into stacks of function names by following ids from
 * samples to locations to functions to strings. The decoder shares no code with the encoder, so a
 * mistake in one is not mirrored by the other. The profiler's state belongs to the process, not to
 * a test, so each test has to end with profiling stopped.
 */
#include "common/pkg/profiling/profiling.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace norvak::profiling {
namespace {

namespace fs = std::filesystem;

// A reader of the protocol buffer wire format, enough for the profile message: each field
// number with its varints and its length-delimited values.
struct Message {
  // A multimap keeps equal keys in insertion order, so repeated fields come back as they stood in
  // the message. String indexes depend on that.
  std::multimap<int, uint64_t> ints;
  std::multimap<int, std::string> bytes;

  std::vector<uint64_t> Ints(int field) const {
    std::vector<uint64_t> out;
    for (auto [it, end] = ints.equal_range(field); it != end; ++it) out.push_back(it->second);
    return out;
  }
  std::vector<std::string> Bytes(int field) const {
    std::vector<std::string> out;
    for (auto [it, end] = bytes.equal_range(field); it != end; ++it) out.push_back(it->second);
    return out;
  }
  // An absent field reads as 0, which matches the writer: it leaves zero values out.
  uint64_t Int(int field) const {
    auto v = Ints(field);
    return v.empty() ? 0 : v.front();
  }
};

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: AC 02
// gives 0x2c + (2 << 7) = 300. Fails on input that ends early or runs past ten bytes; the bytes
// read so far are consumed even then.
bool ReadVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

::testing::AssertionResult Decode(std::string_view in, Message& m) {
  while (!in.empty()) {
    uint64_t key = 0, v = 0;
    if (!ReadVarint(in, key)) return ::testing::AssertionFailure() << "bad key";
    // The low three bits are the wire type, the rest the field number: key 0x32 is field 6, type
    // 2, a string table entry.
    const int field = static_cast<int>(key >> 3);
    switch (key & 7) {
      case 0:
        if (!ReadVarint(in, v)) return ::testing::AssertionFailure() << "bad varint of field " << field;
        m.ints.emplace(field, v);
        break;
      case 2:
        // The length must be checked before remove_prefix, whose behaviour is undefined past the
        // end of the view.
        if (!ReadVarint(in, v) || v > in.size()) return ::testing::AssertionFailure() << "bad length of field " << field;
        m.bytes.emplace(field, std::string(in.substr(0, v)));
        in.remove_prefix(v);
        break;
      default:
        return ::testing::AssertionFailure() << "unexpected wire type " << (key & 7);
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint64_t> Packed(std::string_view in) {
  std::vector<uint64_t> out;
  uint64_t v = 0;
  while (!in.empty() && ReadVarint(in, v)) out.push_back(v);
  return out;
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  // A truncated stream also ends the loop: inflate stops returning Z_OK once it can make no
  // progress. The output of the last call is appended before rc is tested.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  return out;
}

// The profile as a reader sees it: every sample's stack as function names, innermost first.
struct Profile {
  std::vector<std::string> strings;
  std::vector<std::pair<std::string, std::string>> sampleTypes;  // type, unit
  std::vector<std::vector<std::string>> stacks;
  std::vector<std::vector<uint64_t>> values;
  uint64_t period = 0;
  std::pair<std::string, std::string> periodType;
};

Profile ReadProfile(const fs::path& path) {
  std::stringstream file;
  file << std::ifstream(path, std::ios::binary).rdbuf();
  Message m;
  Profile p;
  EXPECT_TRUE(Decode(Gunzip(file.str()), m));
  p.strings = m.Bytes(6);
  EXPECT_FALSE(p.strings.empty());
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // the access to strings[0] needs this return.
  if (p.strings.empty()) return p;
  EXPECT_EQ(p.strings[0], "");
  auto str = [&](uint64_t i) {
    EXPECT_LT(i, p.strings.size());
    return i < p.strings.size() ? p.strings[i] : "";
  };
  auto valueType = [&](const std::string& b) {
    Message v;
    EXPECT_TRUE(Decode(b, v));
    return std::pair{str(v.Int(1)), str(v.Int(2))};
  };
  for (const std::string& b : m.Bytes(1)) p.sampleTypes.push_back(valueType(b));
  auto periodType = m.Bytes(11);
  if (!periodType.empty()) p.periodType = valueType(periodType.front());
  p.period = m.Int(12);

  // Functions, then locations, then samples: each step looks up ids collected by the one before,
  // whatever the order in the file.
  std::map<uint64_t, std::string> functions;
  for (const std::string& b : m.Bytes(5)) {
    Message f;
    EXPECT_TRUE(Decode(b, f));
    functions[f.Int(1)] = str(f.Int(2));
  }
  std::map<uint64_t, std::vector<std::string>> locations;  // inlined frames, innermost first
  for (const std::string& b : m.Bytes(4)) {
    Message l;
    EXPECT_TRUE(Decode(b, l));
    EXPECT_NE(l.Int(3), 0u) << "location without address";
    for (const std::string& lb : l.Bytes(4)) {
      Message line;
      EXPECT_TRUE(Decode(lb, line));
      EXPECT_TRUE(functions.count(line.Int(1))) << "unknown function " << line.Int(1);
      locations[l.Int(1)].push_back(functions[line.Int(1)]);
    }
  }
  for (const std::string& b : m.Bytes(2)) {
    Message s;
    EXPECT_TRUE(Decode(b, s));
    std::vector<std::string> stack;
    // The sample that stands for lost signals has an empty id list and becomes an empty stack.
    for (const std::string& ids : s.Bytes(1)) {
      for (uint64_t id : Packed(ids)) {
        EXPECT_TRUE(locations.count(id)) << "unknown location " << id;
        for (const std::string& fn : locations[id]) stack.push_back(fn);
      }
    }
    p.stacks.push_back(stack);
    auto values = s.Bytes(2);
    p.values.push_back(values.empty() ? std::vector<uint64_t>{} : Packed(values.front()));
  }
  return p;
}

// CPU time of all threads together, the kind of time ITIMER_PROF counts; time spent blocked adds
// nothing to either.
int64_t ProcessCPUNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Spins until the process has used `nanos` more CPU time: enough samples whatever the
// machine's load.
[[gnu::noinline]] uint64_t BurnCPUForTheProfiler(int64_t nanos) {
  // Without volatile the compiler could drop or shorten the loop.
  volatile uint64_t x = 1;
  const int64_t end = ProcessCPUNanos() + nanos;
  while (ProcessCPUNanos() < end) {
    // A long batch between clock reads keeps most of the time in this function rather than in the
    // clock call.
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
  }
  return x;
}

// Matches part of a name, since demangled names also carry namespaces and parameter lists.
bool HasFrame(const Profile& p, std::string_view name) {
  for (const auto& stack : p.stacks) {
    for (const auto& fn : stack) {
      if (fn.find(name) != std::string::npos) return true;
    }
  }
  return false;
}

class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "profiling-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A test that failed halfway may have left a profile running, which would carry over into the
    // next test. With none running, the error is expected.
    Stop().IgnoreError();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ProfilingTest, StopWithoutStartFails) {
  EXPECT_EQ(Stop().Message(), "profiling not started");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(Start((dir_ / "cpu.pprof").string()));
  EXPECT_FALSE(Stop());
  EXPECT_EQ(Stop().Message(), "profiling not started");
}

TEST_F(ProfilingTest, ProfileNamesTheBusyFunction) {
  const fs::path path = dir_ / "cpu.pprof";
  ASSERT_FALSE(Start(path.string()));
  // 300 ms of CPU time at one signal per 10 ms gives about 30 samples.
  BurnCPUForTheProfiler(300'000'000);
  ASSERT_FALSE(Stop());

  Profile p = ReadProfile(path);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(p.sampleTypes, (std::vector<Pair>{{"samples", "count"}, {"cpu", "nanoseconds"}}));
  EXPECT_EQ(p.periodType, (Pair{"cpu", "nanoseconds"}));
  EXPECT_EQ(p.period, 10'000'000u);
  // With no samples the loop below would pass without checking anything.
  ASSERT_FALSE(p.stacks.empty());
  for (const auto& v : p.values) {
    ASSERT_EQ(v.size(), 2u);
    // Three samples of one stack, for example, must read as 30,000,000 ns.
    EXPECT_EQ(v[1], v[0] * p.period);
  }
  EXPECT_TRUE(HasFrame(p, "BurnCPUForTheProfiler"));
  // The caller is found below the busy function: the stacks are whole.
  EXPECT_TRUE(HasFrame(p, "ProfileNamesTheBusyFunction"));
}

TEST_F(ProfilingTest, StartAgainCompletesTheFirstProfile) {
  const fs::path first = dir_ / "first.pprof", second = dir_ / "second.pprof";
  ASSERT_FALSE(Start(first.string()));
  BurnCPUForTheProfiler(50'000'000);
  ASSERT_FALSE(Start(second.string()));
  // The first file is already complete while the second profile runs, because Start stops and
  // closes the old one before opening the new.
  EXPECT_EQ(ReadProfile(first).sampleTypes.size(), 2u);
  BurnCPUForTheProfiler(50'000'000);
  ASSERT_FALSE(Stop());
  EXPECT_EQ(ReadProfile(second).sampleTypes.size(), 2u);
}

// The profile shows the process's code and data: whatever the umask, only its user may read it.
TEST_F(ProfilingTest, TheProfileFileIsTheUsersAlone) {
  const fs::path path = dir_ / "cpu.pprof";
  // With no umask the mode comes from open alone; a umask of 077 would make even 0666 look like
  // 0600.
  mode_t old = ::umask(0);
  base::Error err = Start(path.string());
  ::umask(old);
  // Checked only after the umask is restored: a failing ASSERT returns at once and would leave it
  // at 0 for later tests.
  ASSERT_FALSE(err);
  ASSERT_FALSE(Stop());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProfilingTest, UnwritablePathFails) {
  base::Error err = Start((dir_ / "missing" / "cpu.pprof").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
  // Start records the file only once both the open and the profiler have succeeded, so a failed
  // Start leaves nothing to stop.
  EXPECT_EQ(Stop().Message(), "profiling not started");
}

}  // namespace
}  // namespace norvak::profiling
