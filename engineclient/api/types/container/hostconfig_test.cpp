/*
 * Checks how the text-based mode types of a container's host configuration classify their input,
 * and how the configuration records pass through JSON. The mode tests walk tables of inputs with
 * expected answers, some of which depend on the platform. The JSON tests marshal a record, search
 * the text for keys and their order, then unmarshal it and compare. No test leaves state behind
 * for another, so their order does not matter.
 */
#include "engineclient/api/types/container/hostconfig.h"

#include <gtest/gtest.h>

namespace norvak::engineclient::api::types::container {
namespace {

constexpr HostOS kLinux = HostOS::kLinux;
constexpr HostOS kWindows = HostOS::kWindows;

// The same word can change class with the platform: "nat" is the bridge on Windows but a
// user-defined network on Linux, while "bridge" and "host" are built in on Linux and user-defined
// on Windows.
TEST(NetworkMode, Tests) {
  struct Case {
    std::string mode;
    HostOS os;
    bool bridge, host, user_defined, container, priv;
    std::string name;
  };
  // In these rows a mode is private unless it is the host or a container mode. The colon belongs
  // to the prefix: "container:" with nothing after it is still a container mode, but
  // "containers:abc" is a user-defined network. Empty text also counts as user-defined, not as
  // "default".
  const Case cases[] = {
      {"default", kLinux, false, false, false, false, true, "default"},
      {"bridge", kLinux, true, false, false, false, true, "bridge"},
      {"host", kLinux, false, true, false, false, false, "host"},
      {"none", kLinux, false, false, false, false, true, "none"},
      {"container:abc", kLinux, false, false, false, true, false, "container"},
      {"container:", kLinux, false, false, false, true, false, "container"},
      {"containers:abc", kLinux, false, false, true, false, true, "containers:abc"},
      {"mynet", kLinux, false, false, true, false, true, "mynet"},
      {"", kLinux, false, false, true, false, true, ""},
      {"nat", kWindows, true, false, false, false, true, "nat"},
      {"bridge", kWindows, false, false, true, false, true, "bridge"},
      {"host", kWindows, false, false, true, false, true, "host"},
      {"nat", kLinux, false, false, true, false, true, "nat"},
  };
  for (const Case& c : cases) {
    NetworkMode m(c.mode);
    // The expectations below carry no message of their own, so the trace is what tells which row
    // failed; it needs the platform because "bridge", "host" and "nat" each appear for both.
    SCOPED_TRACE(c.mode + (c.os == kWindows ? " (windows)" : " (linux)"));
    EXPECT_EQ(m.IsBridge(c.os), c.bridge);
    EXPECT_EQ(m.IsHost(c.os), c.host);
    EXPECT_EQ(m.IsUserDefined(c.os), c.user_defined);
    // UserDefined gives the mode text back for a user-defined network and empty text for the other
    // kinds.
    EXPECT_EQ(m.UserDefined(c.os), c.user_defined ? c.mode : "");
    EXPECT_EQ(m.IsContainer(), c.container);
    EXPECT_EQ(m.IsPrivate(c.os), c.priv);
    // The name of a container mode drops the part after the colon: "container:abc" gives
    // "container".
    EXPECT_EQ(m.NetworkName(c.os), c.name);
  }
  // The split is at the first colon, so the rest keeps its own colons: "container:abc:def" gives
  // "abc:def". A mode without the prefix gives empty text, not an error.
  EXPECT_EQ(NetworkMode("container:abc:def").ConnectedContainer(), "abc:def");
  EXPECT_EQ(NetworkMode("mynet").ConnectedContainer(), "");
}

TEST(Modes, Validity) {
  struct Case {
    std::string what;
    bool got, want;
  };
  // Validity and classification are separate answers: PidMode "other" is invalid and yet private.
  // A bare "container:" is valid for ipc and cgroup but not for pid. "host:1000" is not the host
  // user namespace, as the whole text must match. Isolation ignores letter case, but hyperv is
  // valid on Windows and not on Linux.
  const Case cases[] = {
      {"ipc empty", IpcMode("").Valid(), true},
      {"ipc shareable", IpcMode("shareable").Valid(), true},
      {"ipc container:", IpcMode("container:").Valid(), true},
      {"ipc bogus", IpcMode("bogus").Valid(), false},
      {"ipc container is container", IpcMode("container:x").IsContainer(), true},
      {"pid container:", PidMode("container:").Valid(), false},
      {"pid container:x", PidMode("container:x").Valid(), true},
      {"pid host", PidMode("host").Valid(), true},
      {"pid other", PidMode("other").Valid(), false},
      {"pid other private", PidMode("other").IsPrivate(), true},
      {"pid container private", PidMode("container:x").IsPrivate(), false},
      {"userns host:1000 host", UsernsMode("host:1000").IsHost(), false},
      {"userns host:1000 valid", UsernsMode("host:1000").Valid(), false},
      {"userns host:1000 private", UsernsMode("host:1000").IsPrivate(), true},
      {"uts host valid", UTSMode("host").Valid(), true},
      {"uts private", UTSMode("x").IsPrivate(), true},
      {"cgroup container:", CgroupSpec("container:").Valid(), true},
      {"cgroup other", CgroupSpec("other").Valid(), false},
      {"cgroupns private", CgroupnsMode("private").Valid(), true},
      {"cgroupns other", CgroupnsMode("other").Valid(), false},
      {"isolation HyperV windows", Isolation("HyperV").IsValid(kWindows), true},
      {"isolation HyperV is hyperv", Isolation("HyperV").IsHyperV(), true},
      {"isolation HyperV linux", Isolation("HyperV").IsValid(kLinux), false},
      {"isolation empty default", Isolation("").IsDefault(), true},
      {"isolation Process", Isolation("Process").IsProcess(), true},
      {"isolation default linux", Isolation("Default").IsValid(kLinux), true},
      {"restart empty none", RestartPolicy{}.IsNone(), true},
      {"restart no none", RestartPolicy{"no"}.IsNone(), true},
      {"restart on-failure", RestartPolicy{"on-failure", 3}.IsOnFailure(), true},
      {"restart unless-stopped", RestartPolicy{"unless-stopped"}.IsUnlessStopped(), true},
      {"restart always", RestartPolicy{"always"}.IsAlways(), true},
      {"restart same", RestartPolicy{"on-failure", 3}.IsSame({"on-failure", 3}), true},
      {"restart not same", RestartPolicy{"on-failure", 3}.IsSame({"on-failure", 4}), false},
  };
  // The calls already ran while the table was built, so a failure here shows two bools; the label
  // is needed to name the row.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(StrSlice, ReadsListOrText) {
  struct Case {
    std::string json;
    std::optional<strslice::StrSlice> want;
  };
  const Case cases[] = {
      {R"("echo hi")", strslice::StrSlice{"echo hi"}},
      {R"(["echo","hi"])", strslice::StrSlice{"echo", "hi"}},
      {"null", std::nullopt},
      {"[]", strslice::StrSlice{}},
  };
  for (const Case& c : cases) {
    // Starting from an old value shows that decoding replaces it: the list must give two items,
    // not three, and null must clear the optional. An empty list gives a present but empty slice,
    // which differs from null.
    std::optional<strslice::StrSlice> got = strslice::StrSlice{"old"};
    // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means the decoding
    // succeeded.
    ASSERT_FALSE(base::json::Unmarshal(c.json, got)) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
  std::optional<strslice::StrSlice> bad;
  base::Error err = base::json::Unmarshal("5", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into Go value of type string");
  // Writing uses the list form, although reading also takes a single text.
  EXPECT_EQ(*base::json::Marshal(strslice::StrSlice{"a", "b"}), R"(["a","b"])");
}

TEST(BlkioDevices, Text) {
  // The outer parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ((blkiodev::WeightDevice{"/dev/sda", 500}).String(), "/dev/sda:500");
  EXPECT_EQ((blkiodev::ThrottleDevice{"/dev/sdb", 1048576}).String(), "/dev/sdb:1048576");
}

TEST(HostConfigJSON, OrderOmissionAndModes) {
  HostConfig hc;
  hc.NetworkMode = "bridge";
  hc.PortBindings = nat::PortMap{{"80/tcp", {{"", "8080"}}}};
  std::string json = *base::json::Marshal(hc);
  // The resource limits sit between Isolation and Mounts, as the engine writes them.
  size_t isolation = json.find(R"("Isolation":"")");
  size_t cpu_shares = json.find(R"("CpuShares":0)");
  size_t masked = json.find(R"("MaskedPaths":null)");
  ASSERT_NE(isolation, std::string::npos);
  // The offsets found in the text stand for the order of the keys, so a smaller offset means an
  // earlier key.
  EXPECT_LT(isolation, cpu_shares);
  EXPECT_LT(cpu_shares, masked);
  // Unset fields are not treated alike: KernelMemory is left out, while MemorySwappiness and the
  // Dns lists are written as null.
  EXPECT_EQ(json.find("KernelMemory"), std::string::npos);
  EXPECT_NE(json.find(R"("MemorySwappiness":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("NetworkMode":"bridge")"), std::string::npos);
  EXPECT_NE(json.find(R"("ConsoleSize":[0,0])"), std::string::npos);
  EXPECT_NE(json.find(R"("Dns":null,"DnsOptions":null,"DnsSearch":null)"), std::string::npos);
  // The quotes around each name make the search match a whole key, so "Init" is not found inside a
  // longer name.
  for (const char* omitted : {"Annotations", "StorageOpt", "Tmpfs", "Sysctls", "Runtime", "Mounts", "Init"}) {
    EXPECT_EQ(json.find(std::string("\"") + omitted + "\""), std::string::npos) << omitted;
  }

  // Keys left out of the text must come back as the defaults for the two records to be equal.
  HostConfig back;
  ASSERT_FALSE(base::json::Unmarshal(json, back));
  EXPECT_EQ(back, hc);

  // Reading is looser than writing: keys match in other letter cases ("networkmode", "CAPADD"), a
  // single text is taken for the CapAdd list, and an unknown key is skipped without an error.
  HostConfig lenient;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"networkmode":"host","CAPADD":"NET_ADMIN","cpushares":512,"Memory":1024,"KernelMemory":5,"Mounts":[{"Type":"bind","Source":"/a","Target":"/b","BindOptions":{"Propagation":"rprivate"}}],"NoSuchKey":{"x":1}})",
      lenient));
  EXPECT_TRUE(lenient.NetworkMode.IsHost(HostOS::kLinux));
  EXPECT_EQ(lenient.CapAdd, strslice::StrSlice{"NET_ADMIN"});
  EXPECT_EQ(lenient.CPUShares, 512);
  EXPECT_EQ(lenient.KernelMemory, 5);
  // ASSERT ends the test here, because the next check dereferences Mounts.
  ASSERT_TRUE(lenient.Mounts);
  EXPECT_EQ(*base::json::Marshal(lenient.Mounts->at(0)),
            R"({"Type":"bind","Source":"/a","Target":"/b","BindOptions":{"Propagation":"rprivate"}})");
}

