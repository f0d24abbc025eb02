/*
 * Checks the provider helpers for node names, proxy variables, host ports, log files and the wait
 * for a log line. The name and proxy tests are plain calls with fixed inputs, while the port tests
 * bind real loopback addresses. The file tests share a fixture that gives each test its own
 * directory. The log waits run real shell commands under a context, so their time bounds are part
 * of what is checked.
 */
#include "kubeclusters/pkg/cluster/internal/providers/common/common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kubeclusters/pkg/cluster/nodes/nodestest/local.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::common {
namespace {

namespace fs = std::filesystem;

// The namer keeps a count per role between calls. The first node of a role gets no number and the
// second gets 2, so the last control-plane here is "control-plane2" although three workers were
// named before it.
TEST(MakeNodeNamer, CountsPerRole) {
  auto namer = MakeNodeNamer("desktop");
  std::vector<std::string> got;
  for (const char* role : {"control-plane", "worker", "worker", "worker", "control-plane"}) got.push_back(namer(role));
  EXPECT_EQ(got, (std::vector<std::string>{"desktop-control-plane", "desktop-worker", "desktop-worker2", "desktop-worker3",
                                           "desktop-control-plane2"}));
}

TEST(GetProxyEnvs, LowerCaseNamesAndTheClusterSubnets) {
  pkg::internal::apis::config::Cluster c;
  // The two subnets expected below come from these defaults, as the test sets none itself.
  pkg::internal::apis::config::SetDefaultsCluster(c);
  struct Case {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{}, {}},
      {{{"https_proxy", "http://p:3128"}},
       {{"HTTPS_PROXY", "http://p:3128"}, {"https_proxy", "http://p:3128"}, {"NO_PROXY", "10.96.0.0/16,10.244.0.0/16"},
        {"no_proxy", "10.96.0.0/16,10.244.0.0/16"}}},
      {{{"NO_PROXY", "corp"}, {"no_proxy", "ignored"}},
       {{"NO_PROXY", "corp,10.96.0.0/16,10.244.0.0/16"}, {"no_proxy", "corp,10.96.0.0/16,10.244.0.0/16"}}},
      {{{"HTTP_PROXY", "http://a"}, {"http_proxy", "http://b"}},
       {{"HTTP_PROXY", "http://a"}, {"http_proxy", "http://a"}, {"NO_PROXY", "10.96.0.0/16,10.244.0.0/16"},
        {"no_proxy", "10.96.0.0/16,10.244.0.0/16"}}},
  };
  for (const auto& tc : cases) {
    auto got = GetProxyEnvs(c, [&](const std::string& k) {
      auto it = tc.env.find(k);
      return it == tc.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, tc.want);
  }
}

TEST(Ports, ReservedFreePortsAndTheGivenOnes) {
  // A request of -1 comes back as port 0, a request of 0 as a port picked now, and 8080 unchanged.
  auto none = PortOrGetFreePort(-1, "127.0.0.1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Port, 0);
  auto given = PortOrGetFreePort(8080, "127.0.0.1");
  EXPECT_EQ(given->Port, 8080);
  auto a = PortOrGetFreePort(0, "127.0.0.1");
  auto b = GetFreePort("127.0.0.1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GT(a->Port, 0);
  EXPECT_NE(a->Port, b->Port) << "a reserved port is not handed out twice";
  // A host may have no IPv6 loopback, so a failure here is accepted and the port is checked on
  // success alone.
  auto v6 = GetFreePort("::1");
  if (v6.ok()) {
    EXPECT_GT(v6->Port, 0);
  }
  EXPECT_FALSE(GetFreePort("not-an-address").ok());
}

// The directory name joins the process ID and the test name, so tests running side by side do not
// share files. SetUp removes leftovers but creates nothing, which leaves making the directories to
// the code under test.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kubeclusters-common-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HostFiles, LogFilesArePrivateAndTruncated) {
  // With a umask of 0 the modes seen are those the code asked for. Under 077 a directory requested
  // as 0777 would also show 0700 and hide the mistake.
  const mode_t old = ::umask(0);
  auto fd = FileOnHost((dir_ / "node/a/journal.log").string());
  ::umask(old);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  ASSERT_EQ(::write(*fd, "short", 5), 5);
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "node/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a node's journal can hold tokens";
  ASSERT_EQ(::stat((dir_ / "node/a/journal.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(dir_ / "node/a/journal.log") << "a much longer older content";
  // Nothing is written through this second descriptor, so a size of 0 shows that opening the file
  // emptied it.
  fd = FileOnHost((dir_ / "node/a/journal.log").string());
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_EQ(fs::file_size(dir_ / "node/a/journal.log"), 0u);
}

TEST_F(HostFiles, CollectLogsWritesEachCollectorsFileAndJoinsTheirFailures) {
  auto node = nodes::nodestest::NewLocalNode("n", "worker");
  base::Error err = CollectLogs(*node, (dir_ / "n").string());
  // This machine has no node programs: each collector fails into its own file.
  ASSERT_TRUE(err);
  for (const char* f : {"kubernetes-version.txt", "journal.log", "kubelet.log", "containerd.log", "images.log"}) {
    EXPECT_TRUE(fs::exists(dir_ / "n" / f)) << f;
  }
}

TEST(WaitUntilLogRegexpMatches, AMatchEndsTheWaitAndAnEndedStreamTellsWhy) {
  const base::Regexp& ready = NodeReachedCgroupsReadyRegexp();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::ScopedCancel done(cancel);
  auto start = base::Now();
  // The matching line goes to stderr after a plain one on stdout, so both streams must be read.
  // "exec" puts sleep in the shell's place, so stopping the command stops the sleep too.
  EXPECT_FALSE(WaitUntilLogRegexpMatches(
      ctx, exec::CommandContext(ctx, "sh", {"-c", "echo booting; echo 'Reached target Multi-User System.' >&2; exec sleep 20"}), ready));
  EXPECT_LT(base::Now() - start, std::chrono::seconds(10)) << "the wait does not wait for the command";
  // Exit status 3 is reported as a failure to read, while a stream that ends with status 0 is
  // reported as having no match.
  base::Error failed = WaitUntilLogRegexpMatches(ctx, exec::CommandContext(ctx, "sh", {"-c", "echo no; exit 3"}), ready);
  EXPECT_TRUE(failed.Message().starts_with("failed to read logs: ")) << failed.Message();
  base::Error ended = WaitUntilLogRegexpMatches(ctx, exec::CommandContext(ctx, "sh", {"-c", "echo no"}), ready);
  EXPECT_EQ(ended.Message(),
            "could not find a log line that matches \"Reached target .*Multi-User System.*|detected cgroup v1\"");
  // The 300 ms limit runs out long before the 5 s sleep, and the result is the "no match" message
  // rather than a read failure.
  auto [short_, cancelShort] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  base::ScopedCancel doneShort(cancelShort);
  base::Error late = WaitUntilLogRegexpMatches(short_, exec::CommandContext(short_, "sh", {"-c", "exec sleep 5"}), ready);
  EXPECT_TRUE(late.Message().starts_with("could not find a log line")) << late.Message();
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::common
