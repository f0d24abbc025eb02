/*
 * Checks the exact JSON that the container API records write and accept. The cases build or decode
 * a record, then compare its fields, its whole encoded text or fragments of that text. A fragment
 * that spans neighbouring keys also fixes their order, and a search that ends in npos shows that a
 * key was left out. Records with an optional embedded record get their own cases, because its keys
 * share the outer object. Unmarshal returns an error that tests true on failure, so ASSERT_FALSE
 * marks a decode that must succeed.
 */
#include "engineclient/api/types/container/container.h"

#include <gtest/gtest.h>

#include "base/json_testing.h"

namespace norvak::engineclient::api::types::container {
namespace {

using base::json::testing::JSON;

TEST(ConfigJSON, OmissionRules) {
  Config c;
  c.Image = "busybox";
  c.Cmd = strslice::StrSlice{"sh"};
  // The whole text is compared, so a new key or a changed order fails here. Unset Env, Volumes,
  // Entrypoint, OnBuild and Labels appear as null, while ExposedPorts, Healthcheck and StopTimeout
  // are left out until set.
  EXPECT_EQ(JSON(c),
            R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,"AttachStderr":false,)"
            R"("Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,"Cmd":["sh"],"Image":"busybox",)"
            R"("Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":null})");

  c.ExposedPorts = nat::PortSet{"80/tcp"};
  c.Volumes = StringSet{{"/data", {}}};
  c.Healthcheck = HealthcheckConfig{std::vector<std::string>{"CMD", "true"}, std::chrono::seconds(30)};
  // StopTimeout is optional, so an explicit 0 differs from unset and must still be written.
  c.StopTimeout = 0;
  std::string json = JSON(c);
  EXPECT_NE(json.find(R"("ExposedPorts":{"80/tcp":{}})"), std::string::npos);
  // Durations travel as nanoseconds: 30 s becomes 30000000000. The brace right after Interval
  // shows that the unset healthcheck fields are dropped.
  EXPECT_NE(json.find(R"("Healthcheck":{"Test":["CMD","true"],"Interval":30000000000})"), std::string::npos);
  EXPECT_NE(json.find(R"("Volumes":{"/data":{}})"), std::string::npos);
  EXPECT_NE(json.find(R"("StopTimeout":0)"), std::string::npos);

  Config back;
  ASSERT_FALSE(base::json::Unmarshal(json, back));
  // Full equality also covers the fields that the fragment checks above skip.
  EXPECT_EQ(back, c);
}

TEST(CreateRequestJSON, ConfigKeysAtTopLevel) {
  CreateRequest req;
  // With no config set there are no embedded keys to merge, and the other two parts are omitted,
  // which leaves an empty object.
  EXPECT_EQ(JSON(req), "{}");

  req.Config = Config{};
  req.Config->Image = "busybox";
  std::string no_host = JSON(req);
  EXPECT_EQ(no_host.find("HostConfig"), std::string::npos);
  // The first 13 characters show that the config's keys open the object directly, with no "Config"
  // wrapper around them.
  EXPECT_EQ(no_host.substr(0, 13), R"({"Hostname":")");
  EXPECT_NE(no_host.find(R"("Image":"busybox")"), std::string::npos);

  req.HostConfig = HostConfig{};
  req.HostConfig->AutoRemove = true;
  req.NetworkingConfig = network::NetworkingConfig{
      std::map<std::string, std::optional<network::EndpointSettings>>{{"mynet", network::EndpointSettings{}}}};
  std::string full = JSON(req);
  // Labels is the last config key written and HostConfig the first of the request's own, so this
  // fragment spans the point where the two objects are joined.
  EXPECT_NE(full.find(R"("Labels":null,"HostConfig":{"Binds":null)"), std::string::npos);
  EXPECT_NE(full.find(R"("NetworkingConfig":{"EndpointsConfig":{"mynet":{"IPAMConfig":null)"), std::string::npos);

  CreateRequest back;
  ASSERT_FALSE(base::json::Unmarshal(full, back));
  ASSERT_TRUE(back.Config && back.HostConfig && back.NetworkingConfig);
  EXPECT_EQ(back.Config->Image, "busybox");
  EXPECT_TRUE(back.HostConfig->AutoRemove);
  // Encoding the decoded copy must give the same text, which covers the keys not checked one by
  // one.
  EXPECT_EQ(JSON(back), full);

  CreateRequest only_host;
  // HostConfig is the request's own key and names no field of the embedded config, so Config must
  // stay unset.
  ASSERT_FALSE(base::json::Unmarshal(R"({"HostConfig":{"Privileged":true}})", only_host));
  EXPECT_FALSE(only_host.Config.has_value());
  EXPECT_TRUE(only_host.HostConfig->Privileged);

  CreateRequest bad;
  // Image belongs to the embedded config and wants a string, so the number has to surface as an
  // error.
  EXPECT_TRUE(base::json::Unmarshal(R"({"Image":5})", bad));
  EXPECT_TRUE(base::json::Unmarshal(R"([])", bad));
  CreateRequest kept = back;
  // A JSON null succeeds but changes nothing, so the copy still encodes to the earlier text.
  ASSERT_FALSE(base::json::Unmarshal("null", kept));
  EXPECT_EQ(JSON(kept), full);
}

