#include "osmason/pkg/init/pkg/norvakd/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json_any.h"
#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/common/backendclient/backendclient.h"

namespace norvak::osmason::init::norvakd {
namespace {

namespace fs = std::filesystem;
using logger::testing::CapturedLog;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           base::Sprintf("norvakd-host-%d-%s", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    CapturedLog::Get().Take();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(HostTest, MetricsAddressBecomesAPublication) {
  struct Case {
    const char* json;  // the value of "metrics-addr"
    bool published;
    const char* ip;
    int64_t port;
    const char* log;
  } cases[] = {
      {R"(":9323")", true, "", 9323, nullptr},
      {R"("127.0.0.1:9323")", true, "127.0.0.1", 9323, nullptr},
      {R"("localhost:9323")", true, "", 9323, nullptr},
      {R"("[::1]:9323")", true, "::1", 9323, nullptr},
      {R"("0.0.0.0:+80")", true, "0.0.0.0", 80, nullptr},
      {"9323", false, "", 0, "metrics-addr in daemon.json is not a string: 9323"},
      {R"("127.0.0.1")", false, "", 0, "metrics-addr in daemon.json should be of the form host:port: 127.0.0.1"},
      {R"("127.0.0.1:abc")", false, "", 0, "metrics-addr in daemon.json has an invalid port: abc"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "daemon.json", std::ios::trunc) << R"({"debug":true,"metrics-addr":)" << c.json << "}";
    auto cfg = getDaemonJSON((dir_ / "daemon.json").string());
    ASSERT_TRUE(cfg.ok()) << c.json;
    CapturedLog::Get().Take();
    auto pf = metricsPort(*cfg);
    ASSERT_EQ(c.published, pf.has_value()) << c.json;
    if (pf) {
      EXPECT_EQ("tcp", pf->Proto);
      EXPECT_EQ(c.ip, pf->InIp) << c.json;
      EXPECT_EQ(c.ip, pf->OutIp) << c.json;
      EXPECT_EQ(c.port, pf->InPort) << c.json;
      EXPECT_EQ(c.port, pf->OutPort) << c.json;
      EXPECT_EQ("norvakd metrics", pf->Annotation);
      EXPECT_EQ("", pf->InPath + pf->OutPath);
      EXPECT_EQ(backend::ports::PortForwardMode{}, pf->Mode);
    } else {
      EXPECT_EQ(std::vector<std::string>{c.log}, CapturedLog::Get().Take(logger::Level::Warn)) << c.json;
    }
  }
  EXPECT_FALSE(metricsPort({}).has_value());
  EXPECT_EQ(1u, CapturedLog::Get().Matching("no metrics-addr in daemon.json: not exposing a metrics port").size());
}

TEST_F(HostTest, AConfigurationThatCannotBeReadStopsTheStart) {
  // The backend is never called when nothing is to be published: its socket does not exist.
  auto client = common::backendclient::New("test", (dir_ / "no-backend.sock").string());
  std::string path = (dir_ / "daemon.json").string();
  auto err = exposeMetrics(*client, path);
  EXPECT_EQ("retrieving daemon.json: opening daemon.json: open " + path + ": no such file or directory", err.Message());
  std::ofstream(path) << "[1]";
  err = exposeMetrics(*client, path);
  EXPECT_TRUE(err.Message().starts_with("retrieving daemon.json: decoding daemon.json: ")) << err.Message();
  std::ofstream(path, std::ios::trunc) << R"({"metrics-addr":9323})";
  EXPECT_FALSE(exposeMetrics(*client, path));
}

TEST_F(HostTest, TheIPTablesLockIsCreatedOnceAndLeftAlone) {
  std::string lock = (dir_ / "xtables.lock").string();
  ASSERT_FALSE(ensureIPTablesReady(lock));
  struct stat st {};
  ASSERT_EQ(0, ::stat(lock.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::ofstream(lock, std::ios::trunc) << "held";
  ::chmod(lock.c_str(), 0644);
  ASSERT_FALSE(ensureIPTablesReady(lock));
  ::stat(lock.c_str(), &st);
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ("held", Read(lock));
  EXPECT_TRUE(ensureIPTablesReady((dir_ / "missing/xtables.lock").string()));
}

TEST_F(HostTest, TheDaemonJoinsACgroupOfTheV2Hierarchy) {
  fs::path unified = dir_ / "unified", plain = dir_ / "plain";
  fs::create_directories(unified);
  fs::create_directories(plain);
  std::vector<std::string> roots = {unified.string(), plain.string()};
  auto err = addToCgroup(42, "restricted", roots);
  EXPECT_EQ("getting cgroup2 root: unable to detect cgroup2", err.Message());

  std::ofstream(plain / "cgroup.controllers") << "cpu memory";
  // The kernel makes cgroup.procs with the folder; here a missing one is an error.
  err = addToCgroup(42, "restricted", roots);
  EXPECT_TRUE(err.Message().starts_with("opening " + (plain / "restricted/cgroup.procs").string())) << err.Message();
  std::ofstream(plain / "restricted/cgroup.procs") << "";
  ASSERT_FALSE(addToCgroup(42, "restricted", roots));
  EXPECT_EQ("42", Read(plain / "restricted/cgroup.procs"));

  std::ofstream(unified / "cgroup.controllers") << "";
  auto root = getCgroup2Root(roots);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(unified.string(), *root);
}

TEST_F(HostTest, StartsTheNFSClientServicesInOrder) {
  std::ofstream(dir_ / "service") << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "calls").string()
                                  << "\n[ \"$1\" = nfs-common ] && [ -e " << (dir_ / "fail").string() << " ] && exit 2\nexit 0\n";
  fs::permissions(dir_ / "service", fs::perms::owner_all);
  NFSOptions opts{(dir_ / "service").string(), (dir_ / "nfs/sm").string(),
                  [](const std::string&) -> base::Result<int> { return ::dup(2); }};
  ASSERT_FALSE(startNFS(base::Context::Background(), opts));
  EXPECT_EQ("rpcbind start\nnfs-common start\n", Read(dir_ / "calls"));
  EXPECT_TRUE(fs::is_directory(dir_ / "nfs/sm"));
  std::ofstream(dir_ / "fail") << "";
  auto err = startNFS(base::Context::Background(), opts);
  EXPECT_EQ("starting nfs-common: exit status 2", err.Message());
}

TEST(Addresses, LoopbackAndMissingLinks) {
  auto lo = getIPv4Address("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().Message();
  EXPECT_EQ("127.0.0.1", *lo);
  EXPECT_EQ("Link not found", getIPv4Address("no-such-link0").error().Message());
  // A name of the hosts file, looked up fully qualified.
  auto host = resolveHostIP("localhost");
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_TRUE(*host == "127.0.0.1" || *host == "::1") << *host;
}

}  // namespace
}  // namespace norvak::osmason::init::norvakd
