/*
 * Runs the patch functions on small kubeadm and containerd texts and looks for fragments of the
 * result, as the writers decide layout and key order. Failures are told apart by the start of the
 * message, which names the stage that failed: parsing the documents, parsing the patches or
 * applying them. Round trips through JSONToYAML and YAMLToJSON check that what is written can be
 * read again.
 */
#include "kubeclusters/pkg/internal/patch/patch.h"

#include <gtest/gtest.h>

namespace norvak::kubeclusters::pkg::internal::patch {
namespace {

// Three documents of different kinds, so a patch for one can be seen to leave the others alone.
// The trailing comment shows whether a document was re-encoded.
const std::string kDocs =
    "apiVersion: kubeadm.k8s.io/v1beta3\nkind: ClusterConfiguration\nclusterName: kubox # a comment\n"
    "---\napiVersion: kubeadm.k8s.io/v1beta3\nkind: InitConfiguration\nnodeRegistration:\n  name: n\n"
    "---\napiVersion: kubelet.config.k8s.io/v1beta1\nkind: KubeletConfiguration\nfailSwapOn: false\n";

TEST(KubeYAML, MergePatchesFitTheirKindAndEveryDocumentIsReencoded) {
  auto out = KubeYAML(kDocs, {"kind: ClusterConfiguration\nclusterName: desktop\nextra: \"true\"\n"}, {});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto docs = SplitYAMLDocuments(*out);
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_NE((*docs)[0].find("clusterName: desktop"), std::string::npos);
  EXPECT_NE((*docs)[0].find("extra: \"true\""), std::string::npos) << "a string stays a string";
  EXPECT_EQ(out->find("comment"), std::string::npos);
  EXPECT_NE((*docs)[2].find("failSwapOn: false"), std::string::npos);
  // A null removes the key.
  auto removed = KubeYAML(kDocs, {"kind: KubeletConfiguration\nfailSwapOn: null\n"}, {});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->find("failSwapOn"), std::string::npos);
}

TEST(KubeYAML, JSON6902PatchesMatchGroupAndVersion) {
  const std::string op = "- op: add\n  path: /patched\n  value: yes-it-is\n";
  auto grouped = KubeYAML(kDocs, {}, {{"kubeadm.k8s.io", "v1beta3", "InitConfiguration", op}});
  ASSERT_TRUE(grouped.ok()) << grouped.error().Message();
  EXPECT_NE(grouped->find("patched: yes-it-is"), std::string::npos);
  // Without a group the patch asks for apiVersion "v1beta3", which is not equal to
  // "kubeadm.k8s.io/v1beta3". A patch that fits nothing is no error.
  auto ungrouped = KubeYAML(kDocs, {}, {{"", "v1beta3", "InitConfiguration", op}});
  ASSERT_TRUE(ungrouped.ok());
  EXPECT_EQ(ungrouped->find("patched"), std::string::npos) << "apiVersion v1beta3 alone fits no document";
  // The kind is InitConfiguration and not x, so the test operation fails and the call with it.
  auto failed = KubeYAML(kDocs, {}, {{"kubeadm.k8s.io", "v1beta3", "InitConfiguration", "- op: test\n  path: /kind\n  value: x\n"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("failed to apply JSON 6902 patch")) << failed.error().Message();
  EXPECT_TRUE(KubeYAML("a: [", {}, {}).error().Message().starts_with("failed to parse yaml to patch"));
  // A list is valid YAML but cannot carry a kind, so it is refused as a patch.
  EXPECT_TRUE(KubeYAML(kDocs, {"- x"}, {}).error().Message().starts_with("failed to parse patches"));
}

TEST(YAMLToJSON, AKeyGivenTwiceIsAnError) {
  auto twice = YAMLToJSON("contexts: []\nusers:\n  a: 1\n  a: 2\n");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "yaml: mapping key \"a\" already defined");
  // A key too long for the implicit form is written so that it reads back.
  const std::string longKey(1100, 'k');
  // At 1100 characters the key is over the 1024 allowed for an implicit key. The control character
  // checks that an escaped value survives as well.
  auto written = JSONToYAML(R"({")" + longKey + R"(":"\u0019","b":1})");
  ASSERT_TRUE(written.ok()) << written.error().Message();
  auto back = YAMLToJSON(*written);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << *written;
  // "b" comes first because JSON objects are kept sorted by key, not in the order written.
  EXPECT_EQ(*back, R"({"b":1,")" + longKey + R"(":"\u0019"})");
  auto once = YAMLToJSON("contexts: []\nusers:\n  a: 1\n  b: 2\n");
  ASSERT_TRUE(once.ok()) << once.error().Message();
  EXPECT_EQ(*once, R"({"contexts":[],"users":{"a":1,"b":2}})");
}

TEST(SplitYAMLDocuments, SeparatorsAndTheSizeLimit) {
  // The "---" that opens a text has no line feed before it and so stays in the document. Text
  // after a separator on its line disappears, and a separator at the very end adds no empty
  // document.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a: 1\n---\nb: 2\n", {"a: 1", "b: 2\n"}},
      {"---\na: 1\n", {"---\na: 1\n"}},
      {"a: 1\n--- # rest\nb: 2", {"a: 1", "b: 2"}},
      {"a: 1\n---", {"a: 1"}},
  };
  for (const auto& c : cases) {
    auto got = SplitYAMLDocuments(c.text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // 70004 bytes in all, over the limit of 65536.
  auto big = SplitYAMLDocuments("a: " + std::string(70000, 'x') + "\n");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Message().starts_with("error splitting documents"));
}

TEST(TOML, MergesThenAppliesOperationsAndDropsComments) {
  const std::string conf = "# comment\nversion = 2\n[plugins.\"io.containerd.grpc.v1.cri\"]\nsandbox_image = \"pause\"\n";
  auto same = TOML(conf, {}, {});
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->find("comment"), std::string::npos);
  EXPECT_NE(same->find("version = 2"), std::string::npos);
  auto patched = TOML(conf, {"[plugins.\"io.containerd.grpc.v1.cri\"]\nsandbox_image = \"other\"\n"},
                      {R"([{"op":"add","path":"/debug","value":{"level":"info"}}])"});
  ASSERT_TRUE(patched.ok()) << patched.error().Message();
  // The TOML writer prefers literal strings, hence the single quotes although the input had double
  // ones.
  EXPECT_NE(patched->find("sandbox_image = 'other'"), std::string::npos) << *patched;
  EXPECT_NE(patched->find("[debug]"), std::string::npos) << *patched;
  EXPECT_FALSE(TOML("version = ", {}, {}).ok());
  // Removing a path that does not exist is an error under RFC 6902, unlike a null for an absent
  // key in a merge patch.
  EXPECT_FALSE(TOML(conf, {}, {R"([{"op":"remove","path":"/missing"}])"}).ok());
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::internal::patch
