/*
 * Checks the text functions behind the system gatherers on fixed inputs, and the kube gatherers
 * against a fake kubectl. The fake appends its arguments to a calls file, which lets a test show
 * that no command ran or how often a probe did. The kube test relies on its order: state is reset
 * first, and each settings file is written before the gatherers that depend on it are built.
 */
#include "common/pkg/diagkit/gather/system.h"

#include "common/pkg/diagkit/gather/gather_testing.h"
#include "common/pkg/diagkit/gather/kube.h"

namespace norvak::diagkit::gather {
namespace {

// Over both samples b adds up to 12 and a to 3, so b moves ahead, while the time column stays in
// front of idle.
TEST(Typeperf, BusiestFirst) {
  const std::string raw =
      "\r\n"
      "\"(PDH-CSV 4.0)\",\"\\\\HOST\\Process(idle)\\% Processor Time\",\"\\\\HOST\\Process(a)\\% Processor Time\","
      "\"\\\\HOST\\Process(b)\\% Processor Time\"\n"
      "\"12:00:01\",\"190.25\",\"1.5\",\"6.0\"\n"
      "\"12:00:02\",\"190.25\",\"1.5\",\"6.0\"\n"
      "Exiting, please wait...\n"
      "The command completed successfully.\n";
  EXPECT_EQ(formatTypeperf(raw),
            "(PDH-CSV 4.0),idle,b,a\n"
            "12:00:01,190.25,6.0,1.5\n"
            "12:00:02,190.25,6.0,1.5\n");
  // Five pieces or fewer: only the counter paths go.
  EXPECT_EQ(formatTypeperf("\"t\",\"\\\\H\\Process(x)\\% Processor Time\"\n\"1\",\"z\"\n"), "t,x\n1,z\n");
  // A quote in the middle of an unquoted field makes ReadCSV fail, and the text comes back as it
  // was.
  EXPECT_EQ(formatTypeperf("no \"csv"), "no \"csv");
}

TEST(ParseDate, CIMForm) {
  EXPECT_EQ(TimeText(parseDate("20240101120000.500000+060").value(), true), "2024-01-01 11:00:00.5 +0000 UTC");
  // Subtracting an offset of -30 minutes adds half an hour, which carries the last second of the
  // day into the next month. The words around the date are ignored.
  EXPECT_EQ(TimeText(parseDate("boot 20240131235959.000001-030 x").value(), true), "2024-02-01 00:29:59.000001 +0000 UTC");
  EXPECT_FALSE(parseDate("garbage"));
}

TEST(DetectHypervisor, Rules) {
  struct Case {
    std::string m, model, bm, bp, want;
  };
  // The Surface row reaches hyper-v through the manufacturer table, not the Virtual Machine rule,
  // and the Dell row matches on its board product alone.
  const Case cases[] = {
      {"Microsoft Corporation", "Virtual Machine", "", "", "hyper-v"},
      {"Microsoft Corporation", "Surface Laptop", "", "", "hyper-v"},
      {"innotek GmbH", "VirtualBox", "", "", "unknown"},
      {"Dell", "XPS", "", "Parallels Virtual Platform", "parallels"},
      {"VMware, Inc.", "", "", "", "vmware"},
      {"QEMU", "Standard PC", "", "", "qemu"},
      {"Xen", "HVM domU", "", "", "xen"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectHypervisor(c.m, c.model, 0, c.bm, c.bp), c.want) << c.m << " " << c.model;
}

TEST(KubeBase, Names) {
  // The cases pin how a name is built: an empty namespace adds no folder, a slash in the object
  // becomes a hyphen, grouping adds a folder for the object, and a container name is appended
  // while --all-namespaces is not.
  auto base = [](std::string ns, std::string verb, std::string obj, std::vector<std::string> extra, bool group) {
    osmason::common::kubernetes::KubeCtl k;
    k.Namespace = ns;
    k.Verb = verb;
    k.Obj = obj;
    k.ExtraArgs = extra;
    k.GroupByObj = group;
    return kubeBase(k);
  };
  EXPECT_EQ(base("", "version", "", {}, false), "kube/version");
  EXPECT_EQ(base("", "describe", "pods", {"--all-namespaces"}, false), "kube/describe-pods");
  EXPECT_EQ(base("norvak", "describe", "pods", {}, false), "kube/norvak/describe-pods");
  EXPECT_EQ(base("kube-system", "logs", "po/coredns-1", {"sidecar"}, true), "kube/kube-system/po-coredns-1/logs-po-coredns-1-sidecar");
  EXPECT_EQ(base("", "describe", "storageclass,pv,pvc", {}, false), "kube/describe-storageclass,pv,pvc");
}

class KubeTest : public testing::GatherTest {};

TEST_F(KubeTest, SwitchedOffAndSlowClusters) {
  // kubectl here records its calls; "version" against the slow context never answers.
  Program("kubectl", "echo \"$*\" >> \"$0.calls\"; case \"$*\" in *slow*version*) exec sleep 600;; *get\\ pods*) printf 'p1\\n';;"
                     " *get\\ po/p1*) printf 'c1\\nc2\\n';; esac");
  const std::string calls = root + "/bin/kubectl.calls";
  ResetKubeStateForTesting();
  Write(root + "/roaming/Norvak/settings-store.json", R"({"kubernetesEnabled": false})");
  testing::MemoryWriter w;
  for (auto& g : desktopKube()) g->Gather(base::Context::Background(), w);
  // Only the four fixed gatherers: those for single pods need a pod list from kubectl.
  EXPECT_TRUE(KubeNamespace("norvak-desktop", "norvak").size() == 4u);
  EXPECT_TRUE(w.Map().empty());
  // The fake creates this file on its first call, so its absence shows that kubectl never ran.
  EXPECT_FALSE(std::ifstream(calls).good());

  Write(root + "/roaming/Norvak/settings-store.json", R"({"kubernetesEnabled": true})");
  // Building the list already calls kubectl; the fake answers with pod p1 and its containers c1
  // and c2.
  auto ns = KubeNamespace("slow", "norvak");
  ASSERT_EQ(ns.size(), 4u + 3u);  // one pod, its description and two containers' logs
  EXPECT_EQ(ns[6]->String(), "kubectl --context slow --namespace norvak logs po/p1");
  // The fake's version call sleeps for 600 seconds, so the probe has to give up on it, and nothing
  // is written for this context.
  for (auto& g : ns) g->Gather(base::Context::Background(), w);
  EXPECT_TRUE(w.Map().empty());
  std::ifstream in(calls);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One probe for the context, however many gatherers use it.
  EXPECT_EQ(all.find("--context slow version"), all.rfind("--context slow version")) << all;
  std::remove(calls.c_str());
}

}  // namespace
}  // namespace norvak::diagkit::gather