TEST(UpdateConfigJSON, ResourcesAtTopLevel) {
  UpdateConfig u;
  u.Memory = 1 << 20;
  u.MemorySwappiness = 60;
  u.RestartPolicy = {"on-failure", 2};
  // The values stand in the order name, hard limit, soft limit, as the "Hard":2048,"Soft":1024
  // text below confirms.
  u.Ulimits = std::vector<units::Ulimit>{{"nofile", 2048, 1024}};
  std::string json = *base::json::Marshal(u);
  // Comparing the last match with the total size minus the length of the piece checks that the
  // text ends with it. The first closing brace ends the policy, the second the whole record.
  EXPECT_EQ(json.rfind(R"("RestartPolicy":{"Name":"on-failure","MaximumRetryCount":2}})"),
            json.size() - std::string(R"("RestartPolicy":{"Name":"on-failure","MaximumRetryCount":2}})").size());
  EXPECT_NE(json.find(R"("Memory":1048576)"), std::string::npos);
  EXPECT_NE(json.find(R"("MemorySwappiness":60)"), std::string::npos);
  EXPECT_NE(json.find(R"("Ulimits":[{"Name":"nofile","Hard":2048,"Soft":1024}])"), std::string::npos);
  UpdateConfig back;
  ASSERT_FALSE(base::json::Unmarshal(json, back));
  EXPECT_EQ(back.Memory, u.Memory);
  EXPECT_EQ(back.RestartPolicy, u.RestartPolicy);
  EXPECT_EQ(back.Ulimits, u.Ulimits);
}

}  // namespace
}  // namespace norvak::engineclient::api::types::container
