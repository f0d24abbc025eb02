// The network steps and the run arguments against a scripted engine program that prints what
// the engine would: each case gives its answers, and the arguments it was run with are read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "platform/env.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {
namespace {

namespace fs = std::filesystem;
namespace config = pkg::internal::apis::config;

// Checks that one name gives the same five subnets on each run. The first is the one the
// new-network case below asks for, and the fifth is where the overlap case ends.
TEST(GenerateULASubnetFromName, TheAttemptsOfANameAreFixed) {
  const char* want[] = {"fc00:fef8:c13c:dcb7::/64", "fc00:7cd3:5cf7:4e74::/64", "fc00:a132:cc98:44ce::/64",
                        "fc00:84cd:bb1f:f363::/64", "fc00:fb98:c07e:127b::/64"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GenerateULASubnetFromName("kubox", i), want[i]);
}

// A `norvak` on the search path that logs its arguments and answers "network" commands from
// the case's script.
class ScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the case's name keep cases that run at the same time in separate
    // directories.
    dir_ = fs::temp_directory_path() / ("kubeclusters-net-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The old search path is saved before it is changed. The script's directory goes in front, so
    // its `norvak` is found first while the shell's own tools stay reachable.
    path_ = platform::Getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so without this restore later cases would still
  // search a deleted directory first.
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // body: shell lines run with "$*" as the arguments.
  void script(const std::string& body) {
    std::ofstream f(dir_ / "norvak");
    // The call is logged before the body runs, so a body that exits early or fails still leaves
    // its line. "$*" joins the arguments with spaces, so the log doesn't show where one argument
    // ends and the next begins.
    f << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "calls").string() << "\n" << body << "\n";
    // The file must be written out and closed before it is run: Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    fs::permissions(dir_ / "norvak", fs::perms::owner_all);
  }
  // One entry for each run, in the order they were made; empty if the engine was never run.
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> creates() {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.starts_with("network create")) out.push_back(c);
    }
    return out;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(ScriptedEngine, ANewNetworkAsksForTheDerivedIPv6SubnetWithTheMTU) {
  script(R"(case "$*" in
  "network ls"*) exit 0 ;;
  "network inspect bridge"*) echo 1400 ;;
  "network create"*) echo id ;;
esac)");
  // An error tests as true, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(EnsureNetwork(base::Context::Background(), "kubox"));
  EXPECT_EQ(creates(), std::vector<std::string>{"network create -d=bridge -o com.norvak.network.bridge.enable_ip_masquerade=true "
                                                "-o com.norvak.network.driver.mtu=1400 --ipv6 --subnet fc00:fef8:c13c:dcb7::/64 kubox"});
  // The lookup comes before any create, and the ^ and $ keep a network such as kubox2 from
  // matching.
  EXPECT_EQ(calls().front(), "network ls --filter=name=^kubox$ --format={{.ID}}");
}

TEST_F(ScriptedEngine, WithoutIPv6TheNetworkIsIPv4OnlyAndAnAbsentMTUAddsNoOption) {
  // The shell takes the first pattern that fits, so the "--ipv6" line must stand before "network
  // create": the IPv6 attempt is refused and the plain one after it succeeds. The bare echo
  // answers the MTU question with a blank line.
  script(R"(case "$*" in
  "network ls"*) exit 0 ;;
  "network inspect bridge"*) echo ;;
  *"--ipv6"*) echo "Error response from daemon: Cannot read IPv6 setup for bridge" >&2; exit 1 ;;
  "network create"*) echo id ;;
esac)");
  ASSERT_FALSE(EnsureNetwork(base::Context::Background(), "kubox.test"));
  auto c = creates();
  // The first create is the refused IPv6 one, the second is the retry without a subnet.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], "network create -d=bridge -o com.norvak.network.bridge.enable_ip_masquerade=true kubox.test");
  // The filter is a regular expression, so the dot of the name is escaped to match only a dot.
  EXPECT_EQ(calls().front(), "network ls --filter=name=^kubox\\.test$ --format={{.ID}}");
}

TEST_F(ScriptedEngine, OverlappingSubnetsAreSteppedThroughUntilExhausted) {
  // The failing bridge inspection also shows that an unreadable MTU doesn't stop the creation.
  script(R"(case "$*" in
  "network ls"*) exit 0 ;;
  "network inspect bridge"*) exit 1 ;;
  "network create"*) echo "Error response from daemon: Pool overlaps with other one on this address space" >&2; exit 1 ;;
esac)");
  base::Error err = EnsureNetwork(base::Context::Background(), "kubox");
  EXPECT_EQ(err.Message(), "exhausted attempts trying to find a non-overlapping subnet");
  auto c = creates();
  // Attempts 0 to 4 make five creates, and the last carries the subnet of attempt 4.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_TRUE(c[4].ends_with("--subnet fc00:fb98:c07e:127b::/64 kubox")) << c[4];
}

TEST_F(ScriptedEngine, AnExistingNetworkIsUsedAndDuplicatesLeaveTheBusiestOne) {
  // The two inspect patterns accept aaa and bbb in either order but want ccc, the network with
  // three containers, last. The removal fails, but only because a network is already gone, which
  // counts as success.
  script(R"(case "$*" in
  "network ls"*) printf 'bbb\naaa\nccc\n' ;;
  "network inspect aaa bbb ccc"|"network inspect bbb aaa ccc") echo '[{"Id":"bbb","Containers":{}},{"Id":"aaa","Containers":{}},{"Id":"ccc","Containers":{"x":{},"y":{},"z":{}}}]' ;;
  "network rm"*) echo "Error: No such network: aaa" >&2; exit 1 ;;
