/*
 * Checks the container tables against outside facts and against each other. Capability names and
 * numbers are compared with the constants of the Linux kernel header, the derived log driver lists
 * with the map they are built from, and the flag patterns with sample texts on both sides of their
 * limits.
 */
#include "cli/command/container/tables.h"

#include <linux/capability.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace norvak::cli::command::container {
namespace {

// Pairs each kernel constant with its own spelling and looks it up by number, so a name in the
// wrong place of the table fails just as a misspelled one does.
TEST(ContainerTablesTest, CapabilityNamesAreTheKernels) {
  struct Kernel {
    int number;
    const char* name;
  };
// The # operator takes the argument before macro expansion, so for CAP_CHOWN the pair is the
// number 0 and the text "CAP_CHOWN".
#define NORVAK_KERNEL_CAP(c) Kernel{c, #c}
  const std::vector<Kernel> kernel = {
      NORVAK_KERNEL_CAP(CAP_CHOWN),          NORVAK_KERNEL_CAP(CAP_DAC_OVERRIDE),    NORVAK_KERNEL_CAP(CAP_DAC_READ_SEARCH),
      NORVAK_KERNEL_CAP(CAP_FOWNER),         NORVAK_KERNEL_CAP(CAP_FSETID),          NORVAK_KERNEL_CAP(CAP_KILL),
      NORVAK_KERNEL_CAP(CAP_SETGID),         NORVAK_KERNEL_CAP(CAP_SETUID),          NORVAK_KERNEL_CAP(CAP_SETPCAP),
      NORVAK_KERNEL_CAP(CAP_LINUX_IMMUTABLE), NORVAK_KERNEL_CAP(CAP_NET_BIND_SERVICE), NORVAK_KERNEL_CAP(CAP_NET_BROADCAST),
      NORVAK_KERNEL_CAP(CAP_NET_ADMIN),      NORVAK_KERNEL_CAP(CAP_NET_RAW),         NORVAK_KERNEL_CAP(CAP_IPC_LOCK),
      NORVAK_KERNEL_CAP(CAP_IPC_OWNER),      NORVAK_KERNEL_CAP(CAP_SYS_MODULE),      NORVAK_KERNEL_CAP(CAP_SYS_RAWIO),
      NORVAK_KERNEL_CAP(CAP_SYS_CHROOT),     NORVAK_KERNEL_CAP(CAP_SYS_PTRACE),      NORVAK_KERNEL_CAP(CAP_SYS_PACCT),
      NORVAK_KERNEL_CAP(CAP_SYS_ADMIN),      NORVAK_KERNEL_CAP(CAP_SYS_BOOT),        NORVAK_KERNEL_CAP(CAP_SYS_NICE),
      NORVAK_KERNEL_CAP(CAP_SYS_RESOURCE),   NORVAK_KERNEL_CAP(CAP_SYS_TIME),        NORVAK_KERNEL_CAP(CAP_SYS_TTY_CONFIG),
      NORVAK_KERNEL_CAP(CAP_MKNOD),          NORVAK_KERNEL_CAP(CAP_LEASE),           NORVAK_KERNEL_CAP(CAP_AUDIT_WRITE),
      NORVAK_KERNEL_CAP(CAP_AUDIT_CONTROL),  NORVAK_KERNEL_CAP(CAP_SETFCAP),         NORVAK_KERNEL_CAP(CAP_MAC_OVERRIDE),
      NORVAK_KERNEL_CAP(CAP_MAC_ADMIN),      NORVAK_KERNEL_CAP(CAP_SYSLOG),          NORVAK_KERNEL_CAP(CAP_WAKE_ALARM),
      NORVAK_KERNEL_CAP(CAP_BLOCK_SUSPEND),  NORVAK_KERNEL_CAP(CAP_AUDIT_READ),      NORVAK_KERNEL_CAP(CAP_PERFMON),
      NORVAK_KERNEL_CAP(CAP_BPF),            NORVAK_KERNEL_CAP(CAP_CHECKPOINT_RESTORE),
  };
#undef NORVAK_KERNEL_CAP
  // Builds against kernel headers with a different last capability stop here, before the names are
  // compared. kLast, the name table and the list above then have to be brought in step together.
  ASSERT_EQ(capability::kLast, CAP_LAST_CAP);
  for (const Kernel& k : kernel) {
    EXPECT_EQ("CAP_" + base::ToUpper(capability::String(k.number)), k.name);
    // The + 1 steps over "ALL" at the front.
    EXPECT_EQ(allLinuxCapabilities().at(k.number + 1), k.name);
  }
  EXPECT_EQ(allLinuxCapabilities().front(), "ALL");
  EXPECT_EQ(allLinuxCapabilities().size(), kernel.size() + 1);
  // One past the last number and one below the first are the nearest values outside the table.
  EXPECT_EQ(capability::String(CAP_LAST_CAP + 1), "unknown");
  EXPECT_EQ(capability::String(-1), "unknown");
}

// The expected drivers are written in sorted order because the list follows the map's key order.
TEST(ContainerTablesTest, LogDriversAndTheirOptions) {
  EXPECT_EQ(builtInLogDrivers(), (std::vector<std::string>{"awslogs", "fluentd", "gcplogs", "gelf", "journald", "json-file",
                                                           "local", "none", "splunk", "syslog"}));
  EXPECT_TRUE(logDriverOptions().at("none").empty());
  const auto& all = allLogDriverOptions();
  // adjacent_find sees only equal neighbours, so a sorted copy is needed to find repeats; the list
  // itself runs in order of first appearance.
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an option listed twice";
  for (const auto& [driver, opts] : logDriverOptions()) {
    for (const std::string& o : opts) EXPECT_NE(std::find(all.begin(), all.end(), o), all.end()) << driver << " " << o;
  }
}

TEST(ContainerTablesTest, FlagPatterns) {
  struct Case {
    // A reference is enough here, since both pattern functions return objects that live until the
    // program ends.
    const base::Regexp& re;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {localhostIPRegexp(), "127.0.0.1", true},      {localhostIPRegexp(), "127.1.2.3", true},
      {localhostIPRegexp(), "::1", true},            {localhostIPRegexp(), "10.0.0.1", false},
      {localhostIPRegexp(), "::1:5", false},         {deviceCgroupRuleRegexp(), "c 1:3 mr", true},
      {deviceCgroupRuleRegexp(), "a *:* rwm", true}, {deviceCgroupRuleRegexp(), "b 8:* rwmr", false},
      {deviceCgroupRuleRegexp(), "d 1:3 r", false},  {deviceCgroupRuleRegexp(), "c 1:3 x", false},
  };
  // The pattern and the text are printed on failure because the loop shares one line among all
  // cases.
  for (const Case& c : cases) EXPECT_EQ(c.re.MatchString(c.text), c.match) << c.re.String() << " " << c.text;
  EXPECT_EQ(acceptedStatsFilters(), std::set<std::string>{"label"});
}

}  // namespace
}  // namespace norvak::cli::command::container
