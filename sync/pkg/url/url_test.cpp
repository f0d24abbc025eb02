/*
 * Tests formatting, validation and comparison of URLs. One table runs each URL through both Format
 * and EnsureValid, since an invalid URL must still be printable. The second test covers the
 * environment and parameters, which the table leaves empty, and then equality and the protocol
 * names.
 */
#include "sync/pkg/url/url.h"

#include <gtest/gtest.h>

namespace norvak::sync::url {
namespace {

// Takes each scalar field as an argument, so that a table row shows the complete URL; the maps
// stay empty.
URL Make(::url::Kind kind, ::url::Protocol protocol, std::string user, std::string host, uint32_t port,
         std::string path) {
  URL u;
  u.set_kind(kind);
  u.set_protocol(protocol);
  u.set_user(user);
  u.set_host(host);
  u.set_port(port);
  u.set_path(path);
  return u;
}

TEST(URLs, FormatAndValidity) {
  using ::url::Forwarding;
  using ::url::Local;
  using ::url::Norvak;
  using ::url::SSH;
  using ::url::Synchronization;
  // An empty invalid text means that the URL must pass validation.
  struct Case {
    URL u;
    std::string formatted, invalid;
  };
  // Rows with port 70000 or an empty host show that Format prints what validation refuses. Kind 5
  // is paired with the local protocol on purpose: a local URL formats as its bare path without a
  // look at the kind, while a Norvak URL of that kind would panic.
  for (const auto& c : std::vector<Case>{
           {Make(Synchronization, Local, "", "", 0, "/home/u/src"), "/home/u/src", ""},
           {Make(Synchronization, Local, "", "", 0, "src"), "src", "local URL with relative path"},
           {Make(Synchronization, Local, "u", "", 0, "/x"), "/x", "local URL with non-empty username"},
           {Make(Synchronization, SSH, "", "h", 0, "p"), "h:p", ""},
           {Make(Synchronization, SSH, "u", "h1", 2222, "/src"), "u@h1:2222:/src", ""},
           {Make(Synchronization, SSH, "", "h", 70000, "p"), "h:70000:p", "SSH URL with invalid port"},
           {Make(Synchronization, Norvak, "root", "web", 0, "/app"), "norvak://root@web/app", ""},
           {Make(Synchronization, Norvak, "", "web", 0, "~/app"), "norvak://web/~/app", ""},
           {Make(Synchronization, Norvak, "", "web", 0, "C:\\data"), "norvak://web/C:\\data", ""},
           {Make(Synchronization, Norvak, "", "web", 0, "app"), "<invalid-norvak-url>", "incorrect first path character"},
           {Make(Synchronization, Norvak, "", "", 0, "/app"), "norvak:///app", "Norvak URL with empty container identifier"},
           {Make(Forwarding, Norvak, "", "web", 0, "tcp::8080"), "norvak://web:tcp::8080", ""},
           {Make(Forwarding, Norvak, "", "web", 0, "udp::53"), "norvak://web:udp::53",
            "invalid forwarding endpoint URL: invalid protocol: udp"},
           {Make(Forwarding, Local, "", "", 0, "unix:relative.sock"), "unix:relative.sock",
            "local Unix domain socket URL with relative path"},
           {Make(static_cast<::url::Kind>(5), Local, "", "", 0, "/x"), "/x", "unsupported URL kind"},
       }) {
    EXPECT_EQ(Format(c.u, ""), c.formatted);
    auto err = EnsureValid(&c.u);
    EXPECT_EQ(err ? err.Message() : "", c.invalid) << c.formatted;
  }
  EXPECT_EQ(EnsureValid(nullptr).Message(), "nil URL");
}

TEST(URLs, EnvironmentShownOnlyWithAPrefixAndOnlyKnownNames) {
  // PATH is not among the names that Format shows, and tlsverify has an empty value, so the lines
  // below cover both the filter and the "true" fallback.
  URL u = Make(::url::Synchronization, ::url::Norvak, "", "web", 0, "/app");
  (*u.mutable_environment())["NORVAK_CONTEXT"] = "ctx";
  (*u.mutable_environment())["PATH"] = "/bin";
  (*u.mutable_parameters())["tlsverify"] = "";
  (*u.mutable_parameters())["host"] = "h";
  EXPECT_EQ(Format(u, ""), "norvak://web/app");
  // Environment comes before parameters, and host before tlsverify, because the order follows the
  // fixed name lists and not the maps.
  EXPECT_EQ(Format(u, " "), "norvak://web/app NORVAK_CONTEXT=ctx host=h tlsverify=true");
  URL other = u;
  EXPECT_TRUE(Equal(&u, &other));
  (*other.mutable_environment())["PATH"] = "/usr/bin";
  // PATH is hidden from the formatted text but still counts in the comparison.
  EXPECT_FALSE(Equal(&u, &other));
  other = u;
  (*other.mutable_parameters())["host"] = "g";
  EXPECT_FALSE(Equal(&u, &other));
  EXPECT_FALSE(Equal(nullptr, nullptr));
  ::url::Protocol p;
  // Protocol names are case-sensitive, so the capital letter makes this one unknown.
  EXPECT_EQ(UnmarshalText("Local", p).Message(), "unknown protocol specification: Local");
  EXPECT_EQ(MarshalText(static_cast<::url::Protocol>(4)), "unknown");
}

}  // namespace
}  // namespace norvak::sync::url