esac)");
  ASSERT_FALSE(EnsureNetwork(base::Context::Background(), "kubox"));
  EXPECT_TRUE(creates().empty());
  // The network with the most containers stays; the two empty ones are removed in the order of
  // their IDs.
  EXPECT_EQ(calls().back(), "network rm aaa bbb");
}

TEST_F(ScriptedEngine, ARemovalWithAnotherErrorFails) {
  // One line of the failure is the harmless missing network and the other is not, so the whole
  // removal must count as failed.
  script(R"(case "$*" in
  "network ls"*) printf 'a\nb\n' ;;
  "network inspect"*) echo '[{"Id":"a"},{"Id":"b"}]' ;;
  "network rm"*) printf 'Error: No such network: b\nError: network is in use\n' >&2; exit 1 ;;
esac)");
  EXPECT_TRUE(EnsureNetwork(base::Context::Background(), "kubox"));
}

TEST(RunArguments, MountsAndPortsAsTheEngineTakesThem) {
  // Options follow a second colon, separated by commas, and a mount without options gets no
  // trailing colon.
  EXPECT_EQ(GenerateMountBindings({{.ContainerPath = "/container", .HostPath = "/host", .Readonly = true, .Propagation = "HostToContainer"},
                                   {.ContainerPath = "/c", .HostPath = "/h"},
                                   {.ContainerPath = "/z", .HostPath = "/s", .SelinuxRelabel = true, .Propagation = "Bidirectional"}}),
            (std::vector<std::string>{"--volume=/host:/container:ro,rslave", "--volume=/h:/c", "--volume=/s:/z:Z,rshared"}));
  // A host port of 0 is replaced by a real port before the run, while -1 is passed on as 0 so that
  // the engine picks one.
  auto v6 = GeneratePortMappings("ipv6", {{.ContainerPort = 80, .HostPort = 0}, {.ContainerPort = 81, .HostPort = -1, .Protocol = "UDP"}});
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_TRUE((*v6)[0].starts_with("--publish=[::]:") && (*v6)[0].ends_with(":80/TCP") && (*v6)[0] != "--publish=[::]:0:80/TCP");
  EXPECT_EQ((*v6)[1], "--publish=[::]:0:81/UDP");
  EXPECT_EQ(GeneratePortMappings("ipv4", {{.ContainerPort = 80, .HostPort = 8080}})->at(0), "--publish=0.0.0.0:8080:80/TCP");
  EXPECT_EQ(GeneratePortMappings("ipv4", {{.ContainerPort = 80, .HostPort = 1, .Protocol = "ICMP"}}).error().Message(),
            "unknown port mapping protocol: ICMP");
  EXPECT_EQ(GeneratePortMappings("ipv5", {{.ContainerPort = 80}}).error().Message(), "unknown cluster IP family: ipv5");
  // Cutting at the last colon drops the container port and leaves address and host port, which
  // must differ between two mappings given no host port.
  auto two = GeneratePortMappings("ipv4", {{.ContainerPort = 80, .ListenAddress = "127.0.0.1"}, {.ContainerPort = 81, .ListenAddress = "127.0.0.1"}});
  ASSERT_TRUE(two.ok());
  EXPECT_NE((*two)[0].substr(0, (*two)[0].rfind(':')), (*two)[1].substr(0, (*two)[1].rfind(':')));
}

TEST(EngineAnswers, InformationAndBindings) {
  // With the cgroup driver "none" the limits read as unsupported even though the engine reports
  // them as true.
  auto info = ParseInfo(R"({"CgroupDriver":"none","CgroupVersion":"2","MemoryLimit":true,"PidsLimit":true,"CPUShares":true,
                            "SecurityOptions":["name=seccomp,profile=default"]})");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Cgroup2);
  EXPECT_FALSE(info->SupportsMemoryLimit || info->SupportsPidsLimit || info->SupportsCPUShares);
  EXPECT_FALSE(info->Rootless);
  auto rootless = ParseInfo(R"({"CgroupDriver":"systemd","MemoryLimit":true,"SecurityOptions":["name=rootless"]})");
  EXPECT_TRUE(rootless->Rootless && rootless->SupportsMemoryLimit && !rootless->Cgroup2);
  // The JSON text decodes to a"b, whose quote inside an unquoted field makes the CSV reading fail.
  EXPECT_FALSE(ParseInfo(R"({"SecurityOptions":["a\"b"]})").ok());
  EXPECT_EQ(*ParsePortBinding("::1\t41234"), "[::1]:41234");
  EXPECT_EQ(*ParsePortBinding("127.0.0.1\t41234"), "127.0.0.1:41234");
  EXPECT_EQ(ParsePortBinding("127.0.0.1").error().Message(), "network details should only be two parts, got 1");
  EXPECT_EQ(BackingStorage(R"([["Backing Filesystem","XFS"]])", "overlay2"), "xfs");
  // The one-element entry is skipped, and with no "Backing Filesystem" pair the driver's name is
  // returned.
  EXPECT_EQ(BackingStorage(R"([["x"],["Supports d_type","true"]])", "overlay2"), "overlay2");
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
