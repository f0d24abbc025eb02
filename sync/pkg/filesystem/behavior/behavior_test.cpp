/*
 * Checks both probes against real folders, one on ext and one on tmpfs, through the descriptor and
 * the by-path functions alike, and then the text forms of the modes. The machine must have its
 * temporary directory on ext and a tmpfs at /dev/shm, or the first test stops at its assertions.
 */
#include "sync/pkg/filesystem/behavior/behavior.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>

namespace norvak::sync::filesystem::behavior {
namespace {

namespace fs = std::filesystem;

bool IsTmpfs(const std::string& p) {
  struct statfs st;
  return statfs(p.c_str(), &st) == 0 && st.f_type == 0x01021994;
}

size_t Entries(const std::string& p) { return std::distance(fs::directory_iterator(p), {}); }

TEST(Probes, FastSlowAndAssumed) {
  // An ext4 folder answers from its type; a tmpfs folder needs the test file.
  const std::string ext = fs::temp_directory_path() / ("probe-ext-" + std::to_string(getpid()));
  const std::string shm = "/dev/shm/probe-" + std::to_string(getpid());
  fs::create_directories(ext);
  fs::create_directories(shm);
  ASSERT_EQ(*QueryByPath(ext), FormatEXT);
  ASSERT_TRUE(IsTmpfs(shm));
  struct Case {
    std::string dir;
    ProbeMode mode;
    bool executable, decomposes, probeFileUsed;
  };
  // The ext row is answered by type and the first tmpfs row by a test file. The last row uses the
  // same tmpfs folder but assumes, so no test file may be reported.
  for (const auto& c : std::vector<Case>{{ext, ::behavior::ProbeModeProbe, true, false, false},
                                         {shm, ::behavior::ProbeModeProbe, true, false, true},
                                         {shm, ::behavior::ProbeModeAssume, true, false, false}}) {
    auto d = OpenDirectory(c.dir, false);
    ASSERT_TRUE(d.ok());
    for (auto answer : {PreservesExecutability(*d->first, c.mode), PreservesExecutabilityByPath(c.dir, c.mode)}) {
      EXPECT_FALSE(answer.err) << answer.err.Message();
      EXPECT_EQ(answer.value, c.executable) << c.dir;
      EXPECT_EQ(answer.probeFileUsed, c.probeFileUsed) << c.dir;
    }
    for (auto answer : {DecomposesUnicode(*d->first, c.mode), DecomposesUnicodeByPath(c.dir, c.mode)}) {
      EXPECT_FALSE(answer.err) << answer.err.Message();
      EXPECT_EQ(answer.value, c.decomposes) << c.dir;
      EXPECT_EQ(answer.probeFileUsed, c.probeFileUsed) << c.dir;
    }
    // Four answers were taken from the folder by now, so one forgotten test file would show here.
    EXPECT_EQ(Entries(c.dir), 0u) << "test files are removed";
  }
  // The type query fails on the missing folder without ending the call; the error comes from the
  // later attempt to open it, which already counts as probing.
  auto missing = PreservesExecutabilityByPath(shm + "/missing", ::behavior::ProbeModeProbe);
  EXPECT_TRUE(missing.probeFileUsed);
  EXPECT_EQ(missing.err.Message(), "unable to create test file: no such file or directory");
  fs::remove_all(ext);
  fs::remove_all(shm);
  auto d = OpenDirectory("/", false);
  // The mode check comes before any file access, so the root folder is not written to.
  EXPECT_THROW(PreservesExecutability(*d->first, ::behavior::ProbeModeDefault), base::Panic);
}

TEST(ProbeModes, Text) {
  ProbeMode m = ::behavior::ProbeModeProbe;
  // Empty text is what the default mode marshals to, yet it is no valid input.
  EXPECT_EQ(UnmarshalText("", m).Message(), "unknown probe mode specification: ");
  EXPECT_EQ(MarshalText(::behavior::ProbeModeDefault), "");
  EXPECT_FALSE(UnmarshalText("assume", m));
  EXPECT_EQ(m, ::behavior::ProbeModeAssume);
  // A number outside the named modes must reach the default branch.
  EXPECT_EQ(Description(static_cast<ProbeMode>(3)), "Unknown");
  EXPECT_FALSE(Supported(::behavior::ProbeModeDefault));
}

}  // namespace
}  // namespace norvak::sync::filesystem::behavior
