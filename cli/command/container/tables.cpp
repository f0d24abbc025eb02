/*
 * Holds the fixed tables and patterns of the container commands, each built on its first request
 * and handed out by const reference. Two tables are the sources: the capability names and the map
 * of log drivers to options. The capability list, the driver list and the merged option list are
 * derived from them, so a new entry belongs in the source table alone. The heap objects are never
 * deleted, which keeps the references valid even while other statics are destroyed at exit.
 */
#include "cli/command/container/tables.h"

#include <array>

#include "base/strings.h"

namespace norvak::cli::command::container {

namespace capability {

std::string String(Cap c) {
  // The index is the capability number, so the order must not change: 0 is "chown" and 40, kLast,
  // is "checkpoint_restore". Raising kLast without adding a name leaves a null pointer in the last
  // slot, which must not be turned into a std::string.
  static constexpr std::array<const char*, kLast + 1> kNames = {
      "chown",           "dac_override",   "dac_read_search", "fowner",      "fsetid",       "kill",
      "setgid",          "setuid",         "setpcap",         "linux_immutable", "net_bind_service",
      "net_broadcast",   "net_admin",      "net_raw",         "ipc_lock",    "ipc_owner",    "sys_module",
      "sys_rawio",       "sys_chroot",     "sys_ptrace",      "sys_pacct",   "sys_admin",    "sys_boot",
      "sys_nice",        "sys_resource",   "sys_time",        "sys_tty_config", "mknod",     "lease",
      "audit_write",     "audit_control",  "setfcap",         "mac_override", "mac_admin",   "syslog",
      "wake_alarm",      "block_suspend",  "audit_read",      "perfmon",     "bpf",          "checkpoint_restore",
  };
  // Cap is a plain int, so negative numbers have to be caught as well before indexing.
  if (c < 0 || c > kLast) return "unknown";
  return kNames[c];
}

}  // namespace capability

// The map keeps its keys sorted, and both derived lists take their order from that. A driver that
// accepts no options, such as "none", still needs its entry with an empty list, or it would vanish
// from builtInLogDrivers().
const std::map<std::string, std::vector<std::string>>& logDriverOptions() {
  static const auto* opts = new std::map<std::string, std::vector<std::string>>{
      {"awslogs",
       {"max-buffer-size", "mode", "awslogs-region", "awslogs-endpoint", "awslogs-group", "awslogs-create-group",
        "awslogs-datetime-format", "awslogs-multiline-pattern", "awslogs-credentials-endpoint",
        "awslogs-force-flush-interval-seconds", "awslogs-max-buffered-events", "awslogs-format", "awslogs-stream",
        "tag"}},
      {"fluentd",
       {"max-buffer-size", "mode", "env", "env-regex", "labels", "tag", "fluentd-address", "fluentd-async",
        "fluentd-async-connect", "fluentd-buffer-limit", "fluentd-retry-wait", "fluentd-max-retries",
        "fluentd-sub-second-precision"}},
      {"gcplogs",
       {"max-buffer-size", "mode", "env", "env-regex", "labels", "gcp-log-cmd", "gcp-meta-id", "gcp-meta-name",
        "gcp-meta-zone", "gcp-project"}},
      {"gelf",
       {"max-buffer-size", "mode", "gelf-address", "gelf-compression-level", "gelf-compression-type",
        "gelf-tcp-max-reconnect", "gelf-tcp-reconnect-delay", "env", "env-regex", "labels", "tag"}},
      {"journald", {"max-buffer-size", "mode", "env", "env-regex", "labels", "tag"}},
      {"json-file",
       {"max-buffer-size", "mode", "max-file", "max-size", "compress", "labels", "labels-regex", "env", "env-regex",
        "tag"}},
      {"local", {"max-buffer-size", "mode", "max-file", "max-size", "compress"}},
      {"none", {}},
      {"splunk",
       {"max-buffer-size", "mode", "splunk-url", "splunk-token", "splunk-source", "splunk-sourcetype", "splunk-index",
        "splunk-capath", "splunk-caname", "splunk-insecureskipverify", "splunk-format", "splunk-verify-connection",
        "splunk-gzip", "splunk-gzip-level", "tag", "labels", "env", "env-regex"}},
      {"syslog",
       {"max-buffer-size", "mode", "env", "env-regex", "labels", "syslog-address", "syslog-facility", "syslog-format",
        "syslog-tls-ca-cert", "syslog-tls-cert", "syslog-tls-key", "syslog-tls-skip-verify", "tag"}},
  };
  return *opts;
}

// "ALL" takes index 0, so capability n sits at n + 1: CAP_CHOWN, number 0, is at 1, and the list
// has 42 entries.
const std::vector<std::string>& allLinuxCapabilities() {
  static const auto* caps = [] {
    auto* v = new std::vector<std::string>{"ALL"};
    for (capability::Cap c = 0; c <= capability::kLast; ++c) v->push_back("CAP_" + base::ToUpper(capability::String(c)));
    return v;
  }();
  return *caps;
}

const std::vector<std::string>& builtInLogDrivers() {
  static const auto* drivers = [] {
    auto* v = new std::vector<std::string>;
    for (const auto& [name, _] : logDriverOptions()) v->push_back(name);
    return v;
  }();
  return *drivers;
}

const std::vector<std::string>& allLogDriverOptions() {
  static const auto* all = [] {
    auto* v = new std::vector<std::string>;
    std::set<std::string> seen;
    for (const auto& [_, opts] : logDriverOptions()) {
      for (const std::string& o : opts) {
        // insert() reports true only for a name not met before, so an option stays where it first
        // appears: "env" comes in with fluentd and is skipped for gcplogs and the later drivers.
        if (seen.insert(o).second) v->push_back(o);
      }
    }
    return v;
  }();
  return *all;
}

// The $ belongs to the ::1 alternative alone, so "::1" matches while "::1:5" does not.
const base::Regexp& localhostIPRegexp() {
  static const auto* re = new base::Regexp(base::Regexp::MustCompile(R"(((127\.([0-9]{1,3}\.){2}[0-9]{1,3})|(::1)$))"));
  return *re;
}

// Type, then major:minor as digits or *, then one to three access letters, parted by single
// spaces: "c 1:3 mr" fits, "b 8:* rwmr" has one letter too many.
const base::Regexp& deviceCgroupRuleRegexp() {
  static const auto* re = new base::Regexp(base::Regexp::MustCompile(R"(^[acb] ([0-9]+|\*):([0-9]+|\*) [rwm]{1,3}$)"));
  return *re;
}

const std::set<std::string>& acceptedStatsFilters() {
  static const auto* filters = new std::set<std::string>{"label"};
  return *filters;
}

}  // namespace norvak::cli::command::container
