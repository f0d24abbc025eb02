// The remote-build records on the wire and in their JSON form, from the examples they were
// specified with: every plain field written even when empty, the references only when present,
// decoding's exact failures, and the Kubernetes JSON forms of time and int-or-string.
#include <gtest/gtest.h>

#include "cadenza/pkg/apis/cadenza/v1alpha1/generated.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::cadenza::v1alpha1 {
namespace {

namespace pb = ::io::norvak::cadenza::pkg::apis::cadenza::v1alpha1;
using protosupport::testing::Hex;
using protosupport::testing::Unhex;

constexpr const char* kPackage = "io.norvak.cadenza.pkg.apis.cadenza.v1alpha1.";

std::unique_ptr<google::protobuf::Message> record(const std::string& name) {
  auto m = protosupport::testing::New(kPackage + name);
  if (m == nullptr) m = protosupport::testing::New(name);
  return m;
}

std::string json(const google::protobuf::Message& m) {
  auto j = protosupport::MarshalJSON(m);
  return j.ok() ? *j : "error: " + j.error().Message();
}

constexpr const char* kEmptyHardware = "0A 00 12 00 1A 00 22 04 0A 00 12 00 2A 04 0A 00 12 00 30 00 3A 04 0A 00 12 00 42 00 4A 00";
constexpr const char* kEmptyHardwareJSON =
    R"({"cpuResource":{"request":"","limit":""},"memoryResource":{"request":"","limit":""},)"
    R"("gpuResource":{"request":"","limit":""}})";

// An empty record of each kind, written whole, and its JSON form.
TEST(RemoteBuildRecords, EmptyRecordsWriteEveryPlainField) {
  const std::string configSpec = std::string("0A 00 12 00 1A 00 22 1E ") + kEmptyHardware + " 2A 00";
  const std::string configSpecJSON = std::string(R"({"name":"","organization":"","version":"","hardwareConfig":)") +
                                     kEmptyHardwareJSON + R"(,"norvakConfig":{}})";
  struct Case {
    std::string record, hex, json;
  } cases[] = {
      {"NamespacedName", "0A 00 12 00", R"({"namespace":"","name":""})"},
      {"Condition", "0A 00 12 00 1A 00 22 00 2A 00 32 00", R"({"type":"","status":"","lastTransitionTime":null})"},
      {"RefCommon", "0A 00 12 00 1A 00", R"({"name":""})"},
      {"CloudEngineRef", "0A 06 0A 00 12 00 1A 00 12 00", R"({"name":""})"},
      {"CloudEngineConfigRef", "0A 06 0A 00 12 00 1A 00 12 00", R"({"name":"","kind":""})"},
      {"CloudEngineClusterStatus", "0A 00 12 00 1A 00 22 00", "{}"},
      {"CloudEngineStatus", "0A 00 12 08 0A 00 12 00 1A 00 22 00", R"({"cluster":{}})"},
      {"CloudEngineChange", "0A 00", R"({"type":"","old":null,"new":null})"},
      {"ConfigResource", "0A 00 12 00", R"({"request":"","limit":""})"},
      {"HardwareConfig", kEmptyHardware, kEmptyHardwareJSON},
      {"NorvakConfig", "", "{}"},
      {"EngineConfigSpec", "", "{}"},
      {"CloudEngineConfigSpec", configSpec, configSpecJSON},
      {"CloudEngineSpec", "0A 00 12 00 18 00 22 00 2A 28 " + configSpec + " 30 00 3A 00 42 00 4A 00",
       R"({"user":"","organization":"","suspended":false,"engineName":"","configSpec":)" + configSpecJSON +
           R"(,"benchmark":false,"provider":"","region":"","cluster":""})"},
      {"CloudEngineShareSpec", "0A 00 12 06 08 00 10 00 1A 00", R"({"engineName":"","port":0})"},
      {"CloudEngineShareStatus", "0A 00 12 00", R"({"url":"","routeNamespace":""})"},
      {"ClusterSpec", "0A 00 12 00 1A 00 22 00", R"({"url":"","shareHost":"","provider":"","region":""})"},
      {"ClusterStatus", "0A 00", R"({"dnsServer":""})"},
      {"ClusterNode", "0A 00 12 00 1A 00 20 00", R"({"name":"","arch":"","zone":"","engineCount":0})"},
      {"OrganizationSpec", "0A 00 12 00", R"({"name":"","uuid":""})"},
      {"ClusterOrganizationSpec", "0A 00 12 00", R"({"clusterName":"","organizationName":""})"},
      {"CloudEngineConfigStatus", "12 00", "{}"},
      {"CloudEngineList", "0A 06 0A 00 12 00 1A 00", R"({"metadata":{},"items":null})"},
  };
  for (const auto& c : cases) {
    auto m = record(c.record);
    ASSERT_NE(m, nullptr) << c.record;
    const std::string want = Unhex(c.hex);
    EXPECT_EQ(Hex(protosupport::Marshal(*m)), Hex(want)) << c.record;
    EXPECT_EQ(protosupport::Size(*m), want.size()) << c.record;
    EXPECT_EQ(json(*m), c.json) << c.record;
    // The bytes decode to a record that writes them again.
    auto back = record(c.record);
    ASSERT_FALSE(protosupport::Unmarshal(want, *back)) << c.record;
    EXPECT_EQ(Hex(protosupport::Marshal(*back)), Hex(want)) << c.record;
  }
}

TEST(RemoteBuildRecords, ValuesOnTheWire) {
  pb::RefCommon ref;
  ref.set_name("e");
  EXPECT_EQ(Hex(protosupport::Marshal(ref)), "0A 00 12 01 65 1A 00");
  pb::ConfigResource pair;
  pair.set_request("1");
  pair.set_limit("2");
  EXPECT_EQ(Hex(protosupport::Marshal(pair)), "0A 01 31 12 01 32");
  pb::ClusterNode node;
  node.set_enginecount(300);
  EXPECT_EQ(Hex(protosupport::Marshal(node)), "0A 00 12 00 1A 00 20 AC 02");
  pb::ClusterSpec cluster;
  cluster.set_url("u");
  EXPECT_EQ(Hex(protosupport::Marshal(cluster)), "0A 01 75 12 00 1A 00 22 00");
  pb::CloudEngineSpec spec;
  spec.set_suspended(true);
  EXPECT_EQ(Hex(protosupport::Marshal(spec).substr(4, 2)), "18 01");
  // The object metadata writes its texts, its generation and its creation time (empty when
  // unset); the engine then its 58-byte spec and 12-byte status.
  EXPECT_EQ(Hex(protosupport::Marshal(pb::CloudEngine()).substr(0, 20)),
            "0A 10 0A 00 12 00 1A 00 22 00 2A 00 32 00 38 00 42 00 12 3A");
  EXPECT_EQ(protosupport::Size(pb::CloudEngine()), 18u + 60 + 14);
  EXPECT_TRUE(json(pb::CloudEngine()).starts_with(R"({"metadata":{"creationTimestamp":null},"spec":{"user":"",)"));
  EXPECT_TRUE(json(pb::CloudEngine()).ends_with(R"("status":{"cluster":{}}})"));
  // Only a present reference is written.
  pb::CloudEngineChange change;
  change.mutable_new_();
  const std::string engine = protosupport::Marshal(pb::CloudEngine());
  EXPECT_EQ(protosupport::Marshal(change), Unhex("0A 00 1A") + static_cast<char>(engine.size()) + engine);
  // Conditions follow the cluster status in list order.
  pb::CloudEngineStatus status;
  status.add_conditions()->set_type("a");
  status.add_conditions()->set_type("b");
  EXPECT_EQ(Hex(protosupport::Marshal(status)),
            "0A 00 12 08 0A 00 12 00 1A 00 22 00 1A 0D 0A 01 61 12 00 1A 00 22 00 2A 00 32 00 "
            "1A 0D 0A 01 62 12 00 1A 00 22 00 2A 00 32 00");
}

// Ports: a number or a name by their kind, a kind of neither kind refused in JSON alone.
TEST(RemoteBuildRecords, IntOrStringPorts) {
  struct Case {
    int64_t type;
    int32_t number;
    std::string name, hex, json;
  } cases[] = {
      {0, 8080, "", "08 00 10 90 3F 1A 00", "8080"},
      {1, 0, "web", "08 01 10 00 1A 03 77 65 62", "\"web\""},
      {0, -1, "", "08 00 10 FF FF FF FF FF FF FF FF FF 01 1A 00", "-1"},
      {7, 0, "", "08 07 10 00 1A 00", "error: impossible IntOrString.Type"},
  };
  for (const auto& c : cases) {
    pb::CloudEngineShareSpec spec;
    spec.mutable_port()->set_type(c.type);
    spec.mutable_port()->set_intval(c.number);
    spec.mutable_port()->set_strval(c.name);
    const std::string port = protosupport::Marshal(spec.port());
    EXPECT_EQ(Hex(port), c.hex);
    const std::string j = json(spec);
    EXPECT_EQ(j, c.json.starts_with("error") ? c.json : R"({"engineName":"","port":)" + c.json + "}");
    // The kind survives decoding, and the JSON form reads back to the same port.
    pb::CloudEngineShareSpec decoded;
    ASSERT_FALSE(protosupport::Unmarshal(protosupport::Marshal(spec), decoded));
    EXPECT_EQ(decoded.port().type(), c.type);
    if (c.json.starts_with("error")) continue;
    pb::CloudEngineShareSpec read;
    ASSERT_FALSE(protosupport::UnmarshalJSON(j, read)) << j;
    EXPECT_EQ(Hex(protosupport::Marshal(read)), Hex(protosupport::Marshal(spec)));
  }
}

// Time: to the second, replaced whole when decoded, RFC 3339 in UTC or null in JSON.
TEST(RemoteBuildRecords, KubernetesTime) {
  pb::Condition c;
  EXPECT_EQ(json(c), R"({"type":"","status":"","lastTransitionTime":null})");
  c.mutable_lasttransitiontime()->set_seconds(1704164645);  // 2024-01-02T03:04:05Z
  const std::string bytes = protosupport::Marshal(c);
  EXPECT_EQ(Hex(bytes.substr(6, 10)), "22 08 08 A5 FA CD AC 06 10 00");
  EXPECT_EQ(json(c), R"({"type":"","status":"","lastTransitionTime":"2024-01-02T03:04:05Z"})");
  // A later occurrence replaces the time whole; its nanoseconds are ignored.
  pb::Condition merged;
  ASSERT_FALSE(protosupport::Unmarshal(bytes + Unhex("22 04 10 05 08 02"), merged));
  EXPECT_EQ(merged.lasttransitiontime().seconds(), 2);
  EXPECT_EQ(merged.lasttransitiontime().nanos(), 0);
  ASSERT_FALSE(protosupport::Unmarshal(Unhex("22 00"), merged));
  EXPECT_EQ(json(merged), R"({"type":"","status":"","lastTransitionTime":null})");
  // Read from JSON: an offset and a fraction come to the whole second in UTC.
  pb::Condition read;
  ASSERT_FALSE(protosupport::UnmarshalJSON(R"({"lastTransitionTime":"2024-01-02T05:04:05.9+02:00"})", read));
  EXPECT_EQ(read.lasttransitiontime().seconds(), 1704164645);
  EXPECT_TRUE(protosupport::UnmarshalJSON(R"({"lastTransitionTime":"yesterday"})", read));
  EXPECT_TRUE(protosupport::UnmarshalJSON(R"({"lastTransitionTime":5})", read));
  EXPECT_EQ(read.lasttransitiontime().seconds(), 1704164645) << "a failed read changes nothing";
  pb::Condition far;
  far.mutable_lasttransitiontime()->set_seconds(253402300800);  // the year 10000
  EXPECT_EQ(json(far), "error: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(RemoteBuildRecords, DecodingFailsWithExactTexts) {
  struct Case {
    std::string record, hex, error;
  } cases[] = {
      {"NamespacedName", "00", "proto: NamespacedName: illegal tag 0 (wire type 0)"},
      {"NamespacedName", "0C", "proto: NamespacedName: wiretype end group for non-group"},
      {"NamespacedName", "08 01", "proto: wrong wireType = 0 for field Namespace"},
      {"NamespacedName", "0A 05 61", "unexpected EOF"},
      {"NamespacedName", "FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {"NamespacedName", "0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"NamespacedName", "3E", "proto: illegal wireType 6"},
      {"CloudEngineSpec", "1A 00", "proto: wrong wireType = 2 for field Suspended"},
      {"Condition", "20 00", "proto: wrong wireType = 0 for field LastTransitionTime"},
      {"HardwareConfig", "32 00", "proto: wrong wireType = 2 for field Gpus"},
      {"HardwareConfig", "20 00", "proto: wrong wireType = 0 for field Cpus"},
      {"CloudEngineShareSpec", "10 00", "proto: wrong wireType = 0 for field Port"},
      {"ClusterNode", "22 00", "proto: wrong wireType = 2 for field EngineCount"},
      {"ClusterSpec", "08 00", "proto: wrong wireType = 0 for field URL"},
      {"NorvakConfig", "00", "proto: NorvakConfig: illegal tag 0 (wire type 0)"},
      // A failure inside an item is passed up; the item stays, partly filled.
      {"CloudEngineList", "12 04 0A 02 00 00", "proto: ObjectMeta: illegal tag 0 (wire type 0)"},
  };
  for (const auto& c : cases) {
    auto m = record(c.record);
    ASSERT_NE(m, nullptr) << c.record;
    base::Error err = protosupport::Unmarshal(Unhex(c.hex), *m);
    EXPECT_EQ(err ? err.Message() : "no error", c.error) << c.record << " " << c.hex;
  }
  pb::CloudEngineList list;
  ASSERT_TRUE(protosupport::Unmarshal(Unhex("12 02 0A 00 12 04 0A 02 00 00"), list));
  EXPECT_EQ(list.items_size(), 2);
}

TEST(RemoteBuildRecords, DecodingMergesAndSkips) {
  pb::NamespacedName n;
  ASSERT_FALSE(protosupport::Unmarshal(Unhex("38 96 01 12 01 62"), n));
  EXPECT_EQ(n.name(), "b");
  ASSERT_FALSE(protosupport::Unmarshal(Unhex("3B 08 01 3C 12 01 63 12 01 64"), n));
  EXPECT_EQ(n.name(), "d") << "the group is skipped whole and the last text wins";
  EXPECT_EQ(Hex(protosupport::Marshal(n)), "0A 00 12 01 64") << "nothing unknown is kept";
  ASSERT_FALSE(protosupport::Unmarshal("", n));
  EXPECT_EQ(n.name(), "d");
  // Two occurrences of an old engine merge into one.
  pb::CloudEngineChange change;
  ASSERT_FALSE(protosupport::Unmarshal(Unhex("12 06 12 04 0A 02 75 31 12 06 12 04 12 02 6F 31"), change));
  ASSERT_TRUE(change.has_old());
  EXPECT_FALSE(change.has_new_());
  EXPECT_EQ(change.old().spec().user(), "u1");
  EXPECT_EQ(change.old().spec().organization(), "o1");
  // The count keeps the low 32 bits of its varint.
  pb::HardwareConfig hw;
  ASSERT_FALSE(protosupport::Unmarshal(Unhex("30 85 80 80 80 10"), hw));
  EXPECT_EQ(hw.gpus(), 5u);
  // A deep copy shares nothing.
  pb::CloudEngineStatus s;
  s.add_conditions()->set_type("a");
  auto copy = protosupport::Clone(&s);
  copy->mutable_conditions(0)->set_type("b");
  EXPECT_EQ(s.conditions(0).type(), "a");
}

// The JSON form as the UI's records read it: keys by tag, fields missing left alone, unknown
// keys and the keys of the settings record dropped, numbers out of range refused.
TEST(RemoteBuildRecords, JSONReading) {
  pb::CloudEngine e;
  ASSERT_FALSE(protosupport::UnmarshalJSON(
      R"({"kind":"CloudEngine","metadata":{"name":"e1","labels":{"b":"2","a":"1"},"creationTimestamp":null},)"
      R"("spec":{"user":"u","suspended":true,"configSpec":{"hardwareConfig":{"gpus":2,"cpuResource":{"request":"1"}},)"
      R"("norvakConfig":{"x":1}}},"status":{"status":"running","cluster":{"url":"tcp://h:1"},"extra":1}})",
      e));
  EXPECT_EQ(e.objectmeta().name(), "e1");
  EXPECT_EQ(e.spec().user(), "u");
  EXPECT_TRUE(e.spec().suspended());
  EXPECT_EQ(e.spec().configspec().hardwareconfig().gpus(), 2u);
  EXPECT_EQ(e.spec().configspec().hardwareconfig().cpus().request(), "1");
  EXPECT_EQ(e.status().cluster().url(), "tcp://h:1");
  EXPECT_EQ(json(e.objectmeta()), R"({"name":"e1","creationTimestamp":null,"labels":{"a":"1","b":"2"}})");
  // The same engine through the binary form gives the same JSON.
  pb::CloudEngine back;
  ASSERT_FALSE(protosupport::Unmarshal(protosupport::Marshal(e), back));
  EXPECT_EQ(json(back), json(e));
  for (const char* bad : {R"({"gpus":4294967296})", R"({"gpus":-1})", R"({"gpus":1.5})", R"({"gpus":"2"})"}) {
    pb::HardwareConfig hw;
    hw.set_gpus(3);
    EXPECT_TRUE(protosupport::UnmarshalJSON(bad, hw)) << bad;
    EXPECT_EQ(hw.gpus(), 3u) << bad;
  }
  pb::HardwareConfig hw;
  ASSERT_FALSE(protosupport::UnmarshalJSON(R"({"gpus":4294967295})", hw));
  EXPECT_EQ(hw.gpus(), 4294967295u);
}

}  // namespace
}  // namespace norvak::cadenza::v1alpha1
