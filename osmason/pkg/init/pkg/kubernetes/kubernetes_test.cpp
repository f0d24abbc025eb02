#include "osmason/pkg/init/pkg/kubernetes/kubernetes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/init/pkg/kubernetes/cache.h"
#include "osmason/pkg/init/pkg/kubernetes/kubetest/kubetest.h"

namespace norvak::osmason::init::kubernetes {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// The mount point is a field between spaces in mountinfo, so the spaces around the path keep
// /a/net.d from matching a mount at /a/net.d2. The path must be absolute and hold no space itself,
// as the kernel writes one there as \040.
bool Mounted(const std::string& path) {
  return kubetest::ReadFile("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// Crash reports, kept.
struct Reports {
  // Guards texts and on_report: a Node's background tasks can report while the test thread reads
  // or replaces them.
  std::mutex m;
  std::vector<std::string> texts;
  std::function<void(const std::string&)> on_report;
  void Add(const base::Error& err) {
    // The hook is copied under the lock and run after it is released, so a hook may call Get or
    // take m without a deadlock.
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(m);
      texts.push_back(err.Message());
      hook = on_report;
    }
    if (hook) hook(err.Message());
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(m);
    return texts;
  }
};

// Needs neither engine nor root, since each case has to fail on its arguments before a program
// could start.
TEST(StartKubernetes, RefusesMissingInputsBeforeTouchingAnyFile) {
  char tmpl[] = "/tmp/kube-start-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  Config cfg;
  cfg.root = tmpl;
  Reports reports;
  cfg.report = [&](const base::Error& err) { reports.Add(err); };
  Node node(cfg);
  std::map<std::string, std::string> some = {{"ca.crt", "c"}};
  struct Case {
    std::map<std::string, std::string> pki, cni;
    std::string image;
    bool report;
    std::string want;
  } cases[] = {
      {{}, some, "img", true, "pki is required"},
      {some, {}, "img", false, "cni is required"},
      {some, some, "", true, "binariesImage is required"},
  };
  for (const auto& c : cases) {
    auto err = node.StartKubernetes(base::Context::Background(), c.pki, c.cni, c.image, c.report);
    EXPECT_EQ(c.want, err.Message());
  }
  // The second case passes false for reportErrors, so its error is returned but not reported:
  // three failed starts leave two reports, in the order of the calls.
  EXPECT_EQ((std::vector<std::string>{"kubernetes start: pki is required", "kubernetes start: binariesImage is required"}),
            reports.Get());
  EXPECT_TRUE(fs::is_empty(tmpl));
  fs::remove_all(tmpl);
}

class NodeTest : public ::testing::Test {
 protected:
  // A skip here leaves out the test body, yet TearDown still runs, so it has to cope with a null
  // node_ and vm_.
  void SetUp() override {
    if (!engineclient::enginetest::Available() || ::getuid() != 0) GTEST_SKIP() << "needs the engine and root";
    auto vm = kubetest::VM::Start(KUBENODE_PATH);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    vm_ = std::move(*vm);
    cfg_ = vm_->config();
    cfg_.report = [this](const base::Error& err) { reports_.Add(err); };
    // What the host's CNI configuration left in the folder kubelet reads.
    std::ofstream(vm_->P("/etc/cni/net.d/10-kept.conflist")) << "{}";
  }
  // The node goes first: its destructor kills its programs and joins its tasks, which still use
  // the folders and the engine that vm_ owns, and may still call the callback that writes to
  // reports_.
  void TearDown() override {
    node_.reset();
    vm_.reset();
    ::unsetenv("NORVAK_STANDIN_FAIL");
    ::unsetenv("NORVAK_STANDIN_CRI_NO_SOCKET");
  }
  // An Error tests true when it holds a failure, so ASSERT_FALSE(Start(ctx)) demands success.
  base::Error Start(const base::Context& ctx) {
    return node_->StartKubernetes(ctx, pki_, {{"10-net.conflist", R"({"plugins":[]})"}}, vm_->binaries_image(), true);
  }
  std::unique_ptr<kubetest::VM> vm_;
  Config cfg_;
  Reports reports_;
  std::unique_ptr<Node> node_;
  std::map<std::string, std::string> pki_ = {{"ca.crt", "cert"}, {"ca.key", "key"}, {"etcd/ca.key", "etcd"}};
};

// One sequence on one VM, where each step builds on the state the step before left. The recorded
// calls add up over the whole test, so the counts below are totals: a number that stays the same
// means that the step did not launch the program.
TEST_F(NodeTest, StartStopStartControllersAndReset) {
  node_ = std::make_unique<Node>(cfg_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  base::ScopedCancel release(cancel);
  const std::string R = vm_->root();

  // A fresh VM: reset first (with the cached kubeadm), then the shim, kubeadm init and kubelet.
  ASSERT_FALSE(Start(ctx)) << "first start";
  EXPECT_EQ((Calls{{"reset", "--force"}, {"init", "--ignore-preflight-errors=all", "--config", R + "/tmp/kubeadm.yaml"}}),
            vm_->Calls("kubeadm"));
  EXPECT_EQ((Calls{{"--norvak-endpoint", "unix://" + R + "/run/guest-services/cri-norvakd-proxy.sock",
                    "--pod-infra-container-image", "registry.k8s.io/pause:3.10", "--network-plugin=cni",
                    "--cni-conf-dir=" + R + "/etc/cni/net.d", "--cni-bin-dir=" + R + "/var/lib/cni-plugins/bin"}}),
            vm_->Calls("cri-norvakd"));
  EXPECT_EQ((Calls{{"--kubeconfig=" + R + "/etc/kubernetes/kubelet.conf", "--config", R + "/etc/kubeadm/kubelet.yaml",
                    "--bootstrap-kubeconfig=" + R + "/etc/kubernetes/bootstrap-kubelet.conf",
                    "--hostname-override=norvak-desktop", "--container-runtime-endpoint",
                    "unix://" + R + "/var/run/cri-norvakd.sock"}}),
            vm_->Calls("kubelet"));
  // Compared as a sorted list, so the order in which the pods came up does not matter.
  EXPECT_EQ((std::vector<std::string>{"coredns", "kube-apiserver", "kube-controller-manager"}), vm_->PodContainers());
  std::string rendered = kubetest::ReadFile(vm_->P("/tmp/kubeadm.yaml"));
  // The template holds the placeholder twice, once as the field's value and once in a comment
  // line. Only the first may be filled in, which this pair of checks tells apart from replacing
  // both or neither.
  EXPECT_EQ(std::string::npos, rendered.find("advertiseAddress: %ADVERTISEADDRESS%"));
  EXPECT_NE(std::string::npos, rendered.find("the second stays: %ADVERTISEADDRESS%"));
  EXPECT_EQ("cri-norvakd", kubetest::ReadFile(vm_->P("/var/lib/kubeadm/current-cri")));
  EXPECT_EQ("etcd", kubetest::ReadFile(vm_->P("/var/lib/kubeadm/pki/etcd/ca.key")));
  // Keys are private to their owner while certificates are readable by all, though both come in
  // through the same pki map.
  EXPECT_EQ(0600u, kubetest::FileMode(vm_->P("/run/config/pki/ca.key")));
  EXPECT_EQ(0644u, kubetest::FileMode(vm_->P("/run/config/pki/ca.crt")));
  EXPECT_EQ(0600u, kubetest::FileMode(vm_->P("/var/lib/cni/conf/10-net.conflist")));
  EXPECT_TRUE(fs::exists(vm_->P("/var/lib/cni-plugins/bin/loopback")));
  EXPECT_TRUE(fs::exists(vm_->P("/run/kubelet-enabled")));
  EXPECT_EQ("{}", kubetest::ReadFile(vm_->P("/etc/cni/net.d/10-kept.conflist"))) << "the reset left the CNI configuration alone";
  // Looks for a bind mount on the CNI folder that outlived the reset made during the start.
  EXPECT_FALSE(Mounted(vm_->P("/etc/cni/net.d")));

  // Running and unchanged: nothing is started again.
  logger::testing::CapturedLog::Get().Take();
  ASSERT_FALSE(Start(ctx)) << "second start";
  EXPECT_EQ(1u, logger::testing::CapturedLog::Get().Matching("cluster already started").size());
  EXPECT_EQ(1u, vm_->Calls("kubelet").size());

  // The stop kills the node programs (no crash report for that) and removes the pods.
  ASSERT_FALSE(node_->StopKubernetes(ctx));
  EXPECT_EQ(std::vector<std::string>{}, vm_->PodContainers());
  EXPECT_TRUE(fs::exists(vm_->P("/run/kubelet-disabled")));
  EXPECT_FALSE(fs::exists(vm_->P("/run/kubelet-enabled")));
  ASSERT_FALSE(node_->StopKubernetes(ctx)) << "a stopped cluster";
  EXPECT_EQ(1u, logger::testing::CapturedLog::Get().Matching("cluster already stopped").size());

  // Started again: no kubeadm init, the shim and kubelet anew.
  ASSERT_FALSE(Start(ctx)) << "start after stop";
  // Still the reset and init of the first start, whereas kubelet goes from one launch to two.
  EXPECT_EQ(2u, vm_->Calls("kubeadm").size());
  EXPECT_EQ(2u, vm_->Calls("kubelet").size());
  EXPECT_FALSE(fs::exists(vm_->P("/run/kubelet-disabled")));

  ASSERT_FALSE(node_->EnsureKubeControllers(ctx));
  std::string sp = R + "/etc/kubeadm/storage-provisioner.yaml", tc = R + "/etc/kubeadm/tunnelry-controller.yaml";
  // Both manifests go through auth reconcile before either is applied, so the order of all four
  // calls is part of the check.
  EXPECT_EQ((Calls{{"auth", "reconcile", "-f", sp}, {"auth", "reconcile", "-f", tc}, {"apply", "-f", sp}, {"apply", "-f", tc}}),
            vm_->Calls("kubectl"));
  EXPECT_TRUE(fs::is_directory(vm_->P("/var/lib/k8s-pvs")));

  ASSERT_FALSE(node_->ResetKubernetes(ctx));
  auto kubeadm = vm_->Calls("kubeadm");
  ASSERT_EQ(3u, kubeadm.size());
  EXPECT_EQ((std::vector<std::string>{"reset", "--force"}), kubeadm.back());
  EXPECT_EQ(std::vector<std::string>{}, vm_->PodContainers());
  EXPECT_FALSE(fs::exists(vm_->P(kCacheDir)));
  EXPECT_FALSE(fs::exists(vm_->P("/var/lib/kubeadm/current-cri")));
  EXPECT_TRUE(fs::exists(vm_->P("/var/lib/kubeadm/pki/ca.crt"))) << "the stored PKI stays";
  EXPECT_EQ("{}", kubetest::ReadFile(vm_->P("/etc/cni/net.d/10-kept.conflist")));
  EXPECT_FALSE(Mounted(vm_->P("/etc/cni/net.d")));
  // Covers the whole sequence: killing the programs on stop and reset must not count as a crash.
  EXPECT_EQ(std::vector<std::string>{}, reports_.Get());
}

// Cancels a context when a log line holds a text, from the third such line on.
class CancelOnLog : public logger::Hook {
 public:
  // The hook is added to the process logger once, on first use, and then serves each case; Arm
  // switches what it looks for.
  static CancelOnLog& Get() {
    static auto* hook = [] {
      auto h = std::make_shared<CancelOnLog>();
      logger::ProcessLogger()->AddHook(h);
      return h.get();
    }();
    return *hook;
  }
  // Starts the count afresh. An empty text disarms the hook, since Fire then matches nothing.
  void Arm(std::string text, base::CancelFunc cancel) {
    std::lock_guard lock(m_);
    text_ = std::move(text);
    cancel_ = std::move(cancel);
    seen_ = 0;
  }
  std::vector<logger::Level> Levels() override { return {logger::Level::Info}; }
  base::Error Fire(const logger::Entry& e) override {
    std::lock_guard lock(m_);
    // The count rises only on a matching line, and the third shows that the wait has really gone
    // round. cancel_ runs with m_ held, so it must neither call Arm nor log an Info line on this
    // thread.
    if (!text_.empty() && e.message.find(text_) != std::string::npos && ++seen_ >= 3 && cancel_) cancel_();
    return {};
  }

 private:
  std::mutex m_;
  std::string text_;
  base::CancelFunc cancel_;
  int seen_ = 0;
};

// Shows that a failed program is reported but does not end the start by itself: the returned error
// comes from the wait that the cancelled context cut short. In the first two cases the report
// triggers the cancel. In the third the shim runs without making its socket, so there is no crash
// to report and the repeated log line does it.
TEST_F(NodeTest, AProgramThatFailsOrNeverGetsReadyLeavesTheStartWaitingForItsContext) {
  struct Case {
    const char* env;
    const char* value;
    std::string error;
    std::string report;  // empty: none, and the start is ended while it waits for the shim
  } cases[] = {
      {"NORVAK_STANDIN_FAIL", "kubeadm init",
       "starting kubelet: waiting for " + vm_->P("/etc/kubernetes/kubelet.conf") +
           ": timeout waiting for kubelet config to appear: " + vm_->P("/etc/kubernetes/kubelet.conf"),
       "kubeadm init: running \"kubeadm init --ignore-preflight-errors=all --config  " + vm_->P("/tmp/kubeadm.yaml") +
           "\": exit status 1"},
      {"NORVAK_STANDIN_FAIL", "kubelet", "context canceled", "monitoring kubelet: exit status 1"},
      {"NORVAK_STANDIN_CRI_NO_SOCKET", "1", "waiting for cri-norvakd: context canceled", ""},
  };
  // Each program's output goes to a logger of its own, as in the VM; what a failing one says is
  // the one clue its user has.
  cfg_.new_logger = [this](const std::string& name) -> base::Result<int> {
    // One file per program name, such as kubelet.log under the root, opened for appending so that
    // a later launch adds to it.
    int fd = ::open((vm_->root() + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return base::Errno(errno);
    return fd;
  };
  for (const auto& c : cases) {
    ::setenv(c.env, c.value, 1);
    // Made anew for each case, after the variable is set, so the programs it starts inherit the
    // failure asked for.
    node_ = std::make_unique<Node>(cfg_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(reports_.m);
      reports_.texts.clear();
      // Replaces the previous case's hook, which holds a cancel for a context no longer in use.
      // The init capture is needed because C++17 lambdas cannot capture a structured binding by
      // name.
      reports_.on_report = [cancel = cancel](const std::string&) { cancel(); };
    }
    CancelOnLog::Get().Arm(c.report.empty() ? "waiting for cri-norvakd to be ready" : "", cancel);
    auto err = Start(ctx);
    EXPECT_EQ(c.error, err.Message()) << c.value;
    // Disarmed before the node is torn down, so that lines logged from here on cannot reach this
    // case's cancel.
    CancelOnLog::Get().Arm("", nullptr);
    node_.reset();  // joins the background tasks
    auto got = reports_.Get();
    if (c.report.empty()) {
      // With no crash to report, the one report is the start's own error, under its prefix.
      EXPECT_EQ(std::vector<std::string>{"kubernetes start: " + c.error}, got) << c.value;
    } else {
      ASSERT_FALSE(got.empty()) << c.value;
      // Only the first report is compared, because the cancel it sets off makes the start fail
      // too, and that may add another.
      EXPECT_EQ(c.report, got.front()) << c.value;
    }
    if (std::string_view(c.value) == "kubelet") {
      EXPECT_NE(std::string::npos, kubetest::ReadFile(vm_->root() + "/kubelet.log").find("kubelet: failing as asked"));
    }
    ::unsetenv(c.env);
    // A temporary Node clears the cluster, so the next case goes through kubeadm init again
    // instead of finding a cluster already made.
    ASSERT_FALSE(Node(cfg_).ResetKubernetes(base::Context::Background())) << c.value;
    // The stop leaves this marker. Removing a file that does not exist is no error, so a case that
    // left none passes as well.
    fs::remove(vm_->P("/run/kubelet-disabled"));
    // The killed shim's socket file stays, as it would in the VM until it restarts.
    fs::remove(vm_->P("/var/run/cri-norvakd.sock"));
  }
}

}  // namespace
}  // namespace norvak::osmason::init::kubernetes
