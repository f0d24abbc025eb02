/*
 * Tests the reset decision on real folders: a stored and a given PKI tree, a kubelet.conf and a
 * CRI file, which each test or case then changes in one place. The fixture points configChecker at
 * these paths and lets pkiDiff run the real diff on the two trees. Messages and log lines are
 * compared in full, so a change of wording in drift.cpp shows up here.
 */
#include "osmason/pkg/init/pkg/kubernetes/drift.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/logger/logger_testing.h"

namespace norvak::osmason::init::kubernetes {
namespace {

namespace fs = std::filesystem;

class DriftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() /
           ("kube-drift-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (const auto& root : {Left(), Right()}) {
      Write(root / "ca.crt", "cert");
      Write(root / "etcd" / "ca.key", "key");
    }
    Write(dir_ / "kubelet.conf", "conf");
    // Written without a line end, because the checker compares the whole content with
    // kExpectedCRI.
    Write(dir_ / "cri", kExpectedCRI);
    checker_.kubeletConfigPath = (dir_ / "kubelet.conf").string();
    checker_.criVersionPath = (dir_ / "cri").string();
    checker_.pkiDiff = [this] { return diff(Left(), Right()); };
    logger::testing::CapturedLog::Get().Take();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Left() const { return dir_ / "stored"; }
  fs::path Right() const { return dir_ / "given"; }
  static void Write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc | std::ios::binary) << content;
  }

  fs::path dir_;
  configChecker checker_;
};

// Two walks over equal trees must still log each file pair once, in lexical order; folders are
// matched without a log line.
TEST_F(DriftTest, IdenticalTreesNeedNoReset) {
  auto reset = checker_.requiresReset();
  ASSERT_TRUE(reset.ok()) << reset.error().Message();
  EXPECT_FALSE(*reset);
  auto lines = logger::testing::CapturedLog::Get().Matching("comparing ");
  EXPECT_EQ((std::vector<std::string>{"comparing " + (Left() / "ca.crt").string() + " with " + (Right() / "ca.crt").string(),
                                      "comparing " + (Left() / "etcd/ca.key").string() + " with " +
                                          (Right() / "etcd/ca.key").string()}),
            lines);
}

// Each case changes one thing and expects exactly one reason in the log. The PKI cases give the
// message of diff as well; in the CRI cases the trees stay equal and diff must pass. A CRI file
// with a trailing newline, or an empty one, counts as an old CRI, whereas a missing one has its
// own log text.
TEST_F(DriftTest, EachDifferenceAsksForAReset) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string diff_message;  // empty: diff passes
    const char* log;
  } cases[] = {
      {"only given", [&] { Write(Right() / "etcd/new.crt", "x"); },
       "path " + (Left() / "etcd/new.crt").string() + " does not exist: files are different", "reset required - PKI has changed"},
      {"only stored", [&] { Write(Left() / "old.crt", "x"); },
       "path " + (Right() / "old.crt").string() + " does not exist: files are different", "reset required - PKI has changed"},
      {"stored missing", [&] { fs::remove_all(Left()); }, "lstat " + Left().string() + ": no such file or directory",
       "reset required - PKI has changed"},
      {"one byte", [&] { Write(Right() / "etcd/ca.key", "kez"); }, "files are different", "reset required - PKI has changed"},
      {"folder and file", [&] { fs::remove(Right() / "ca.crt"); fs::create_directories(Right() / "ca.crt"); },
       "path " + (Right() / "ca.crt").string() + " is a directory: files are different", "reset required - PKI has changed"},
      {"CRI with a line end", [&] { Write(dir_ / "cri", "cri-norvakd\n"); }, "", "reset required - old CRI detected: cri-norvakd\n"},
      {"empty CRI", [&] { Write(dir_ / "cri", ""); }, "", "reset required - old CRI detected: "},
      {"no CRI", [&] { fs::remove(dir_ / "cri"); }, "", "reset required - no CRI version detected"},
  };
  for (const auto& c : cases) {
    // Rebuilds the folders and empties the log, so that no case sees the change of the one before.
    TearDown();
    SetUp();
    c.change();
    auto d = diff(Left(), Right());
    if (c.diff_message.empty()) {
      EXPECT_FALSE(d) << c.name;
    } else {
      EXPECT_EQ(c.diff_message, d.Message()) << c.name;
      // With the whole stored tree gone, the error is the failed lstat of its root, which does not
      // wrap errFilesDifferent but still asks for a reset.
      EXPECT_TRUE(base::Is(d, errFilesDifferent) || base::IsNotExist(d)) << c.name;
    }
    auto reset = checker_.requiresReset();
    ASSERT_TRUE(reset.ok()) << c.name << ": " << reset.error().Message();
    EXPECT_TRUE(*reset) << c.name;
    auto lines = logger::testing::CapturedLog::Get().Matching("reset required");
    EXPECT_EQ(std::vector<std::string>{c.log}, lines) << c.name;
  }
}

TEST_F(DriftTest, OnlyUnanswerableQuestionsFail) {
  // No kubelet.conf: a reset, without a look at the PKI or the CRI.
  fs::remove(dir_ / "kubelet.conf");
  checker_.pkiDiff = []() -> base::Error {
    ADD_FAILURE() << "PKI compared";
    return {};
  };
  auto reset = checker_.requiresReset();
  ASSERT_TRUE(reset.ok());
  EXPECT_TRUE(*reset);

  Write(dir_ / "kubelet.conf", "conf");
  // An error that is neither a difference nor a missing path leaves the question open, so it must
  // come back as a failure and not as a reset.
  checker_.pkiDiff = [] { return base::Error::New("reading file /x: input/output error"); };
  reset = checker_.requiresReset();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ("diffing PKI: reading file /x: input/output error", reset.error().Message());

  checker_.pkiDiff = [this] { return diff(Left(), Right()); };
  fs::remove(dir_ / "cri");
  // A folder in place of the CRI file exists but cannot be read, which sets it apart from the
  // missing file that merely asks for a reset.
  fs::create_directories(dir_ / "cri");
  reset = checker_.requiresReset();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ("checking CRI version: read " + (dir_ / "cri").string() + ": is a directory", reset.error().Message());
}

}  // namespace
}  // namespace norvak::osmason::init::kubernetes
