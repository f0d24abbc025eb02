/*
 * Pins the JSON form of the cluster records in both directions. The first test compares encoded
 * text with exact strings, which fixes key order, key spelling and which empty values are omitted
 * or null. The second decodes a node from loosely written input, then sends a node and a service
 * through encode and decode and relies on the defaulted operator== to notice a lost member.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/json_testing.h"
#include "engineclient/api/types/swarm/node.h"
#include "engineclient/api/types/swarm/secret.h"
#include "engineclient/api/types/swarm/service.h"
#include "engineclient/api/types/swarm/swarm.h"
#include "engineclient/api/types/swarm/task.h"

namespace norvak::engineclient::api::types::swarm {
namespace {

using base::json::testing::JSON;

TEST(SwarmRecords, EncodesKeysAndOmissions) {
  UpdateConfig update;
  Task task;
  TaskSpec plugin;
  // The optional must be engaged before its members can be set through the arrow operator.
  plugin.PluginSpec = runtime::PluginSpec{};
  plugin.PluginSpec->Name = "p";
  plugin.PluginSpec->Disabled = true;
  plugin.Runtime = "plugin";
  ServiceMode global;
  // An empty but engaged struct has to appear as {}, which separates a chosen mode from an absent
  // one.
  global.Global = GlobalService{};
  ConfigReference runtime_ref;
  runtime_ref.Runtime = ConfigReferenceRuntimeTarget{};
  const std::pair<std::string, std::string> cases[] = {
      {JSON(Version{}), "{}"},
      {JSON(Version{7}), R"({"Index":7})"},
      {JSON(Meta{}), R"({"Version":{},"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z"})"},
      {JSON(Annotations{}), R"({"Labels":null})"},
      {JSON(ServiceCreateResponse{}), R"({"Warnings":null})"},
      {JSON(ServiceUpdateResponse{}), R"({"Warnings":null})"},
      {JSON(update), R"({"Parallelism":0,"MaxFailureRatio":0,"Order":""})"},
      {JSON(plugin), R"({"PluginSpec":{"name":"p","disabled":true},"ForceUpdate":0,"Runtime":"plugin"})"},
      {JSON(global), R"({"Global":{}})"},
      {JSON(runtime_ref), R"({"Runtime":{},"ConfigID":"","ConfigName":""})"},
      {JSON(Secret{}),
       R"({"ID":"","Version":{},"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
       R"("Spec":{"Labels":null}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // A task writes its identifier, its embedded Meta and Annotations, and null volumes.
  const std::string t = JSON(task);
  // The first 30 characters end inside the CreatedAt key: 9 for ID, 13 for Version and 8 for the
  // start of the next key.
  EXPECT_EQ(t.substr(0, 30), R"({"ID":"","Version":{},"Created)");
  EXPECT_NE(t.find(R"("UpdatedAt":"0001-01-01T00:00:00Z","Labels":null,"Spec":{"ForceUpdate":0},)"),
            std::string::npos)
      << t;
  // The closing brace in the pattern also proves that Volumes comes last.
  EXPECT_NE(t.find(R"("Volumes":null})"), std::string::npos) << t;
}

TEST(SwarmRecords, DecodesLenientlyAndRoundTrips) {
  Node node;
  // Unmarshal gives a false result on success. The input mixes key cases ("id", "VERSION", "role")
  // and adds an unknown key, which must be ignored.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"id":"n1","VERSION":{"Index":3},"Unknown":1,"Spec":{"Name":"a","Labels":{"k":"v"},"role":"manager"},)"
      R"("ManagerStatus":{"Leader":true},"Description":{"Resources":{"GenericResources":[)"
      R"({"DiscreteResourceSpec":{"Kind":"gpu","Value":2}}]}},"CreatedAt":"2024-01-02T03:04:05.123456789Z"})",
      node));
  EXPECT_EQ(node.ID, "n1");
  EXPECT_EQ(node.Version.String(), "3");
  EXPECT_EQ(node.Spec.Name, "a");
  EXPECT_EQ(node.Spec.Role, "manager");
  ASSERT_TRUE(node.ManagerStatus.has_value());
  EXPECT_TRUE(node.ManagerStatus->Leader);
  // An assertion rather than an expectation, so the index below is not reached with an empty list.
  ASSERT_EQ(node.Description.Resources.GenericResources.size(), 1u);
  EXPECT_EQ(node.Description.Resources.GenericResources[0].DiscreteResourceSpec->Value, 2);
  Node back;
  ASSERT_FALSE(base::json::Unmarshal(JSON(node), back));
  EXPECT_EQ(back, node);

  Service service;
  service.ID = "s";
  service.Spec.TaskTemplate.ContainerSpec = ContainerSpec{};
  service.Spec.TaskTemplate.ContainerSpec->Image = "web:latest";
  service.Spec.TaskTemplate.ContainerSpec->StopGracePeriod = std::chrono::seconds(3);
  service.Spec.Mode.Replicated = ReplicatedService{2};
  // The ratio 0.5 is exact in binary, so the float compares equal after the round trip.
  service.Spec.UpdateConfig = UpdateConfig{1, std::chrono::seconds(1), "pause", {}, 0.5f, "start-first"};
  service.UpdateStatus = UpdateStatus{"updating", Time{base::FromUnixNano(1'700'000'000'000'000'000)}, {}, ""};
  SecretSpec secret;
  secret.Data = {'h', 'i'};
  // Two bytes give three base64 characters and one pad.
  EXPECT_EQ(JSON(secret), R"({"Labels":null,"Data":"aGk="})");
  Service service_back;
  ASSERT_FALSE(base::json::Unmarshal(JSON(service), service_back));
  EXPECT_EQ(service_back, service);
  // Three seconds are 3000000000 nanoseconds.
  EXPECT_NE(JSON(service).find(R"("StopGracePeriod":3000000000)"), std::string::npos);
}

}  // namespace
}  // namespace norvak::engineclient::api::types::swarm
