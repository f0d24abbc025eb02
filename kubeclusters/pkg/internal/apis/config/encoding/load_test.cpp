/*
 * Checks the way from file or text to the internal Cluster: the default cluster, the wording of
 * errors, field decoding with defaults, and the independence of the converted value from its
 * source.
 */
#include "kubeclusters/pkg/internal/apis/config/encoding/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace norvak::kubeclusters::pkg::internal::apis::config::encoding {
namespace {

// The smallest text that parses; cases append their fields to it.
const std::string kHeader = "kind: Cluster\napiVersion: kubox.norvak.io/v1alpha4\n";

TEST(Load, AnEmptyPathIsTheDefaultClusterAndAFileIsParsed) {
  auto c = Load("");
  ASSERT_TRUE(c.ok());
  // The name shows that the internal defaults ran; a parsed text without a name keeps it empty.
  EXPECT_EQ(c->Name, "kubox");
  ASSERT_EQ(c->Nodes.size(), 1u);
  EXPECT_EQ(c->Networking.PodSubnet, "10.244.0.0/16");
  EXPECT_EQ(Load("/nonexistent/cluster.yaml").error().Message(),
            "error reading file: open /nonexistent/cluster.yaml: no such file or directory");
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("kubeclusters-load-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // Load reads it.
  std::ofstream(path) << kHeader << "name: desktop\n";
  auto f = Load(path);
  // Removed before the assertion, so a failure leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Name, "desktop");
}

// The cases follow the order of the checks in Parse: version, kind, then strict decoding with its
// unknown fields and bad enum values. The protocol is put in upper case before it is looked up,
// which is why Udp2 is reported as UDP2.
TEST(Parse, DocumentsAndTheirErrors) {
  struct Case {
    std::string text;
    std::string want;  // error text, empty when it parses
  } cases[] = {
      {kHeader, ""},
      {"kind: Cluster\napiVersion: kubox.norvak.io/v1alpha3\n", "unknown apiVersion: kubox.norvak.io/v1alpha3"},
      {"kind: Config\napiVersion: kubox.norvak.io/v1alpha4\n", "unknown kind Config for apiVersion: kubox.norvak.io/v1alpha4"},
      {kHeader + "node:\n- role: worker\n", "unable to decode config: unknown field \"node\" in Cluster"},
      {kHeader + "nodes:\n- role: worker\n  extraPortMappings:\n  - containerPort: 80\n    protocol: Udp2\n",
       "unable to decode config: Unknown PortMappingProtocol: \"UDP2\""},
      {kHeader + "nodes:\n- extraMounts:\n  - propagation: none\n", "unable to decode config: Unknown MountPropagation: \"none\""},
      {"kind: [", "could not determine kind / apiVersion for config: "},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      // Compares only the start, since the text after it can be the YAML parser's own detail.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

// The second document sets a name, so the empty name below shows that it was ignored.
TEST(Parse, FieldsDefaultsAndOnlyTheFirstDocument) {
  auto c = Parse(kHeader +
                 "nodes:\n- role: control-plane\n- role: worker\n  extraPortMappings:\n  - containerPort: 80\n"
                 "    hostPort: 8080\n    protocol: udp\n  extraMounts:\n  - hostPath: /h\n    containerPath: /c\n"
                 "    readOnly: true\n    propagation: None\nnetworking:\n  ipFamily: ipv6\n  dnsSearch: []\n"
                 "kubeadmConfigPatchesJSON6902:\n- group: ''\n  version: v1beta3\n  kind: ClusterConfiguration\n"
                 "  patch: '[]'\n---\nname: second\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Name, "");  // the internal name default comes with creation
  ASSERT_EQ(c->Nodes.size(), 2u);
  // Written as udp in the text.
  EXPECT_EQ(c->Nodes[1].ExtraPortMappings.at(0).Protocol, "UDP");
  EXPECT_EQ(c->Nodes[1].ExtraPortMappings.at(0).HostPort, 8080);
  EXPECT_TRUE(c->Nodes[1].ExtraMounts.at(0).Readonly);
  // The node names no image, so this is the default.
  EXPECT_EQ(c->Nodes[1].Image, v1alpha4::DefaultImage);
  // The default address follows the ipv6 family.
  EXPECT_EQ(c->Networking.APIServerAddress, "::1");
  // An empty list in the text must stay distinct from a missing one.
  ASSERT_TRUE(c->Networking.DNSSearch.has_value());
  EXPECT_TRUE(c->Networking.DNSSearch->empty());
  EXPECT_EQ(c->KubeadmConfigPatchesJSON6902.at(0).Version, "v1beta3");
}

TEST(V1Alpha4ToInternal, DefaultsTheCallersValueAndSharesNothing) {
  v1alpha4::Cluster in;
  Cluster out = V1Alpha4ToInternal(in);
  // The caller's value began without nodes, so the one found here was added in place.
  ASSERT_EQ(in.Nodes.size(), 1u);
  // A change to the result must not show in the source.
  out.Nodes[0].Labels["x"] = "y";
  EXPECT_TRUE(in.Nodes[0].Labels.empty());
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::internal::apis::config::encoding
