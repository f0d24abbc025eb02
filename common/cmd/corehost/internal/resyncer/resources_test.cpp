/*
 * Drives the port, network and volume resources through Start, List and Stop and checks what
 * reaches the other side of each. The engine is a fixture that answers by path, so a test decides
 * what a resource learns by the paths it lists, and a path left out reads as an object that does
 * not exist. The port manager, the router and the sharer are in-memory recorders that keep what
 * they were given, so List reflects the earlier calls and a Stop is checked by what is left.
 */
#include "common/cmd/corehost/internal/resyncer/resources.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/client/client_testing.h"

namespace norvak::corehost::resyncer {
namespace {

using engineclient::client::testing::Fixture;
using engineclient::client::testing::JSONReply;
using engineclient::client::testing::RecordedRequest;
using engineclient::client::testing::Reply;

const base::Context kBg = base::Context::Background();

// An engine of canned answers by path (the version prefix and the query left out).
std::unique_ptr<Fixture> engine(std::map<std::string, std::string> answers) {
  // The answers are captured by copy, because the parameter is gone once engine() returns while
  // the fixture goes on answering.
  return std::make_unique<Fixture>([answers](const RecordedRequest& r) {
    std::string path = r.Target.substr(0, r.Target.find('?'));
    // Searching from index 1 skips the leading slash and finds the one after the version, so
    // "/vX/containers/c1/json" becomes "/containers/c1/json".
    path = path.substr(path.find('/', 1));
    auto it = answers.find(path);
    if (it == answers.end()) return JSONReply(404, R"({"message":"no such object"})");
    return JSONReply(200, it->second);
  });
}

// Holds the exposed records in memory instead of opening host ports. The mutex guards held_, and
// both ListExposed and Held hand out copies, so a test can sort or walk the result without the
// lock.
class recordingManager : public exposer::PortManager {
 public:
  base::Error Expose(const base::Context&, const exposer::Record& f) override {
    std::lock_guard l(m_);
    held_.push_back(f);
    return {};
  }
  base::Result<std::vector<exposer::Record>> ListExposed(const base::Context&) override {
    std::lock_guard l(m_);
    return held_;
  }
  base::Error Unexpose(const base::Context&, const exposer::Record& f) override {
    std::lock_guard l(m_);
    // Erases by equality of records: a Stop that asks for a record unequal to the one exposed
    // leaves it held, and the test's check for an empty manager fails.
    std::erase_if(held_, [&](const exposer::Record& h) { return h == f; });
    return {};
  }
  // "proto out-ip:port -> in-ip:port [annotation]" of each record held.
  std::vector<std::string> Held() {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& f : held_) {
      out.push_back(base::Sprintf("%s %s:%d -> %s:%d [%s]", f.Proto, f.OutIp, f.OutPort, f.InIp, f.InPort,
                                  f.Annotation));
    }
    return out;
  }

