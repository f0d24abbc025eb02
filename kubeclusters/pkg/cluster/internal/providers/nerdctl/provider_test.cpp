// The nerdctl node provider against a small nerdctl of the test's own (nerdctl is not packaged
// for this machine): a script that records each call and answers from a table, by the command
// line nerdctl's contract gives.
#include "kubeclusters/pkg/cluster/internal/providers/nerdctl/provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/lines.h"
#include "platform/env_testing.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::nerdctl {
namespace {

namespace fs = std::filesystem;
namespace config = pkg::internal::apis::config;
using nodes::nodestest::Lines;

// Each answer: a glob of the arguments, the exit status and what is printed; "signal" then
// writes a line to the folder's "reached" FIFO once printed, "hang" does so and never ends.
struct Answer {
  // Matched by the shell's case against the arguments joined with spaces. The first matching entry
  // wins, so narrow patterns must stand before wide ones.
  std::string args;
  int status = 0;
  // Printed with "%b", so a backslash followed by n becomes a line break. An empty text prints
  // nothing, not even a blank line.
  std::string out;
  std::string then;
};

class RecordingNerdctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this folder on the search path: no real program of either name is found.
    env_.Set("PATH", dir_.path() + ":/usr/bin:/bin");
    // Proxy settings of the machine would otherwise add "-e" arguments to the recorded runs.
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) env_.Unset(v);
  }
  // A program of this name in the folder, answering from the table.
  void program(const std::string& name, const std::vector<Answer>& answers) {
    // Calling this again for the same name replaces its table, while the calls recorded so far
    // stay until calls() is used.
    const std::string table = dir_.Join(name + ".answers");
    std::ofstream t(table);
    // An empty "then" is written as "-" because the shell's read folds neighbouring tabs into one
    // separator, which would move the output into the wrong field. The output may be empty as it
    // is last. No field may hold a real tab or line break.
    for (const auto& a : answers) t << a.args << "\t" << a.status << "\t" << (a.then.empty() ? "-" : a.then) << "\t" << a.out << "\n";
    t.close();
    // A call that matches no entry succeeds silently, so tables list just the answers that matter.
    // "exec sleep" replaces the shell, so killing the program ends the sleep as well. The stream
    // is a temporary that closes with this statement, before the file is made executable.
    std::ofstream(dir_.Join(name)) << R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$(basename "$0") $*" >> "$d/calls"
while IFS="	" read -r pattern status then out; do
  case "$*" in
    $pattern) [ -n "$out" ] && printf '%b\n' "$out"
      [ "$then" != - ] && echo "$*" > "$d/reached"
      [ "$then" = hang ] && exec sleep 60
      exit "$status";;
  esac