TEST(InspectResponseJSON, EmbeddedBase) {
  InspectResponse none;
  // Without the embedded base only the response's own three fields remain, and they are written as
  // null.
  EXPECT_EQ(JSON(none), R"({"Mounts":null,"Config":null,"NetworkSettings":null})");

  // The sample mixes edge cases: SizeRw is present with 0, SizeRootFs is absent, Cmd is a bare
  // string, and the unknown key SomethingNew must not make the decode fail.
  const std::string engine = R"({
    "Id": "c0ffee", "Created": "2024-05-01T10:00:00.5Z", "Path": "sh", "Args": ["-c", "true"],
    "State": {"Status": "exited", "Running": false, "ExitCode": 3, "StartedAt": "x", "FinishedAt": "y",
              "Health": {"Status": "healthy", "FailingStreak": 0,
                         "Log": [{"Start": "2024-05-01T10:00:01Z", "End": "2024-05-01T10:00:02.25+02:00", "ExitCode": 0, "Output": "ok"}]}},
    "Image": "sha256:1", "Name": "/web", "RestartCount": 1,
    "HostConfig": {"NetworkMode": "bridge", "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}]},
                   "RestartPolicy": {"Name": "always", "MaximumRetryCount": 0}, "Memory": 0},
    "GraphDriver": {"Data": {"UpperDir": "/u"}, "Name": "overlay"},
    "SizeRw": 0,
    "Mounts": [{"Type": "volume", "Name": "v", "Source": "/s", "Destination": "/d", "Driver": "local", "Mode": "z", "RW": true, "Propagation": ""}],
    "Config": {"Hostname": "c0ffee", "Cmd": "true", "Image": "busybox", "Labels": {"a": "b"}},
    "NetworkSettings": {"Bridge": "", "Ports": {"80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}]},
                        "IPAddress": "10.88.0.2", "Networks": {"mynet": {"IPAddress": "10.88.0.2", "IPPrefixLen": 16, "Aliases": null}}},
    "SomethingNew": [1, 2]
  })";
  InspectResponse got;
  ASSERT_FALSE(base::json::Unmarshal(engine, got));
  ASSERT_TRUE(got.ContainerJSONBase);
  // This refers into got, so got must keep its base for as long as b is used.
  const ContainerJSONBase& b = *got.ContainerJSONBase;
  EXPECT_EQ(b.ID, "c0ffee");
  EXPECT_EQ(b.Args, (std::vector<std::string>{"-c", "true"}));
  EXPECT_EQ(b.State->ExitCode, 3);
  EXPECT_EQ(b.State->Health->Log->at(0)->Output, "ok");
  // The offset is converted to UTC: 10:00:02.25 at +02:00 is 08:00:02.25Z.
  EXPECT_EQ(base::FormatRFC3339Nano(b.State->Health->Log->at(0)->End.t.value()), "2024-05-01T08:00:02.25Z");
  EXPECT_TRUE(b.HostConfig->RestartPolicy.IsAlways());
  EXPECT_EQ(b.GraphDriver.Data->at("UpperDir"), "/u");
  ASSERT_TRUE(b.SizeRw.has_value());
  EXPECT_EQ(*b.SizeRw, 0);
  EXPECT_EQ(got.Mounts->at(0).Driver, "local");
  // A bare string decodes to a list of one element.
  EXPECT_EQ(got.Config->Cmd, strslice::StrSlice{"true"});
  EXPECT_EQ(got.NetworkSettings->IPAddress, "10.88.0.2");
  EXPECT_EQ(got.NetworkSettings->Ports->at("80/tcp").at(0).HostPort, "8080");
  EXPECT_EQ(got.NetworkSettings->Networks->at("mynet")->IPPrefixLen, 16);

  std::string back = JSON(got);
  EXPECT_EQ(back.substr(0, 14), R"({"Id":"c0ffee")");
  // SizeRw keeps its explicit 0 and ends the base's keys; Mounts follows as the first of the outer
  // ones.
  EXPECT_NE(back.find(R"("SizeRw":0,"Mounts":[)"), std::string::npos);
  EXPECT_EQ(back.find("SizeRootFs"), std::string::npos);
  EXPECT_EQ(back.find("ImageManifestDescriptor"), std::string::npos);
  InspectResponse again;
  ASSERT_FALSE(base::json::Unmarshal(back, again));
  EXPECT_EQ(JSON(again), back);
}