 private:
  std::mutex m_;
  std::vector<exposer::Record> held_;
};

settings usernet() { return {"usernet", "192.168.65.0/24"}; }

TEST(PortResourceTest, ForwardsOfAContainerOrAService) {
  const std::string web = R"({"Id":"c1","Name":"/web",
    "NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"","HostPort":"8080"}]},
      "Networks":{"none":{"IPAddress":"10.0.0.9"},"isolated":{"IPAddress":"10.0.0.8"},
                  "bridge":{"IPAddress":"10.88.0.5"}}}})";
  // The answers select the path taken: with /containers/c1/json present the id is a container, and
  // without it the 404 leaves /services/c1 to be tried. A service wants its published port on both
  // sides, 8000 to 8000 and not to the target port 80. Its annotation still says
  // norvak-containers, because the namespace comes from the exposer built below and not from the
  // kind of object.
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::vector<std::string> want;
  } cases[] = {
      {"a container's published port is carried to the VM's address",
       {{"/containers/c1/json", web},
        {"/networks/bridge", R"({"Id":"b","Driver":"bridge"})"},
        {"/networks/isolated", R"({"Id":"i","Driver":"bridge","Internal":true})"}},
       {"tcp :8080 -> 192.168.65.3:8080 [norvak-containers/c1]"}},
      {"a service's published port is carried to the first node",
       {{"/nodes", R"([{"ID":"n","Status":{"Addr":"10.1.2.3"}},{"ID":"m","Status":{"Addr":"10.1.2.4"}}])"},
        {"/services/c1", R"({"ID":"c1","Spec":{"Name":"api","EndpointSpec":{"Ports":[
           {"Protocol":"tcp","TargetPort":80,"PublishedPort":8000},
           {"Protocol":"udp","TargetPort":53,"PublishedPort":5353}]}}})"}},
       {"tcp 0.0.0.0:8000 -> 10.1.2.3:8000 [norvak-containers/c1]",
        "udp 0.0.0.0:5353 -> 10.1.2.3:5353 [norvak-containers/c1]"}},
      {"neither a container nor a service: nothing", {{"/nodes", "[]"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine(c.answers);
    auto manager = std::make_shared<recordingManager>();
    auto exposer = exposer::NewExposer(manager, "norvak-containers");
    portResource ports(e->client, exposer, usernet);
    ports.Start(kBg, base::Now(), "c1");
    auto held = manager->Held();
    // Sorting makes the comparison independent of the order in which the forwards were exposed;
    // the wanted lists are therefore written in sorted order, "tcp" before "udp".
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, c.want);
    // With nothing exposed there is no id to list and nothing to stop.
    if (c.want.empty()) continue;
    auto listed = *ports.List(kBg);
    // Compared as a set, since the service has two forwards under the one id and the test does not
    // care whether the id is listed once or twice.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>{"c1"});
    ports.Stop(kBg, base::Now(), "c1");
    EXPECT_TRUE(manager->Held().empty());
    EXPECT_TRUE(ports.List(kBg)->empty());
  }
}

// An engine that stops answering, as one may while corehost stops, holds a Start only until its
// context ends: the resync, and the shutdown that waits for it, go on.
TEST(PortResourceTest, AnEngineThatNeverAnswersHoldsAStartOnlyUntilItsContextEnds) {
  // These three are declared before the fixture and so destroyed after it, because its handler
  // uses them by reference.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto e = std::make_unique<Fixture>([&](const RecordedRequest&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return JSONReply(404, R"({"message":"no such object"})");
  });
  auto manager = std::make_shared<recordingManager>();
  portResource ports(e->client, exposer::NewExposer(manager, "norvak-containers"), usernet);
  // The handler answers only after `release`, which is set once Start has returned, so nothing but
  // the 200 millisecond timeout can end the call. A Start that ignored its context would hang here
  // rather than fail an expectation.
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(200));
  ports.Start(ctx, base::Now(), "c1");
  cancel();
  EXPECT_TRUE(manager->Held().empty());
  {
    // Lets the handler that is still blocked return. Setting the flag under the mutex keeps the
    // handler from missing it between checking the flag and going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
}

// The container's own addresses come from the networks that count, not from "none" or an
// internal one, so the second forwarding scheme reaches the container itself.
TEST(PortResourceTest, AContainersAddressesSkipNoneAndInternalNetworks) {
  auto e = engine({{"/networks/bridge", R"({"Driver":"bridge"})"},
                   {"/networks/isolated", R"({"Driver":"bridge","Internal":true})"},
                   {"/networks/v6", R"({"Driver":"bridge"})"}});
  engineclient::api::types::container::InspectResponse c;
  ASSERT_FALSE(base::json::Unmarshal(R"({"NetworkSettings":{"Networks":{
      "none":{"IPAddress":"10.0.0.9"},"isolated":{"IPAddress":"10.0.0.8"},"container:abc":{"IPAddress":"10.0.0.7"},
      "gone":{"IPAddress":"10.0.0.6"},"bridge":{"IPAddress":"10.88.0.5"},
      "v6":{"IPAddress":"not an address","GlobalIPv6Address":"fd00::5"}}}})",
                                     c));
  // One usable address of each family is left: "bridge" gives the IPv4 and "v6" the IPv6, so the
  // result does not hang on the order of the networks. "container:abc" and "gone" have no answer
  // from the engine and are passed over despite their valid addresses, and the IPv4 text of "v6"
  // does not parse.
  ContainerAddresses a = AddressesOfContainer(kBg, *e->client, c);
  EXPECT_EQ(a.v4, std::optional<std::string>("10.88.0.5"));
  EXPECT_EQ(a.v6, std::optional<std::string>("fd00::5"));
}