done < "$d/$(basename "$0").answers"
exit 0
)SH";
    fs::permissions(dir_.Join(name), fs::perms::owner_all);
  }
  // Reading also deletes the record, so each use returns the calls made since the one before. A
  // missing record gives an empty list.
  std::vector<std::string> calls() {
    std::ifstream in(dir_.Join("calls"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(dir_.Join("calls"));
    return out;
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  Lines logger_;
};

TEST_F(RecordingNerdctl, TheProgramAndItsAvailability) {
  EXPECT_EQ(Binary(*NewProvider(logger_, "")), "nerdctl") << "neither is there";
  EXPECT_FALSE(IsAvailable());
  program("finch", {{"-v", 0, "finch version v1.2.0"}});
  EXPECT_EQ(Binary(*NewProvider(logger_, "")), "finch");
  EXPECT_EQ(Binary(*NewProvider(logger_, "nerdctl")), "nerdctl") << "a name given is used as it is";
  EXPECT_TRUE(IsAvailable());
  // The name reported is the kind of provider and stays "nerdctl" even when the program is finch.
  EXPECT_EQ(NewProvider(logger_, "")->String(), "nerdctl");
  // Drops the calls recorded so far, so that the check below sees those of the second IsAvailable
  // alone.
  calls();
  program("nerdctl", {{"-v", 0, "containerd CLI 1.0"}});
  EXPECT_EQ(Binary(*NewProvider(logger_, "")), "nerdctl");
  EXPECT_FALSE(IsAvailable()) << "nerdctl answered, and not as nerdctl";
  EXPECT_EQ(calls(), (std::vector<std::string>{"nerdctl -v"})) << "finch is not asked";
  program("nerdctl", {{"-v", 0, "nerdctl version 1.7.6"}});
  EXPECT_TRUE(IsAvailable());
}

TEST_F(RecordingNerdctl, TheNetworkIsReusedOrMadeAsItsFailuresSay) {
  const std::string overlap = "Error response from daemon: Pool overlaps with other one on this address space";
  // The subnet comes from a hash, so the test computes it with the same function. What it checks
  // is that attempt 0 is the one used first.
  const std::string subnet0 = norvak::GenerateULASubnetFromName("kubox", 0);
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    // The create commands expected, in order. An empty string stands for a call whose text is not
    // compared, so five of them mean one first try and four more.
    std::vector<std::string> creates;
    // The end of the expected error message, or empty when the call must succeed.
    std::string want;
  } cases[] = {
      {"present", {{"network inspect kubox*", 0, "kubox"}}, {}, ""},
      {"absent, with the bridge's MTU",
       {{"network inspect kubox*", 1, ""}, {"network inspect bridge*", 0, "1400"}},
       {"network create -d=bridge -o com.norvak.network.driver.mtu=1400 --ipv6 --subnet " + subnet0 + " kubox"}, ""},
      {"no IPv6",
       {{"network inspect*", 1, ""}, {"network create*--ipv6*", 1, "Error response from daemon: Cannot read IPv6 setup for bridge"}},
       {"network create -d=bridge --ipv6 --subnet " + subnet0 + " kubox", "network create -d=bridge kubox"}, ""},
      {"overlaps until it gives up",
       {{"network inspect*", 1, ""}, {"network create*", 1, overlap}},
       {"", "", "", "", ""}, "exhausted attempts trying to find a non-overlapping subnet"},
      {"another failure is returned", {{"network inspect*", 1, ""}, {"network create*", 1, "Error: denied"}}, {""}, "exit status 1"},
  };
  // Where "network inspect*" fails, the MTU query fails with it, so those creates carry no MTU
  // option. In the "no IPv6" case the pattern needs "--ipv6", so the second create matches nothing
  // and succeeds.
  for (const auto& c : cases) {
    program("nerdctl", c.answers);
    base::Error err = EnsureNetwork(base::Context::Background(), "nerdctl", "kubox");
    EXPECT_TRUE(c.want.empty() ? !err : err && err.Message().ends_with(c.want)) << c.name << ": " << err.Message();
    std::vector<std::string> creates;
    for (const auto& l : calls()) {
      // The 8 characters cut off are "nerdctl " with its space.
      if (l.starts_with("nerdctl network create")) creates.push_back(l.substr(8));
    }
    // Stops the test on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(creates.size(), c.creates.size()) << c.name;
    for (size_t i = 0; i < creates.size(); ++i) {
      if (!c.creates[i].empty()) {
        EXPECT_EQ(creates[i], c.creates[i]) << c.name;
      }
      EXPECT_EQ(creates[i].find("enable_ip_masquerade"), std::string::npos) << c.name;
    }
  }
  // The engine provider's override of its network name is not this provider's.
  env_.Set(norvak::kNetworkOverrideEnv, "elsewhere");
  program("nerdctl", {{"network inspect kubox*", 0, "kubox"}});
  EXPECT_FALSE(EnsureNetwork(base::Context::Background(), "nerdctl", "kubox"));
}

TEST_F(RecordingNerdctl, NodesAreListedAndDeletedInFourSteps) {
  // The raw string keeps the backslashes, since a real line break would split the table entry. The
  // program prints three lines, the middle one blank.
  program("nerdctl", {{"ps*", 0, R"(c-control-plane\n\nc-worker)"}, {"stop*", 1, "Error: stuck"}});
  auto p = NewProvider(logger_, "nerdctl");
  auto ns = p->ListNodes("c");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  ASSERT_EQ(ns->size(), 2u) << "the blank line is no node";
  EXPECT_EQ((*ns)[1]->String(), "c-worker");
  EXPECT_EQ(calls(), (std::vector<std::string>{"nerdctl ps -a --filter label=io.norvak.kubox.cluster=c --format {{.Names}}"}));
  // An empty list must run no program at all, as the empty record shows.
  EXPECT_FALSE(p->DeleteNodes({}));
  EXPECT_TRUE(calls().empty());
  // The second step fails, so the record holds "update" and "stop" but neither "wait" nor "rm".
  base::Error err = p->DeleteNodes(*ns);
  EXPECT_TRUE(err && err.Message().starts_with("failed to stop nodes")) << err.Message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"nerdctl update --restart=no c-control-plane c-worker",
                                                "nerdctl stop c-control-plane c-worker"}));
  // With an empty table each call succeeds, so all four steps run.
  program("nerdctl", {});
  EXPECT_FALSE(p->DeleteNodes(*ns));
  EXPECT_EQ(calls(), (std::vector<std::string>{"nerdctl update --restart=no c-control-plane c-worker",
                                                "nerdctl stop c-control-plane c-worker", "nerdctl wait c-control-plane c-worker",
                                                "nerdctl rm -f -v c-control-plane c-worker"}));
}

