/*
 * Pins down what Load makes of a node's TOML text: one broad document checked field by field, a
 * table of bad inputs with the start of each error message, then the duration and disk size texts
 * by themselves and the Windows paths. An Error is true when something failed, so ASSERT_FALSE on
 * UnmarshalText means that the text was accepted.
 */
#include "buildengine/cmd/craftmilld/config/config.h"

#include <gtest/gtest.h>

namespace norvak::buildengine::cmd::craftmilld::config {
namespace {

TEST(Load, ANodesFile) {
  auto c = Load(R"(
debug = true
root = "/var/lib/craftmill"
insecure-entitlements = ["network.host"]
[grpc]
  address = ["tcp://0.0.0.0:1234"]
  uid = 0
  [grpc.tls]
    cert = "/certs/c.pem"
[worker.oci]
  enabled = true
  gc = true
  gckeepstorage = "10GB"
  reservedSpace = "20%"
  maxUsedSpace = 512
  networkMode = "cni"
  max-parallelism = 4
  [worker.oci.stargzSnapshotter]
    ipfs = true
    nested = {a = [1, "b"]}
  [[worker.oci.gcpolicy]]
    keepDuration = "48h"
    filters = ["type==source.local"]
  [[worker.oci.gcpolicy]]
    keepDuration = 3600
    all = true
[worker.containerd]
  address = "/run/containerd.sock"
  gc = false
  gckeepstorage = "1g"
  [worker.containerd.runtime]
    name = "io.containerd.runc.v2"
[registry."example.com"]
  mirrors = ["mirror.example.com"]
  http = true
  [[registry."example.com".keypair]]
    key = "/k.pem"
    cert = "/c.pem"
[history]
  maxAge = "24h"
  maxEntries = 50
[frontend."gateway.v0"]
  allowedRepositories = ["example.com/frontend"]
[system]
  platformsCacheMaxAge = "1h"
)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->Debug);
  EXPECT_EQ(c->Root, "/var/lib/craftmill");
  EXPECT_EQ(c->Entitlements, std::vector<std::string>{"network.host"});
  EXPECT_EQ(c->GRPC.Address, std::vector<std::string>{"tcp://0.0.0.0:1234"});
  // The optional tells a uid of 0 that was written down from a gid that was never given.
  EXPECT_EQ(c->GRPC.UID, 0);
  EXPECT_FALSE(c->GRPC.GID);
  EXPECT_EQ(c->GRPC.TLS.Cert, "/certs/c.pem");
  const OCIConfig& oci = c->Workers.OCI;
  EXPECT_EQ(oci.Enabled, true);
  // Size units count in powers of 1024: 10 * 1024^3 = 10737418240, although the text says "GB".
  EXPECT_EQ(oci.GCKeepStorage.Bytes, 10737418240);
  EXPECT_EQ(oci.GCReservedSpace.Percentage, 20);
  EXPECT_EQ(oci.GCReservedSpace.Bytes, 0);
  // A bare TOML integer is a number of bytes.
  EXPECT_EQ(oci.GCMaxUsedSpace.Bytes, 512);
  EXPECT_EQ(oci.Mode, "cni");
  EXPECT_EQ(oci.MaxParallelism, 4);
  EXPECT_EQ(oci.StargzSnapshotterConfig.at("ipfs"), "true");
  // A nested table is kept as one JSON text, with no spaces, under its outer key.
  EXPECT_EQ(oci.StargzSnapshotterConfig.at("nested"), R"({"a":[1,"b"]})");
  ASSERT_EQ(oci.GCPolicy.size(), 2u);
  EXPECT_EQ(oci.GCPolicy[0].KeepDuration.Value, std::chrono::hours(48));
  // The bare 3600 is read as seconds, so it equals one hour.
  EXPECT_EQ(oci.GCPolicy[1].KeepDuration.Value, std::chrono::hours(1));
  EXPECT_TRUE(oci.GCPolicy[1].All);
  EXPECT_FALSE(oci.IsUnset());
  // Only "gc" and "gckeepstorage" set: the limits are unset.
  EXPECT_TRUE(c->Workers.Containerd.IsUnset());
  EXPECT_EQ(c->Workers.Containerd.Runtime.Name, "io.containerd.runc.v2");
  // The host is quoted in the TOML header, so its dot does not split the key and the map holds it
  // whole.
  const RegistryConfig& reg = c->Registries.at("example.com");
  EXPECT_EQ(reg.PlainHTTP, true);
  // A missing key leaves the optional empty, which is not the same as false.
  EXPECT_FALSE(reg.Insecure);
  ASSERT_EQ(reg.KeyPairs.size(), 1u);
  EXPECT_EQ(reg.KeyPairs[0].Certificate, "/c.pem");
  ASSERT_TRUE(c->History);
  EXPECT_EQ(c->History->MaxAge.Value, std::chrono::hours(24));
  EXPECT_EQ(c->History->MaxEntries, 50);
  // With no [dns] table the whole record stays absent.
  EXPECT_FALSE(c->DNS);
  EXPECT_EQ(c->Frontends.Gateway.AllowedRepositories, std::vector<std::string>{"example.com/frontend"});
  ASSERT_TRUE(c->System && c->System->PlatformsCacheMaxAge);
  EXPECT_EQ(c->System->PlatformsCacheMaxAge->String(), "1h0m0s");
}

TEST(Load, Failures) {
  // Only the start of each message is fixed, so in the first case the parser's own wording after
  // the prefix is free to vary. In the fourth, the value is one lone quote mark: it must show up
  // in the message and not be taken for a quoted empty text.
  const std::pair<std::string, std::string> cases[] = {
      {"debug = ", "failed to parse config: "},
      {"debug = \"yes\"", "failed to parse config: toml: cannot decode \"debug\" into bool"},
      {"[history]\nmaxAge = \"soon\"", "failed to parse config: toml: decoding \"maxAge\": invalid duration soon"},
      {"[history]\nmaxAge = \"\\\"\"", "failed to parse config: toml: decoding \"maxAge\": invalid duration \""},
      {"[worker.oci]\nreservedSpace = \"lots\"",
       "failed to parse config: toml: decoding \"reservedSpace\": invalid disk space lots"},
      {"[worker.oci]\nreservedSpace = \"x%\"",
       "failed to parse config: toml: decoding \"reservedSpace\": strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& [text, prefix] : cases) {
    auto c = Load(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().Message().rfind(prefix, 0), 0u) << c.error().Message();
  }
}

TEST(Texts, DurationAndDiskSpace) {
  Duration d;
  ASSERT_FALSE(d.UnmarshalText("\"1h30m\""));
  EXPECT_EQ(d.String(), "1h30m0s");
  EXPECT_EQ(d.Minutes(), 90.0);
  // As nanoseconds this count would be 3.6e25, far above the int64 limit of about 9.2e18, so it
  // must be refused and not wrap round.
  EXPECT_EQ(d.UnmarshalText("36000000000000000").Message(), "invalid duration 36000000000000000");
  ASSERT_FALSE(d.UnmarshalText(""));  // leaves it as it was
  EXPECT_EQ(d.Value, std::chrono::minutes(90));
  EXPECT_EQ(d.Truncate(std::chrono::hours(1)).Value, std::chrono::hours(1));
  EXPECT_EQ(d.Truncate(base::Duration(0)).Value, d.Value);
  // 1h30m lies halfway between one and two hours, and the half goes up.
  EXPECT_EQ(d.Round(std::chrono::hours(1)).Value, std::chrono::hours(2));
  // INT64_MIN has no positive counterpart in 64 bits, so Abs gives the largest value instead.
  EXPECT_EQ(Duration{base::Duration(INT64_MIN)}.Abs().Value.count(), INT64_MAX);

  DiskSpace s;
  ASSERT_FALSE(s.UnmarshalText("20%"));
  // With no disk total to take a share of, a percentage falls back to a fixed 2 GB.
  EXPECT_EQ(s.AsBytes({}), 2'000'000'000);
  // An exact 20% of 100 GiB would be 21474836480 bytes; the expected figure is a whole number of
  // decimal gigabytes. The 10% case below likewise gives 11 GB and not 10737418240.
  EXPECT_EQ(s.AsBytes({100LL << 30, 0, 0}), 21'000'000'000);
  DiskSpace ten;
  ASSERT_FALSE(ten.UnmarshalText("10%"));
  EXPECT_EQ(ten.AsBytes({100LL << 30, 0, 0}), 11'000'000'000);
  EXPECT_EQ(DiskSpace{}.AsBytes({100LL << 30, 0, 0}), 0);
  DiskSpace b;
  ASSERT_FALSE(b.UnmarshalText("1.5k"));
  EXPECT_EQ(b.AsBytes({}), 1536);
}

TEST(Defaults, UnderProgramData) {
  Defaults d = WindowsDefaults("/pd");
  // The pipe address does not depend on the folder passed in; the paths below do.
  EXPECT_EQ(d.Address, "npipe:////./pipe/craftmilld");
  EXPECT_EQ(d.Root, "/pd/craftmilld/.buildstate");
  EXPECT_EQ(d.DefaultCNIBinDir, "/pd/craftmilld/bin");
  EXPECT_EQ(d.UserCNIConfigPath, "/pd/craftmilld/cni.json");
  EXPECT_EQ(d.CDISpecDir, "/pd/craftmilld/cdi");
}

}  // namespace
}  // namespace norvak::buildengine::cmd::craftmilld::config
