/*
 * Pins the JSON form of the image records with fixed samples, so it needs no engine. Each test
 * decodes a sample, checks selected fields and then compares encoded text, either whole or by
 * searching for fragments. Together the samples cover renamed keys, keys left out when empty, null
 * against empty lists, unknown keys and numbers at the edge of their range.
 */
#include "engineclient/api/types/image/image.h"

#include <gtest/gtest.h>

#include "base/json_testing.h"

namespace norvak::engineclient::api::types::image {
namespace {

using base::json::testing::JSON;

TEST(ImageInspectJSON, EngineAnswer) {
  // The sample mixes both manifest kinds, a null Labels, a zero time and the key "Future", which
  // the record does not have and which decoding must pass over without an error.
  const std::string engine = R"({
    "Id": "sha256:abc", "RepoTags": ["localhost/tiny:latest"], "RepoDigests": [], "Parent": "", "Comment": "imported",
    "Created": "2024-06-01T12:00:00.123456789Z", "Author": "",
    "Config": {"Env": ["PATH=/bin"], "Cmd": ["sh"], "Labels": null},
    "Architecture": "amd64", "Os": "linux", "Size": 1234, "VirtualSize": 1234,
    "GraphDriver": {"Name": "overlay", "Data": {"UpperDir": "/x"}},
    "RootFS": {"Type": "layers", "Layers": ["sha256:l1"]},
    "Metadata": {"LastTagTime": "0001-01-01T00:00:00Z"},
    "Manifests": [{"ID": "sha256:m", "Descriptor": {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": "sha256:m", "size": 5},
                   "Available": true, "Size": {"Content": 5, "Total": 9}, "Kind": "image",
                   "ImageData": {"Platform": {"architecture": "arm64", "os": "linux", "variant": "v8"}, "Size": {"Unpacked": 4}, "Containers": ["c1"]}},
                  {"ID": "sha256:a", "Descriptor": {"mediaType": "m", "digest": "sha256:a", "size": 1}, "Available": false,
                   "Size": {"Content": 1, "Total": 1}, "Kind": "attestation", "AttestationData": {"For": "sha256:m"}}],
    "Future": true
  })";
  InspectResponse got;
  ASSERT_FALSE(base::json::Unmarshal(engine, got));
  EXPECT_EQ(got.ID, "sha256:abc");
  EXPECT_FALSE(got.ContainerConfig.has_value());
  EXPECT_EQ(got.Config->Cmd, strslice::StrSlice{"sh"});
  EXPECT_EQ(got.GraphDriver.Name, "overlay");
  EXPECT_EQ(got.RootFS.Layers, std::vector<std::string>{"sha256:l1"});
  EXPECT_TRUE(got.Metadata.LastTagTime.IsZero());
  // Stops the test here if the count is wrong, since the lines below index the list.
  ASSERT_EQ(got.Manifests.size(), 2u);
  EXPECT_EQ(got.Manifests[0].ImageData->Platform.Variant, "v8");
  EXPECT_EQ(got.Manifests[0].Size.Total, 9);
  EXPECT_EQ(got.Manifests[1].AttestationData->For, "sha256:m");

  std::string back = JSON(got);
  EXPECT_EQ(back.find("ContainerConfig"), std::string::npos);
  EXPECT_NE(back.find(R"("Metadata":{"LastTagTime":"0001-01-01T00:00:00Z"})"), std::string::npos);
  EXPECT_NE(back.find(R"("VirtualSize":1234)"), std::string::npos);
  // Kind directly followed by AttestationData shows that the absent ImageData between them was
  // left out rather than written as null.
  EXPECT_NE(back.find(R"("Kind":"attestation","AttestationData":{"For":"sha256:m"}})"), std::string::npos);
  InspectResponse again;
  ASSERT_FALSE(base::json::Unmarshal(back, again));
  // The first encoding has already lost "Future", so the second is compared with it and not with
  // the sample.
  EXPECT_EQ(JSON(again), back);

  // A record with nothing set shows which keys are always written and which disappear.
  InspectResponse empty;
  std::string empty_json = JSON(empty);
  // The opening quote keeps the search from matching the end of "ContainerConfig".
  EXPECT_NE(empty_json.find(R"("Config":null)"), std::string::npos);
  EXPECT_NE(empty_json.find(R"("RootFS":{},"Metadata":{"LastTagTime":"0001-01-01T00:00:00Z"})"), std::string::npos);
  // "Container" carries its closing quote so that it matches that key alone; without it the search
  // would also cover "ContainerConfig", which has its own entry.
  for (const char* omitted : {"Created", "Container\"", "ContainerConfig", "Variant", "OsVersion", "VirtualSize",
                              "Descriptor", "Manifests"}) {
    EXPECT_EQ(empty_json.find(std::string("\"") + omitted), std::string::npos) << omitted;
  }
}

TEST(ImageSummaryJSON, Forms) {
  std::vector<Summary> list;
  // "Names" is unknown to this record, and "VirtualSize" is 0; neither may appear in the expected
  // text below.
  ASSERT_FALSE(base::json::Unmarshal(
      R"([{"Id":"sha256:1","ParentId":"","RepoTags":["a:1"],"RepoDigests":null,"Created":1700000000,"Size":10,)"
      R"("SharedSize":-1,"VirtualSize":0,"Labels":{"k":"v"},"Containers":2,"Names":["x"]}])",
      list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Containers, 2);
  EXPECT_EQ(list[0].SharedSize, -1);
  EXPECT_FALSE(list[0].RepoDigests.has_value());
  // Compared whole, which also fixes the key order to that of the record's description and not
  // that of the input.
  EXPECT_EQ(JSON(list[0]),
            R"({"Containers":2,"Created":1700000000,"Id":"sha256:1","Labels":{"k":"v"},"ParentId":"",)"
            R"("RepoDigests":null,"RepoTags":["a:1"],"SharedSize":-1,"Size":10})");
}

TEST(ImageSmallRecordsJSON, Forms) {
  PruneReport report;
  // The reclaimed size is the largest uint64_t, so a detour through a signed or floating-point
  // type would show.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"ImagesDeleted":[{"Untagged":"a:1"},{"Deleted":"sha256:1"}],"SpaceReclaimed":18446744073709551615})", report));
  EXPECT_EQ(report.ImagesDeleted->at(0), (DeleteResponse{"", "a:1"}));
  EXPECT_EQ(report.SpaceReclaimed, 18446744073709551615ull);
  EXPECT_EQ(JSON(report.ImagesDeleted->at(1)), R"({"Deleted":"sha256:1"})");

  HistoryResponseItem h;
  // The key is spelled "id" on purpose, to check that it still reaches the field tagged "Id".
  ASSERT_FALSE(base::json::Unmarshal(R"({"id":"<missing>","Created":5,"CreatedBy":"sh","Tags":null,"Size":0,"Comment":""})", h));
  EXPECT_EQ(h.ID, "<missing>");
  EXPECT_EQ(JSON(h), R"({"Comment":"","Created":5,"CreatedBy":"sh","Id":"\u003cmissing\u003e","Size":0,"Tags":null})");
}

}  // namespace
}  // namespace norvak::engineclient::api::types::image
