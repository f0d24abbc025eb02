#include "common/cmd/corehost/internal/engines/sealcell/sealcell.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/logger/logger_testing.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::engines::sealcell {
namespace {

using windows::wslversion::ErrVersionNotSupported;

// A WSL whose answers the case chooses; it counts how often each version is read.
class FakeWSLVersion : public windows::wslversion::WSLVersion {
 public:
  // Either argument may be an error, which makes the matching read fail in the same way on each
  // call.
  FakeWSLVersion(base::Result<std::string> version, base::Result<std::string> kernel)
      : version(std::move(version)), kernel(std::move(kernel)) {}
  base::Result<std::string> GetWSLVersion(const base::Context&) override {
    ++versionReads;
    return version;
  }
  base::Result<std::string> GetKernelVersion(const base::Context&) override {
    ++kernelReads;
    return kernel;
  }
  base::Result<std::string> GetKernelVersionFromStatus(const base::Context&) override {
    return base::Error::New("not asked by the check");
  }

  base::Result<std::string> version, kernel;
  // Atomic because the concurrent test reaches the fake from several threads.
  std::atomic<int> versionReads{0}, kernelReads{0};
};

class SealcellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers cached by an earlier test in this process would otherwise decide this one without a
    // read.
    testing::ResetCache();
    (void)logger::testing::CapturedLog::Get().Take();
  }
  void TearDown() override { testing::ResetCache(); }

  const base::Context bg = base::Context::Background();
};

// Folds the three outcomes into one comparable string; the leading "!" keeps an error apart from a
// plain "not supported".
std::string Show(const base::Result<bool>& r) { return r.ok() ? (*r ? "supported" : "not supported") : "!" + r.error().Message(); }

TEST_F(SealcellTest, DecidesFromTheVersionsOnce) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    bool wsl2;
    // Filled with an error in the case for another engine mode, so an unexpected read there could
    // not end as "supported".
    base::Result<std::string> version, kernel;
    std::string first;       // the first answer
    // Differs from first only in the cases where a version was read but could not be parsed: the
    // error is reported once, then the cache says "not supported".
    std::string later;       // every later answer, from the cache
    int kernelReads;         // the kernel check runs only after a good WSL version
    std::string warning;     // a warning the first call logs, when set
  };
  const std::string oldWSL = "does not meet SEALCELL requirement (>= 1.1.3)";
  // The cases sit on both sides of each bound and cover each way to fail. "+2.-1.0" parses as 2,
  // -1 and 0 and passes because major 2 already exceeds 1, so the negative minor is not
  // considered. "99999999999999999999" is larger than the 64-bit maximum of about 9.2e18, hence
  // the range error. An empty text yields too few parts and is refused before a number is parsed.
  for (const Case& c : std::vector<Case>{
           {"another engine mode", false, boom, boom, "supported", "supported", 0, ""},
           {"1.1.3.0 with kernel 5.15.90.1", true, std::string("1.1.3.0"), std::string("5.15.90.1"), "supported",
            "supported", 1, ""},
           {"1.1.2.0", true, std::string("1.1.2.0"), std::string("5.15.90.1"), "not supported", "not supported", 0,
            "WSL version (1.1.2.0) " + oldWSL},
           {"1.0.9", true, std::string("1.0.9"), std::string("5.15.90.1"), "not supported", "not supported", 0, ""},
           {"2.0.0", true, std::string("2.0.0"), std::string("5.15.90.1"), "supported", "supported", 1, ""},
           {"1.2.0", true, std::string("1.2.0"), std::string("5.15.90.1"), "supported", "supported", 1, ""},
           {"kernel 5.10.102.1", true, std::string("1.1.3.0"), std::string("5.10.102.1"), "not supported",
            "not supported", 1, "WSL kernel version (5.10.102.1) does not meet SEALCELL requirement (>= 5.15)"},
           {"kernel 6.1.21", true, std::string("2.0.9.0"), std::string("6.1.21"), "supported", "supported", 1, ""},
           {"kernel 5.15 with a text suffix", true, std::string("2.0.9.0"),
            std::string("5.15.133.1-microsoft-standard-WSL2"), "supported", "supported", 1, ""},
           {"a version of two parts", true, std::string("1.2"), std::string("5.15.90.1"),
            "!invalid WSL version string 1.2 (want <maj>.<min>.<rev>[.<patch>])", "not supported", 0,
            "checking WSL version for SEALCELL support: invalid WSL version string 1.2"},
           {"WSL printed nothing", true, std::string(""), std::string("5.15.90.1"),
            "!invalid WSL version string  (want <maj>.<min>.<rev>[.<patch>])", "not supported", 0, ""},
           {"a part that is not a number", true, std::string("1.x.3"), std::string("5.15.90.1"),
            "!strconv.ParseInt: parsing \"x\": invalid syntax", "not supported", 0, ""},
           {"a signed part", true, std::string("+2.-1.0"), std::string("5.15.90.1"), "supported", "supported", 1, ""},
           {"a part out of range", true, std::string("1.99999999999999999999.0"), std::string("5.15.90.1"),
            "!strconv.ParseInt: parsing \"99999999999999999999\": value out of range", "not supported", 0, ""},
           {"a kernel of one part", true, std::string("1.1.3"), std::string("5"),
            "!invalid WSL kernel version string 5 (missing major and/or minor number)", "not supported", 1,
            "checking WSL kernel version for SEALCELL support: invalid WSL kernel version string 5"},
           {"a kernel minor that is not a plain number", true, std::string("1.1.3"), std::string("5.15-rc1"),
            "!strconv.ParseInt: parsing \"15-rc1\": invalid syntax", "not supported", 1, ""},
           {"WSL without --version", true, ErrVersionNotSupported, std::string("5.15.90.1"), "not supported",
            "not supported", 0, "\"wsl --version\" not supported; WSL " + oldWSL},
           {"a failing WSL", true, boom, std::string("5.15.90.1"), "not supported", "not supported", 0,
            "getting WSL version: boom; assuming WSL " + oldWSL},
           {"a kernel that cannot be read", true, std::string("2.0.0"), ErrVersionNotSupported, "not supported",
            "not supported", 1,
            "\"wsl --version\" not supported; WSL kernel does not meet SEALCELL requirement (>= 5.15)"},
       }) {
    SCOPED_TRACE(c.name);
    testing::ResetCache();
    // A new fake for each case starts the read counters at zero.
    auto wsl = std::make_shared<FakeWSLVersion>(c.version, c.kernel);
    // The first call does the reading, so it is the one that can return a parse error and log the
    // reason.
    EXPECT_EQ(Show(NewSealcell(wsl)->IsSupportedOnHost(bg, c.wsl2)), c.first);
    if (!c.warning.empty()) {
      EXPECT_FALSE(logger::testing::CapturedLog::Get().Matching(c.warning).empty()) << c.warning;
    }
    // A second check, even through another value, asks WSL nothing more.
    EXPECT_EQ(Show(NewSealcell(wsl)->IsSupportedOnHost(bg, c.wsl2)), c.later);
    // One read after two calls, even where that read failed: failures are kept like answers.
    EXPECT_EQ(wsl->versionReads, c.wsl2 ? 1 : 0);
    EXPECT_EQ(wsl->kernelReads, c.kernelReads);
  }
}

