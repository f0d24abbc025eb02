/*
 * Tests how a forward's mode is read from JSON and how a forward encodes and describes itself. The
 * mode cases go through a whole PortForward, so they also cover a missing key, which leaves the
 * mode empty.
 */
#include "common/pkg/backend/ports/ports.h"

#include <gtest/gtest.h>

namespace norvak::backend::ports {
namespace {

TEST(PortForwardMode, ReadsNamesAndLegacyIntegers) {
  struct Case {
    std::string json;
    std::string want;
    std::string err;
  };
  const Case cases[] = {
      {R"({"mode":1})", "IPv4-only", ""},
      {R"({"mode":0})", "Dual-stack", ""},
      {R"({"mode":2})", "IPv6-only", ""},
      {R"({"mode":"IPv6-only"})", "IPv6-only", ""},
      {R"({"mode":"sideways"})", "sideways", ""},
      {R"({"mode":null})", "Dual-stack", ""},
      {R"({"proto":"tcp"})", "", ""},
      {R"({"mode":3})", "", "invalid legacy tunnelry mode value: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh record for each case keeps a mode set by an earlier one from passing as this one's
    // result.
    PortForward f;
    auto err = base::json::Unmarshal(c.json, f);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.Mode.String(), c.want);
  }
  // A boolean fails both the integer and the string decode, so the error of the second one comes
  // back.
  PortForward f;
  EXPECT_TRUE(base::json::Unmarshal(R"({"mode":true})", f));
}

TEST(PortForward, DescribesItselfAndWritesOnlySetKeys) {
  PortForward f;
  f.Proto = "tcp";
  // The empty mode and the zero ports must drop their keys too, leaving just the protocol.
  EXPECT_EQ(*base::json::Marshal(f), R"({"proto":"tcp"})");

  f.Mode = kIPv6Only;
  f.OutIp = "::1";
  f.OutPort = 8080;
  f.InIp = "192.168.65.3";
  f.InPort = 80;
  EXPECT_EQ(f.FamilyProto(), "tcp6");
  EXPECT_EQ(f.String(), "tcp6 forward from ::1:8080 to 192.168.65.3:80");
  f.Annotation = "web";
  EXPECT_EQ(f.String(), "web tcp6 forward from ::1:8080 to 192.168.65.3:80");
  f.Mode = kIPv4Only;
  f.Proto = "udp";
  EXPECT_EQ(f.FamilyProto(), "udp4");
  // Dual-stack adds no digit, so the protocol comes out unchanged.
  f.Mode = kDualStack;
  EXPECT_EQ(f.FamilyProto(), "udp");

  PortForward u;
  u.Proto = "unix";
  u.OutPath = "/a.sock";
  u.InPath = "/b.sock";
  EXPECT_EQ(u.String(), "unix forward from /a.sock to /b.sock");
}

}  // namespace
}  // namespace norvak::backend::ports