// Keeps the routes in place and the calls made.
class recordingRouter : public Router {
 public:
  base::Error AddRouteViaVM(const std::string& ip, int prefix) override {
    calls.push_back("add " + ip + "/" + std::to_string(prefix));
    routes.insert(ip + "/" + std::to_string(prefix));
    return {};
  }
  base::Error RemoveRoutesViaVM(const std::string& ip, int prefix) override {
    calls.push_back("remove " + ip + "/" + std::to_string(prefix));
    routes.erase(ip + "/" + std::to_string(prefix));
    return {};
  }
  bool HasRouteViaVM(const std::string& ip, int prefix) override {
    return routes.contains(ip + "/" + std::to_string(prefix));
  }
  // `calls` is a history that only grows, while `routes` is the present state that HasRouteViaVM
  // reads. Keeping them apart lets a test drop the routes without a remove call, as a restarted VM
  // would.
  std::vector<std::string> calls;
  std::set<std::string> routes;
};

std::unique_ptr<Fixture> networksEngine() {
  // The bogus subnet stands between two good ones to show that it is skipped without losing the
  // one after it. The internal and overlay networks have valid subnets, so only their kind can
  // keep them from being routed.
  return engine({{"/networks/n1", R"({"Id":"n1","Driver":"bridge","IPAM":{"Config":[
                     {"Subnet":"10.89.0.0/24"},{"Subnet":"bogus"},{"Subnet":"fd00:1::/64"}]}})"},
                 {"/networks/internal", R"({"Id":"internal","Driver":"bridge","Internal":true,
                     "IPAM":{"Config":[{"Subnet":"10.90.0.0/24"}]}})"},
                 {"/networks/overlay", R"({"Id":"overlay","Driver":"overlay",
                     "IPAM":{"Config":[{"Subnet":"10.91.0.0/24"}]}})"}});
}

TEST(NetworkResourceTest, ABridgesSubnetsAreRoutedUntilItGoes) {
  auto e = networksEngine();
  auto router = std::make_shared<recordingRouter>();
  networkResource networks(e->client, router);
  // Four ids are started and two routes wanted, both from n1; "missing" gets a 404 and must leave
  // no trace in the calls or the list.
  for (const char* id : {"n1", "internal", "overlay", "missing"}) networks.Start(kBg, base::Now(), id);
  EXPECT_EQ(router->calls, (std::vector<std::string>{"add 10.89.0.0/24", "add fd00:1::/64"}));
  EXPECT_EQ(*networks.List(kBg), std::vector<std::string>{"n1"});

  // A network never provisioned changes nothing.
  networks.Stop(kBg, base::Now(), "internal");
  networks.Stop(kBg, base::Now(), "n1");
  // The history is the same as before plus the two removals, which shows that stopping "internal"
  // made no call and that the bogus subnet is not removed either.
  EXPECT_EQ(router->calls, (std::vector<std::string>{"add 10.89.0.0/24", "add fd00:1::/64", "remove 10.89.0.0/24",
                                                     "remove fd00:1::/64"}));
  EXPECT_TRUE(networks.List(kBg)->empty());
}

// A VM that starts again has a virtual network without the routes: the resync that follows
// routes the engine's networks anew instead of taking them for registered.
TEST(NetworkResourceTest, RoutesLostWithTheVMAreMadeAgainAtTheNextResync) {
  auto e = networksEngine();
  auto router = std::make_shared<recordingRouter>();
  networkResource networks(e->client, router);
  networks.Start(kBg, base::Now(), "n1");
  router->routes.clear();
  // With its routes gone, n1 drops out of List, so ResyncResource finds it running but not
  // registered and calls Start. If List still named n1, the resync would pass it over and the
  // routes would stay missing.
  ASSERT_FALSE(ResyncResource(kBg, base::Now(), networks, {"n1"}));
  EXPECT_EQ(router->routes, (std::set<std::string>{"10.89.0.0/24", "fd00:1::/64"}));
  EXPECT_EQ(*networks.List(kBg), std::vector<std::string>{"n1"});
}

