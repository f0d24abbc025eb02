#include "engineclient/api/types/volume/volume.h"

#include <gtest/gtest.h>

namespace norvak::engineclient::api::types::volume {
namespace {

TEST(VolumeRecords, Encoding) {
  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> encode;
    std::string want;
  };
  ClusterVolumeSpec spec;
  spec.AccessMode = AccessMode{"single", "none", std::nullopt, TypeBlock{}};
  spec.CapacityRange = CapacityRange{};
  spec.Secrets = {{"k", "s"}};
  ClusterVolume cluster;
  cluster.ID = "c1";
  cluster.Version.Index = 4;
  cluster.PublishStatus = {std::nullopt, PublishStatus{"n1", "published", {}}};
  const Case cases[] = {
      {"empty create options are an empty object", [] { return base::json::Marshal(CreateOptions{}); }, "{}"},
      {"a block volume is an empty object; capacity is always written",
       [&] { return base::json::Marshal(spec); },
       R"({"AccessMode":{"Scope":"single","Sharing":"none","BlockVolume":{}},)"
       R"("CapacityRange":{"RequiredBytes":0,"LimitBytes":0},"Secrets":[{"Key":"k","Secret":"s"}]})"},
      {"a cluster volume starts with its identifier and metadata", [&] { return base::json::Marshal(cluster); },
       R"({"ID":"c1","Version":{"Index":4},"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z",)"
       R"("Spec":{},"PublishStatus":[null,{"NodeID":"n1","State":"published"}]})"},
      {"an empty volume writes nulls and leaves out the optional members",
       [] { return base::json::Marshal(Volume{}); },
       R"({"Driver":"","Labels":null,"Mountpoint":"","Name":"","Options":null,"Scope":""})"},
      {"update without a spec", [] { return base::json::Marshal(UpdateOptions{}); }, "{}"},
  };
  for (const auto& c : cases) {
    auto got = c.encode();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(VolumeRecords, DecodingIsLenient) {
  Volume v;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"name":"v1","DRIVER":"local","Status":{"a":1,"b":[true]},"Unknown":3,"Labels":{"k":"v"}})", v));
  EXPECT_EQ(v.Name, "v1");
  EXPECT_EQ(v.Driver, "local");
  EXPECT_FALSE(v.UsageData.has_value());
  EXPECT_EQ(v.Status.at("a"), 1);
  ASSERT_TRUE(v.Labels);
  EXPECT_EQ(v.Labels->at("k"), "v");

  ListResponse list;
  ASSERT_FALSE(base::json::Unmarshal(R"({"Volumes":[null,{"Name":"x","UsageData":{"RefCount":2,"Size":-1}}]})", list));
  ASSERT_TRUE(list.Volumes);
  ASSERT_EQ(list.Volumes->size(), 2u);
  EXPECT_FALSE((*list.Volumes)[0]);
  ASSERT_TRUE((*list.Volumes)[1] && (*list.Volumes)[1]->UsageData);
  EXPECT_EQ((*list.Volumes)[1]->UsageData->RefCount, 2);
  EXPECT_FALSE(list.Warnings);
}

}  // namespace
}  // namespace norvak::engineclient::api::types::volume
