/*
 * Feeds a table of typed addresses to ParseHost and compares either the normalised address or the
 * full error text.
 */
#include "cli/opts/hosts.h"

#include <gtest/gtest.h>

namespace norvak::cli::opts {
namespace {

TEST(ParseHostTest, NormalisesEveryAddressForm) {
  // An empty err means that the address must be accepted and equal want; otherwise err is the
  // whole message and want is unused.
  struct Case {
    bool tls;
    std::string in, want, err;
  };
  // Two bad ports fail at different points: "port" is refused by the URL parser, with its wording,
  // and the 20-digit number later by the length limit in isDecimal.
  const Case cases[] = {
      {false, "", "npipe:////./pipe/norvak_engine", ""},
      {false, "  \t", "npipe:////./pipe/norvak_engine", ""},
      {true, "", "tcp://127.0.0.1:2376", ""},
      {false, "unix://", "unix:///var/run/norvak.sock", ""},
      {false, "npipe://", "npipe:////./pipe/norvak_engine", ""},
      {false, "npipe:////./pipe/norvakDesktopLinuxEngine", "npipe:////./pipe/norvakDesktopLinuxEngine", ""},
      {false, "unix:///a://b", "", "invalid proto, expected unix: /a://b"},
      {false, "tcp://", "tcp://127.0.0.1:2375", ""},
      {false, "tcp://:7777", "tcp://127.0.0.1:7777", ""},
      {false, "tcp://host", "tcp://host:2375", ""},
      {false, "host:1/path", "tcp://host:1/path", ""},
      {false, "tcp://[::1]", "", "invalid bind address format: [::1]"},
      {false, "tcp://[::1]:", "tcp://[::1]:2375", ""},
      {false, "tcp://h:port", "", "parse \"tcp://h:port\": invalid port \":port\" after host"},
      {false, "tcp://h:99999999999999999999", "", "invalid bind address format: h:99999999999999999999"},
      {false, "tcp://tcp://x", "tcp://x:2375", ""},
      {false, "tcp://a://x", "", "invalid proto, expected tcp: a://x"},
      {false, "ssh://me@host:22", "ssh://me@host:22", ""},
      {false, "fd://3", "fd://3", ""},
      {false, "udp://x", "", "invalid bind address format: udp://x"},
  };
  for (const auto& c : cases) {
    auto got = ParseHost(c.tls, c.in);
    if (c.err.empty()) {
      // ASSERT stops the test here, because the next line reads a value that exists only on
      // success; a mere mismatch lets the remaining rows run.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace norvak::cli::opts