TEST(NetworkResourceTest, ParseSubnet) {
  // A null ip marks a text that must be refused. The prefix is checked against the family of the
  // address: 33 is too long for IPv4 and 129 for IPv6, while 0 is accepted. An empty prefix, a
  // sign or a trailing letter as in "2x" is refused rather than read in part.
  struct Case {
    const char* text;
    const char* ip;
    int prefix;
  } cases[] = {
      {"10.89.0.0/24", "10.89.0.0", 24}, {"fd00::/64", "fd00::", 64}, {"0.0.0.0/0", "0.0.0.0", 0},
      {"10.0.0.0/33", nullptr, 0},       {"fd00::/129", nullptr, 0},  {"10.0.0.0", nullptr, 0},
      {"10.0.0.0/", nullptr, 0},         {"10.0.0.0/2x", nullptr, 0}, {"host/24", nullptr, 0},
      {"10.0.0.0/-1", nullptr, 0},       {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseSubnet(c.text);
    if (!c.ip) {
      EXPECT_FALSE(got.ok()) << c.text;
      // A refused text has no value, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.ip);
    EXPECT_EQ(got->second, c.prefix);
  }
}

// Keeps each call as text and, apart from that, the ids now shared, which List returns. Add does
// not look for duplicates, so a second Add of an id would show up as a second entry.
class recordingSharer : public volumesharer::VolumeSharer {
 public:
  base::Error Add(const base::Context&, base::Time, const std::string& id, const std::string& name,
                  const std::vector<volume::Volume>& volumes) override {
    calls.push_back("add " + id + " " + name + " " + volume::String(volumes));
    ids.push_back(id);
    return {};
  }
  base::Error Remove(const base::Context&, base::Time, const std::string& id) override {
    calls.push_back("remove " + id);
    std::erase(ids, id);
    return {};
  }
  base::Result<std::vector<std::string>> List(const base::Context&) override { return ids; }
  std::string String() const override { return "grpcfuse"; }
  std::vector<std::string> calls, ids;
};

TEST(VolumeResourceTest, ARunningContainersBindsAndThoseItInheritsAreShared) {
  auto e = engine({{"/containers/c1/json", R"({"Id":"c1","Name":"/app","HostConfig":{
                        "Binds":["/host_mnt/c/src:/src"],"VolumesFrom":["data"]}})"},
                   {"/containers/data/json", R"({"Id":"d","Name":"/data","HostConfig":{
                        "Binds":["/host_mnt/c/data:/data:ro"]}})"}});
  auto sharer = std::make_shared<recordingSharer>();
  volumeResource volumes("volumes/grpcfuse", e->client, sharer);
  EXPECT_EQ(volumes.Name(), "volumes/grpcfuse");
  // The resource asks the engine for c1, then for "data", which c1 names in VolumesFrom, and hands
  // the binds of both to the sharer in a single Add under c1.
  volumes.Start(kBg, base::Now(), "c1");
  volumes.Start(kBg, base::Now(), "missing");
  // The unknown container must not reach the sharer. This is an ASSERT because the lines below
  // index calls[0].
  ASSERT_EQ(sharer->calls.size(), 1u);
  EXPECT_TRUE(sharer->calls[0].starts_with("add c1 /app ")) << sharer->calls[0];
  // The test looks for the paths alone, so it does not depend on how volume::String lays out a
  // list.
  EXPECT_NE(sharer->calls[0].find("/src"), std::string::npos) << sharer->calls[0];
  EXPECT_NE(sharer->calls[0].find("/data"), std::string::npos) << sharer->calls[0];
  EXPECT_EQ(*volumes.List(kBg), std::vector<std::string>{"c1"});
  volumes.Stop(kBg, base::Now(), "c1");
  EXPECT_TRUE(volumes.List(kBg)->empty());
}

}  // namespace
}  // namespace norvak::corehost::resyncer
