/*
 * Runs the ports rewriter and the port spec parser over tables of cases. Each rewriter case is
 * built into a small create body with bindings for 80/tcp, rewritten in place, and then compared
 * by the bindings and the port label left in the document. The parser cases compare protocol and
 * port, or look for a piece of the error text.
 */
#include "common/pkg/proxy/ports_rewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::proxy {
namespace {

using jsonedit::Value;

const std::string kLabel = "com.norvak.desktop.ports/80/tcp";

TEST(PortsRewriter, HostBindingsMoveIntoLabels) {
  struct Case {
    std::string name;
    std::string labels;    // the request's labels object, "" for none
    std::string bindings;  // the request's bindings of 80/tcp
    std::string want_bindings;  // "" when 80/tcp is gone
    std::string want_label;     // "" when not set
  };
  // Cases that carry this label take the second scheme; the others take the first, including the
  // one that brings an earlier port label.
  const std::string v2 = R"({"com.norvak.desktop.ports.scheme":"v2"})";
  std::vector<Case> cases = {
      {"all interfaces, fixed port", "", R"([{"HostIp":"","HostPort":"8080"}])",
       R"([{"HostIp":"","HostPort":"8080"}])", ""},
      {"no port", "", R"([{"HostIp":"","HostPort":""}])", R"([{"HostIp":"127.0.0.1","HostPort":""}])", "0.0.0.0:0"},
      {"specific addresses", "", R"([{"HostIp":"192.168.1.10","HostPort":"80"},{"HostIp":"::1","HostPort":"81"}])",
       R"([{"HostIp":"127.0.0.1","HostPort":""}])", "192.168.1.10:80,[::1]:81"},
      {"earlier label kept in front", R"({")" + kLabel + R"(":"1.2.3.4:1"})", R"([{"HostIp":"10.0.0.1","HostPort":"2"}])",
       R"([{"HostIp":"127.0.0.1","HostPort":""}])", "1.2.3.4:1,10.0.0.1:2"},
      {"second scheme, specific address", v2, R"([{"HostIp":"192.168.1.10","HostPort":"80"}])", "",
       "192.168.1.10:80"},
      {"second scheme, all interfaces", v2, R"([{"HostIp":"0.0.0.0","HostPort":"8080"}])",
       R"([{"HostIp":"0.0.0.0","HostPort":"8080"}])", "0.0.0.0:8080"},
      {"second scheme, no address", v2, R"([{"HostIp":"","HostPort":"8080"}])", R"([{"HostIp":"","HostPort":"8080"}])",
       ":8080"},
      {"second scheme, mapped loopback", v2, R"([{"HostIp":"::ffff:127.0.0.1","HostPort":"1"}])",
       R"([{"HostIp":"127.0.0.1","HostPort":"1"}])", "[::ffff:127.0.0.1]:1"},
  };
  for (const auto& c : cases) {
    std::string body = "{" + (c.labels.empty() ? "" : R"("Labels":)" + c.labels + ",") +
                       R"("HostConfig":{"PortBindings":{"80/tcp":)" + c.bindings + "}}}";
    auto doc = Value::Parse(body);
    ASSERT_TRUE(doc.ok()) << body;
    // HostConfig is passed as a part of the very document passed as config, so a rewrite that adds
    // Labels while still using the bindings would show up here.
    ASSERT_FALSE(NewPortsRewriter()->RewritePorts(*doc->Field("HostConfig"), *doc));
    const Value* got = doc->Field("HostConfig")->Field("PortBindings")->Find("80/tcp");
    // A spec that was removed reads as "", which is how the specific address case of the second
    // scheme expects it.
    EXPECT_EQ(got ? got->Serialize() : "", c.want_bindings) << c.name;
    const Value* labels = doc->Field("Labels");
    const Value* label = labels ? labels->Find(kLabel) : nullptr;
    EXPECT_EQ(label ? label->Str() : "", c.want_label) << c.name;
    // With no labels sent and none expected, the document must come back byte for byte, so not
    // even an empty Labels object may appear. Only the fixed port on all interfaces gets here.
    if (c.want_label.empty() && c.labels.empty()) {
      EXPECT_EQ(doc->Serialize(), body) << c.name;
    }
  }
}

TEST(SplitPortSpec, ProtocolAndPort) {
  struct Case {
    std::string spec, proto;
    int port;  // -1: refused
    std::string err;
  };
  std::vector<Case> cases = {
      {"8080", "tcp", 8080, ""},
      {"8080/udp", "udp", 8080, ""},
      {"8080/", "tcp", 8080, ""},
      {"70000/tcp", "", -1, "value out of range"},
      {"abc/tcp", "", -1, "invalid syntax"},
      {"/tcp", "", -1, "invalid port spec \"/tcp\""},
  };
  for (const auto& c : cases) {
    auto got = SplitPortSpec(c.spec);
    if (c.port < 0) {
      ASSERT_FALSE(got.ok()) << c.spec;
      // A substring is enough: "70000/tcp" and "abc/tcp" fail through the same check and differ
      // only in the reason at the end of the message.
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.spec;
    EXPECT_EQ(got->first, c.proto);
    EXPECT_EQ(got->second, c.port);
  }
}

}  // namespace
}  // namespace norvak::proxy
