// The engine-wide calls on a fixture engine, and the records they read.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "engineclient/api/types/disk_usage.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"

namespace norvak::engineclient::client {
namespace {

using testing::JSONReply;
using testing::RecordedRequest;
using testing::Reply;

// Exercises the engine-wide calls in three ways: the request each one sends, the error text it
// gives for an answer it cannot decode or a version that is too old, and the JSON keys of the
// records. The first two build a CannedEngine for each case from the one reply it gives, then look
// at the call's result, the recorded requests or both. The record test needs no engine and works
// on the JSON functions directly.
const base::Context kBg = base::Context::Background();

using Engine = testing::CannedEngine;

TEST(SystemRequests, EachCallSendsItsRequest) {
  struct Case {
    std::string name;
    std::string version;
    std::function<base::Error(Client&)> call;
    std::string method;
    std::string target;
  };
  types::BuildCachePruneOptions all;
  all.All = true;
  // Sent as a plain decimal number. The other three sizes stay zero, so the expected query has
  // none of their keys.
  all.KeepStorage = 1073741824;
  types::BuildCachePruneOptions sizes;
  sizes.ReservedSpace = 1;
  // A negative size shows that only zero is left out: the query must hold "max-used-space=-2".
  sizes.MaxUsedSpace = -2;
  sizes.MinFreeSpace = 3;
  sizes.Filters.Add("until", "24h");
  // Gives an empty error for a successful result, so error() is called only on a failed one.
  auto err_of = [](const auto& r) { return r.ok() ? base::Error() : r.error(); };
  const Case cases[] = {
      {"info", "1.48", [](Client& c) { return c.Info(kBg).error(); }, "GET", "/v1.48/info"},
      {"version", "1.48", [](Client& c) { return c.ServerVersion(kBg).error(); }, "GET", "/v1.48/version"},
      {"disk usage without types", "1.48", [](Client& c) { return c.DiskUsage(kBg, {}).error(); }, "GET",
       "/v1.48/system/df"},
      {"disk usage with types", "1.48",
       [](Client& c) { return c.DiskUsage(kBg, {{"volume", "container"}}).error(); }, "GET",
       "/v1.48/system/df?type=volume&type=container"},
      {"build prune defaults", "1.48", [&](Client& c) { return err_of(c.BuildCachePrune(kBg, {})); }, "POST",
       "/v1.48/build/prune?filters="},
      {"build prune all", "1.48", [&](Client& c) { return err_of(c.BuildCachePrune(kBg, all)); }, "POST",
       "/v1.48/build/prune?all=1&filters=&keep-storage=1073741824"},
      {"build prune sizes", "1.48", [&](Client& c) { return err_of(c.BuildCachePrune(kBg, sizes)); }, "POST",
       "/v1.48/build/prune?filters=%7B%22until%22%3A%7B%2224h%22%3Atrue%7D%7D&max-used-space=-2&min-free-space=3&"
       "reserved-space=1"},
      {"build cancel", "1.48", [](Client& c) { return c.BuildCancel(kBg, ""); }, "POST", "/v1.48/build/cancel?id="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty object decodes into each of these records, so a case fails only for its request and
    // not for its answer.
    Engine engine(JSONReply(200, "{}"), tc.version);
    EXPECT_FALSE(tc.call(*engine.client));
    auto reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, tc.method);
    EXPECT_EQ(reqs[0].Target, tc.target);
    // Holds for the POST calls as well: prune and cancel put their arguments in the query and send
    // no body.
    EXPECT_EQ(reqs[0].Body, "");
  }
}

TEST(SystemRequests, FailuresCarryTheirTexts) {
  {
    Engine engine(Reply{200, {{"Content-Type", "text/plain"}}, "not json"});
    auto info = engine.client->Info(kBg);
    ASSERT_FALSE(info.ok());
    // The decoder takes the "n" of "not json" for the start of null, wants "u" next and meets "o".
    EXPECT_EQ(info.error().Message(),
              "Error reading remote info: invalid character 'o' in literal null (expecting 'u')");
  }
  {
    // Valid JSON with a string where a number belongs, so the failure comes from the record's
    // types and not from the syntax.
    Engine engine(JSONReply(200, R"({"ID":"e1","Containers":"many"})"));
    auto info = engine.client->Info(kBg);
    ASSERT_FALSE(info.ok());
    // Only the call's own prefix is compared; the rest of the text belongs to the JSON decoder.
    EXPECT_TRUE(base::HasPrefix(info.error().Message(), "Error reading remote info: ")) << info.error().Message();
  }
  {
    Engine engine(JSONReply(200, R"({"LayersSize":"x"})"));
    auto du = engine.client->DiskUsage(kBg, {});
    ASSERT_FALSE(du.ok());
    EXPECT_TRUE(base::HasPrefix(du.error().Message(), "Error retrieving disk usage: ")) << du.error().Message();
  }
  {
    Engine engine(JSONReply(200, R"({"SpaceReclaimed":"x"})"));
    auto r = engine.client->BuildCachePrune(kBg, {});
    ASSERT_FALSE(r.ok());
    // Prune reports its decoding failure with the disk usage words too, but with a small "e",
    // unlike DiskUsage above.
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), "error retrieving disk usage: ")) << r.error().Message();
  }
  {
    // 1.30 is the last version below the 1.31 that prune asks for.
    Engine engine(JSONReply(200, "{}"), "1.30");
    auto r = engine.client->BuildCachePrune(kBg, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              R"("build prune" requires API version 1.31, but the Norvak daemon API version is 1.30)");
    // The version check has to end the call before the prune is sent, not merely report an error
    // afterwards.
    EXPECT_TRUE(engine.Requests().empty());
  }
  {
    Engine engine(JSONReply(200, R"({"CachesDeleted":["a"],"SpaceReclaimed":12})"));
    auto r = engine.client->BuildCachePrune(kBg, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->SpaceReclaimed, 12u);
  }
}

