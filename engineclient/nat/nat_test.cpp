/*
 * Pins down the results and exact error texts of the port parser, and the JSON forms of port sets
 * and maps. Most tests loop over a table of cases and print the input text with a failure, so that
 * the failing row can be found.
 */
#include "engineclient/nat/nat.h"

#include <gtest/gtest.h>

namespace norvak::engineclient::nat {
namespace {

TEST(ParsePortSpec, Mappings) {
  struct Case {
    std::string spec;
    std::vector<PortMapping> want;
  };
  const Case cases[] = {
      {"80", {{"80/tcp", {"", ""}}}},
      {"8080:80", {{"80/tcp", {"", "8080"}}}},
      {"127.0.0.1::80", {{"80/tcp", {"127.0.0.1", ""}}}},
      {"127.0.0.1:8080:80/udp", {{"80/udp", {"127.0.0.1", "8080"}}}},
      {"[::1]:8080:80", {{"80/tcp", {"::1", "8080"}}}},
      {"::1:8080:80", {{"80/tcp", {"::1", "8080"}}}},
      {"8000-8002:80-82", {{"80/tcp", {"", "8000"}}, {"81/tcp", {"", "8001"}}, {"82/tcp", {"", "8002"}}}},
      {"8000-8010:80", {{"80/tcp", {"", "8000-8010"}}}},
      {"80/TCP", {{"80/tcp", {"", ""}}}},
      {"53/sctp", {{"53/sctp", {"", ""}}}},
      {"0", {{"0/tcp", {"", ""}}}},
      {"1-2-3", {{"1/tcp", {"", ""}}, {"2/tcp", {"", ""}}}},
  };
  for (const Case& c : cases) {
    auto got = ParsePortSpec(c.spec);
    // The assertion ends the test here on failure, before the value of a failed result is read.
    ASSERT_TRUE(got.ok()) << c.spec << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.spec;
  }
}

TEST(ParsePortSpec, Errors) {
  struct Case {
    std::string spec;
    std::string want;
  };
  // In the last row ParsePortSpec quotes the address as [::1, and the wrapped error quotes it
  // again with the colon appended for SplitBracketedHost.
  const Case cases[] = {
      {"8000-8001:80-82", "invalid ranges specified for container and host Ports: 80-82 and 8000-8001"},
      {"80/http", "invalid proto: http"},
      {"80/HTTP", "invalid proto: HTTP"},
      {"70000", "invalid containerPort: 70000"},
      {"90-80", "invalid containerPort: 90-80"},
      {"abc", "invalid containerPort: abc"},
      {"x:80", "invalid hostPort: x"},
      {"256.1.1.1:80:80", "invalid IP address: 256.1.1.1"},
      {"", "no port specified: <empty>"},
      {"1.2.3.4:8080:", "no port specified: 1.2.3.4:8080:<empty>"},
      {"[::1:8080:80", "invalid IP address [::1: address [::1:: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = ParsePortSpec(c.spec);
    ASSERT_FALSE(got.ok()) << c.spec;
    EXPECT_EQ(got.error().Message(), c.want) << c.spec;
  }
}

TEST(ParsePortSpecs, SharedPortKeepsBindingOrder) {
  auto got = ParsePortSpecs({"8080:80", "9090:80"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->exposed, PortSet({"80/tcp"}));
  EXPECT_EQ(got->bindings, (PortMap{{"80/tcp", {{"", "8080"}, {"", "9090"}}}}));

  // The first specification is good, yet the call as a whole fails with the error of the second.
  auto bad = ParsePortSpecs({"80", "80/http"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid proto: http");
}

TEST(PortRange, Readers) {
  struct Case {
    std::string text;
    uint64_t first, last;
    std::string err;
  };
  // For -1 the error quotes an empty text, because the split at the dash leaves nothing in front
  // of it.
  const Case cases[] = {
      {"80", 80, 80, ""},
      {"80-90", 80, 90, ""},
      {"1-2-3", 1, 2, ""},
      {"", 0, 0, "empty string specified for ports"},
      {"90-80", 0, 0, "invalid range specified for port: 90-80"},
      {"65536", 0, 0, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"-1", 0, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"8a", 0, 0, "strconv.ParseUint: parsing \"8a\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParsePortRange(c.text);
    // An empty err marks a row that must parse; first and last are compared only for those.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got->first, c.first) << c.text;
      EXPECT_EQ(got->second, c.last) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
  // Unlike ParsePortRange, these two read an empty text as 0.
  EXPECT_EQ(*ParsePortRangeToInt(""), std::make_pair(0, 0));
  EXPECT_EQ(*ParsePort(""), 0);
  EXPECT_EQ(*ParsePort("443"), 443);
  EXPECT_FALSE(ParsePort("80-90").ok());
}

TEST(Port, PartsAndNewPort) {
  struct Case {
    std::string text, proto, port;
    int n;
  };
  // Int gives 0 for 80-90 because it reads a single number, and 53/UDP keeps its upper case
  // because only ParsePortSpec lowers the protocol.
  const Case cases[] = {
      {"80/tcp", "tcp", "80", 80},
      {"80-90/tcp", "tcp", "80-90", 0},
      {"53/UDP", "UDP", "53", 53},
      {"80", "tcp", "80", 80},
      {"80/", "tcp", "80", 80},
      {"/tcp", "", "", 0},
      {"", "", "", 0},
      {"1/udp/x", "udp", "1", 1},
  };
  for (const Case& c : cases) {
    Port p(c.text);
    EXPECT_EQ(p.Proto(), c.proto) << c.text;
    EXPECT_EQ(p.PortPart(), c.port) << c.text;
    EXPECT_EQ(p.Int(), c.n) << c.text;
  }
  EXPECT_EQ(*Port("80-90/tcp").Range(), std::make_pair(80, 90));
  // The leading zero goes because NewPort prints the number it parsed.
  EXPECT_EQ(NewPort("udp", "053")->str(), "53/udp");
  EXPECT_EQ(NewPort("tcp", "80-90")->str(), "80-90/tcp");
  EXPECT_EQ(NewPort("tcp", "")->str(), "0/tcp");
  EXPECT_FALSE(NewPort("tcp", "x").ok());
}

TEST(PortJSON, SetAndMapForms) {
  PortSet set{"80/tcp", "53/udp"};
  // Ports are ordered as texts, so 53/udp comes out before 80/tcp although it was listed second.
  EXPECT_EQ(*base::json::Marshal(set), R"({"53/udp":{},"80/tcp":{}})");
  PortSet back;
  // The returned error converts to false on success.
  ASSERT_FALSE(base::json::Unmarshal(R"({"80/tcp":{},"443/tcp":{}})", back));
  EXPECT_EQ(back, PortSet({"443/tcp", "80/tcp"}));

  PortMap map{{"80/tcp", {{"127.0.0.1", "8080"}}}};
  EXPECT_EQ(*base::json::Marshal(map), R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]})");
  PortMap decoded;
  // The key hostip must fill HostIP despite its different case, and null must give an entry with
  // an empty list.
  ASSERT_FALSE(base::json::Unmarshal(R"({"80/tcp":[{"hostip":"::","HostPort":"1"}],"9/udp":null})", decoded));
  EXPECT_EQ(decoded.at("80/tcp"), (std::vector<PortBinding>{{"::", "1"}}));
  EXPECT_TRUE(decoded.at("9/udp").empty());
}

}  // namespace
}  // namespace norvak::engineclient::nat