// The image inspection has no entry in the table and so succeeds, which counts as an image already
// present. The "logs" answer holds the line that ends the wait for the first node. The space
// before the star keeps "c-worker" from matching "c-worker2".
TEST_F(RecordingNerdctl, NodesAreMadeOneAfterAnotherUntilOneFails) {
  // The network is there, the image too; the second node's run fails.
  program("nerdctl", {{"network inspect kubox*", 0, "kubox"},
                      {"run --name c-worker *", 125, "Error: no room"},
                      {"logs -f *", 0, "Reached target Multi-User System."}});
  config::Cluster c;
  c.Name = "c";
  for (const char* role : {"control-plane", "worker", "worker"}) c.Nodes.push_back({.Role = role, .Image = "kubox/node:v1.30.2"});
  config::SetDefaultsCluster(c);
  auto p = NewProvider(logger_, "nerdctl");
  auto status = pkg::internal::cli::StatusForLogger(logger_);
  base::Error err = p->Provision(base::Context::Background(), status, c);
  EXPECT_TRUE(err) << "the worker's failure is the result";
  std::vector<std::string> runs;
  for (const auto& l : calls()) {
    if (l.starts_with("nerdctl run ")) runs.push_back(l);
  }
  // Three nodes were asked for. Two runs mean that the second one was tried and failed, and that
  // "c-worker2" was not started.
  ASSERT_EQ(runs.size(), 2u) << base::Join(runs, "\n");
  EXPECT_TRUE(runs[0].starts_with("nerdctl run --name c-control-plane --hostname c-control-plane")) << runs[0];
  // The spaces around a fragment make it match whole arguments. The last one also shows that the
  // image directly follows the control-plane's own option.
  for (const char* arg : {" --restart=on-failure:1 --init=false", " --net kubox ", " --volume /var ",
                          " --security-opt seccomp=unconfined ", " -e KUBECONFIG=/etc/kubernetes/admin.conf kubox/node:v1.30.2"}) {
    EXPECT_NE(runs[0].find(arg), std::string::npos) << arg;
  }
  EXPECT_EQ(runs[0].find("--cgroupns"), std::string::npos);
  EXPECT_EQ(runs[0].find("io.kubernetes.pod.namespace"), std::string::npos);
  EXPECT_TRUE(logger_.Has(" \u2717 Preparing nodes"));
}

// The creation is cancelled once the program has reached the wait of each case; the provision
// must end at once, not after the pauses between pulls (10 s), a run that never answers or the
// 30 s wait for a node's init.
TEST_F(RecordingNerdctl, ACancelledProvisionEndsWhereverItWaits) {
  const std::vector<Answer> present = {{"network inspect kubox*", 0, "kubox"}};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    // Text that must appear in the reported arguments, proving that the program got to the
    // intended wait and not to another one.
    std::string reached;
  } cases[] = {
      {"between pulls", {{"inspect --type=image *", 1, ""}, {"pull *", 1, "Error: unreachable", "signal"}}, "pull kubox/node:v1.30.2"},
      {"in a run", {present[0], {"run --name *", 0, "", "hang"}}, "run --name c-control-plane"},
      {"in the wait for init", {present[0], {"logs -f *", 0, "starting", "hang"}}, "logs -f c-control-plane"},
  };
  config::Cluster c;
  c.Name = "c";
  c.Nodes.push_back({.Role = "control-plane", .Image = "kubox/node:v1.30.2"});
  config::SetDefaultsCluster(c);
  // The pull case has no network answer, because Provision must end before it gets that far. The
  // other two rely on the silent success of the image inspection.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    program("nerdctl", tc.answers);
    const std::string fifo = dir_.Join("reached");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the program writes, so that its line is never lost; a program that never
    // gets there fails the case after 10 s rather than hanging it.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK lets the open succeed while there is no writer yet. With the reading end open,
    // the script's own open for writing does not block.
    ASSERT_GE(fd, 0);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto p = NewProvider(logger_, "nerdctl");
    auto status = pkg::internal::cli::StatusForLogger(logger_);
    base::Error err;
    std::chrono::steady_clock::time_point ended;
    // Provision blocks, so it gets a thread of its own. The thread writes err and ended, and the
    // test reads them after the join, so no lock is needed.
    std::thread provision([&] {
      err = p->Provision(ctx, status, c);
      ended = std::chrono::steady_clock::now();
    });
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&pfd, 1, 10000);
    char line[256] = {};
    // One byte less than the buffer is read, so the zeroed last byte ends the string. A timeout
    // gives -1, which fails the check after the join.
    const ssize_t n = ready == 1 ? ::read(fd, line, sizeof line - 1) : -1;
    const auto cancelled = std::chrono::steady_clock::now();
    // Cancel and join come before the assertions, even when the wait was not reached: leaving the
    // scope with a running thread would end the whole test program.
    cancel();
    provision.join();
    ::close(fd);
    fs::remove(fifo);
    ASSERT_GT(n, 0) << "the program never reached the wait";
    EXPECT_NE(std::string(line).find(tc.reached), std::string::npos) << line;
    EXPECT_TRUE(err) << "a cancelled provision is a failure";
    // This picks out the pull case. In the other two a running program is cut off, so the test
    // asks for an error there but not for its kind.
    if (tc.answers.size() == 2 && tc.answers[1].then == "signal") {
      EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << "the pause between pulls says why it ended: " << err.Message();
    }
    // The limit of 3 s is well below the 10 s pause, the 30 s wait and the 60 s sleep, so none of
    // them can have run to its end.
    EXPECT_LT(ended - cancelled, std::chrono::seconds(3));
    calls();
  }
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::nerdctl