TEST(SummaryJSON, RoundTripAndOmission) {
  const std::string engine = R"([{"Id":"abc","Names":["/web"],"Image":"busybox","ImageID":"sha256:1",
    "ImageManifestDescriptor":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:2","size":10,
                               "platform":{"architecture":"amd64","os":"linux"}},
    "Command":"sh","Created":1700000000,"Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":443,"Type":"tcp"}],
    "SizeRw":0,"Labels":{},"State":"running","Status":"Up 2 seconds","HostConfig":{"NetworkMode":"bridge"},
    "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"10.88.0.3"}}},"Mounts":[]}])";
  std::vector<Summary> list;
  ASSERT_FALSE(base::json::Unmarshal(engine, list));
  ASSERT_EQ(list.size(), 1u);
  const Summary& s = list[0];
  EXPECT_EQ(s.ImageManifestDescriptor->Platform->Architecture, "amd64");
  // The second port has neither IP nor PublicPort, so they decode to an empty string and 0, and
  // both are dropped again when encoded below.
  EXPECT_EQ(s.Ports->at(1), (Port{"", 443, 0, "tcp"}));
  EXPECT_EQ(s.HostConfig.NetworkMode, "bridge");
  std::string back = JSON(s);
  // Here a zero SizeRw is dropped, unlike in InspectResponse, where a present 0 is kept.
  EXPECT_EQ(back.find("SizeRw"), std::string::npos);
  EXPECT_NE(back.find(R"({"PrivatePort":443,"Type":"tcp"})"), std::string::npos);
  // An empty map that was present stays {} and does not turn into null.
  EXPECT_NE(back.find(R"("Labels":{},"State":"running")"), std::string::npos);
  EXPECT_NE(back.find(R"("HostConfig":{"NetworkMode":"bridge"})"), std::string::npos);
  EXPECT_NE(back.find(R"("Mounts":[])"), std::string::npos);
}

TEST(SmallRecordsJSON, Forms) {
  WaitResponse w;
  ASSERT_FALSE(base::json::Unmarshal(R"({"StatusCode":0})", w));
  EXPECT_FALSE(w.Error.has_value());
  EXPECT_EQ(JSON(w), R"({"StatusCode":0})");
  ASSERT_FALSE(base::json::Unmarshal(R"({"Error":{"Message":"boom"},"StatusCode":137})", w));
  EXPECT_EQ(w.Error->Message, "boom");

  EXPECT_EQ(JSON(ExecStartOptions{}), R"({"Detach":false,"Tty":false})");
  // ConsoleSize is written as a two-number array, and the default options above leave it out.
  EXPECT_EQ(JSON(ExecStartOptions{true, true, ConsoleSize{24, 80}}), R"({"Detach":true,"Tty":true,"ConsoleSize":[24,80]})");
  EXPECT_EQ(JSON(ExecOptions{}),
            R"({"User":"","Privileged":false,"Tty":false,"AttachStdin":false,"AttachStderr":false,)"
            R"("AttachStdout":false,"Detach":false,"DetachKeys":"","Env":null,"WorkingDir":"","Cmd":null})");
  ExecInspect ei;
  ASSERT_FALSE(base::json::Unmarshal(R"({"ID":"e1","ContainerID":"c1","Running":true,"ExitCode":0,"Pid":42})", ei));
  EXPECT_EQ(ei.ExecID, "e1");
  EXPECT_EQ(ei.Pid, 42);

  PathStat ps;
  ps.Name = "f";
  // An unset time is written as the first instant of year 1, not as null.
  EXPECT_EQ(JSON(ps), R"({"name":"f","size":0,"mode":0,"mtime":"0001-01-01T00:00:00Z","linkTarget":""})");
  ASSERT_FALSE(base::json::Unmarshal(R"({"name":"g","size":3,"mode":2147484141,"mtime":"2024-01-01T00:00:00.123+01:00"})", ps));
  // The value exceeds 2147483647, so the field has to be unsigned to hold it in 32 bits.
  EXPECT_EQ(ps.Mode, 2147484141u);
  // Converting to UTC crosses the year: midnight at +01:00 is 23:00 on the day before.
  EXPECT_EQ(base::FormatRFC3339Nano(ps.Mtime.t.value()), "2023-12-31T23:00:00.123Z");

  EXPECT_EQ(JSON(CreateResponse{"x"}), R"({"Id":"x","Warnings":null})");
  EXPECT_EQ(JSON(IDResponse{"y"}), R"({"Id":"y"})");
  EXPECT_EQ(JSON(StopOptions{}), "{}");
  EXPECT_EQ(JSON(StopOptions{"SIGINT", 0}), R"({"Signal":"SIGINT","Timeout":0})");

  std::vector<FilesystemChange> changes;
  // Kind 7 has no letter, yet it decodes without error and gives an empty text below.
  ASSERT_FALSE(base::json::Unmarshal(R"([{"Kind":1,"Path":"/a"},{"Kind":7,"Path":"/b"},{"Kind":0,"Path":"/c"}])", changes));
  EXPECT_EQ(changes[0].Kind.String(), "A");
  EXPECT_EQ(changes[1].Kind.String(), "");
  EXPECT_EQ(changes[2].Kind.String(), "C");
  EXPECT_EQ(ChangeDelete.String(), "D");
  EXPECT_EQ(JSON(changes[0]), R"({"Kind":1,"Path":"/a"})");

  TopResponse top;
  ASSERT_FALSE(base::json::Unmarshal(R"({"Titles":["PID","CMD"],"Processes":[["1","sh"]]})", top));
  EXPECT_EQ(top.Processes->at(0).at(1), "sh");
}

}  // namespace
}  // namespace norvak::engineclient::api::types::container