// Pins key spellings that the member names do not reveal, for writing and for reading.
TEST(SystemRecords, KeysAsTheEngineWritesThem) {
  types::BuildCache cache;
  cache.ID = "c1";
  cache.Parents = std::vector<std::string>{"p1"};
  auto json = base::json::Marshal(cache);
  ASSERT_TRUE(json.ok());
  // The key is written with a leading space, and an unset LastUsedAt is written as null and not
  // left out.
  EXPECT_NE(json->find(R"(" Parents":["p1"])"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("LastUsedAt":null)"), std::string::npos) << *json;
  types::BuildCache decoded;
  ASSERT_FALSE(base::json::Unmarshal(R"({"ID":"c1","Parents":["p1"]})", decoded));
  // The input spells the key without the space, so it matches no member: decoding succeeds and
  // Parents stays unset.
  EXPECT_FALSE(decoded.Parents);

  types::Version version;
  auto vjson = base::json::Marshal(version);
  ASSERT_TRUE(vjson.ok());
  // Platform must be the first key and is written even when its name is empty.
  EXPECT_TRUE(base::HasPrefix(*vjson, R"({"Platform":{"Name":""},)")) << *vjson;

  api::types::system::Info info;
  // Several keys differ from their members in letter case, such as CpuCfsPeriod for CPUCfsPeriod
  // and HttpProxy for HTTPProxy, and must still reach them.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"DriverStatus":[["Backing Filesystem","extfs"]],"CpuCfsPeriod":true,"BridgeNfIp6tables":true,)"
      R"("HttpProxy":"http://p","Runtimes":{"runc":{"path":"runc","status":{"a":"b"}}},"Swarm":{"NodeID":"n"}})",
      info));
  // Stops the test before the optional is dereferenced on the next line.
  ASSERT_TRUE(info.DriverStatus);
  EXPECT_EQ((*info.DriverStatus)[0][1], "extfs");
  EXPECT_TRUE(info.CPUCfsPeriod);
  EXPECT_TRUE(info.BridgeNfIP6tables);
  EXPECT_EQ(info.HTTPProxy, "http://p");
  ASSERT_TRUE(info.Runtimes);
  EXPECT_EQ(info.Runtimes->at("runc").Path, "runc");
  EXPECT_EQ(info.Swarm.NodeID, "n");
}

}  // namespace
}  // namespace norvak::engineclient::client