// The cache mutex is held during the read, so one caller asks WSL while the other seven wait and
// then take its answer. Without that, several threads could find the cache empty and the counts
// would exceed one.
TEST_F(SealcellTest, ConcurrentCallersShareOneReading) {
  auto wsl = std::make_shared<FakeWSLVersion>(std::string("2.1.5.0"), std::string("5.15.133.1"));
  auto check = NewSealcell(wsl);
  std::vector<std::thread> callers;
  std::atomic<int> supported{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      base::Result<bool> r = check->IsSupportedOnHost(bg, true);
      // An error and a "not supported" are both left out, so a total of 8 means that each caller
      // got a positive answer.
      if (r.ok() && *r) ++supported;
    });
  }
  // Joining first makes the counters final and ends the threads' use of the captured locals.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(supported, 8);
  EXPECT_EQ(wsl->versionReads, 1);
  EXPECT_EQ(wsl->kernelReads, 1);
}

// The check over the WSL command of this machine (the stand-in).
TEST_F(SealcellTest, ReadsTheInstalledWsl) {
  norvak::wsl::testing::ScopedStandIn standIn{"/tmp/norvak-sealcell-test-", NORVAK_WSL_PATH};
  const std::string dir = standIn.dir() + "/wsl";
  struct Case {
    std::string version, kernel, answer;
  };
  for (const Case& c : std::vector<Case>{{"2.0.14.0", "5.15.133.1-microsoft-standard-WSL2", "supported"},
                                         {"1.0.3.0", "5.15.133.1-microsoft-standard-WSL2", "not supported"},
                                         {"none", "5.15.133.1-microsoft-standard", "not supported"},
                                         {"silent", "5.15.133.1", "!invalid WSL version string  (want "
                                                                      "<maj>.<min>.<rev>[.<patch>])"}}) {
    SCOPED_TRACE(c.version);
    testing::ResetCache();
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the check below reads them.
    std::ofstream(dir + "/wsl-version") << c.version;
    std::ofstream(dir + "/kernel-version") << c.kernel;
    EXPECT_EQ(Show(NewSealcell(windows::wslversion::NewWSLVersion())->IsSupportedOnHost(bg, true)), c.answer);
  }
}

}  // namespace
}  // namespace norvak::corehost::engines::sealcell
