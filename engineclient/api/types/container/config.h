// The container configuration and the body of a container create.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/time.h"
#include "engineclient/api/types/container/embed.h"
#include "engineclient/api/types/container/hostconfig.h"
#include "engineclient/api/types/network/network.h"

namespace norvak::engineclient::api::types::container {

// The value of a set member: a set of texts travels as an object whose values are {}.
struct Empty {
  // With no members any two values are equal, so comparing two StringSets compares their keys
  // alone.
  friend bool operator==(const Empty&, const Empty&) = default;
};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

using StringSet = std::map<std::string, Empty>;

// Health-check settings; every field left out when empty.
struct HealthcheckConfig {
  Strings Test;
  base::Duration Interval{};
  base::Duration Timeout{};
  base::Duration StartPeriod{};
  base::Duration StartInterval{};
  // 0 counts as empty under the tag below, so a count of 0 is left out and reads the same as one
  // never set.
  int64_t Retries = 0;
  friend bool operator==(const HealthcheckConfig&, const HealthcheckConfig&) = default;
};
// A tag whose name part is empty keeps the member's own name as the key and only adds omitempty.
BOOST_DESCRIBE_STRUCT(HealthcheckConfig, (), (Test, Interval, Timeout, StartPeriod, StartInterval, Retries))
NORVAK_TAGS(HealthcheckConfig, {"Test", R"(json:",omitempty")"}, {"Interval", R"(json:",omitempty")"},
            {"Timeout", R"(json:",omitempty")"}, {"StartPeriod", R"(json:",omitempty")"},
            {"StartInterval", R"(json:",omitempty")"}, {"Retries", R"(json:",omitempty")"})

struct Config {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  nat::PortSet ExposedPorts;
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  Strings Env;
  // Optional, here and for Entrypoint and Shell, so that no command given stays distinct from a
  // command that is an empty list.
  std::optional<strslice::StrSlice> Cmd;
  std::optional<HealthcheckConfig> Healthcheck;
  bool ArgsEscaped = false;
  std::string Image;
  std::optional<StringSet> Volumes;
  std::string WorkingDir;
  std::optional<strslice::StrSlice> Entrypoint;
  bool NetworkDisabled = false;
  std::string MacAddress;
  Strings OnBuild;
  StringMap Labels;
  std::string StopSignal;
  // A timeout of 0 is a value of its own, distinct from no timeout.
  std::optional<int64_t> StopTimeout;
  std::optional<strslice::StrSlice> Shell;
  friend bool operator==(const Config&, const Config&) = default;
};
// Cmd, Volumes and Entrypoint are optional but have no omitempty tag below, while Shell, also
// optional, has one.
BOOST_DESCRIBE_STRUCT(Config, (),
                      (Hostname, Domainname, User, AttachStdin, AttachStdout, AttachStderr, ExposedPorts, Tty,
                       OpenStdin, StdinOnce, Env, Cmd, Healthcheck, ArgsEscaped, Image, Volumes, WorkingDir,
                       Entrypoint, NetworkDisabled, MacAddress, OnBuild, Labels, StopSignal, StopTimeout, Shell))
NORVAK_TAGS(Config, {"ExposedPorts", R"(json:",omitempty")"}, {"Healthcheck", R"(json:",omitempty")"},
            {"ArgsEscaped", R"(json:",omitempty")"}, {"NetworkDisabled", R"(json:",omitempty")"},
            {"MacAddress", R"(json:",omitempty")"}, {"StopSignal", R"(json:",omitempty")"},
            {"StopTimeout", R"(json:",omitempty")"}, {"Shell", R"(json:",omitempty")"})

// The body of a container create: the configuration's keys at the top level.
struct CreateRequest {
  // The type is written with its namespace because the member's own name hides it inside the
  // struct.
  std::optional<container::Config> Config;
  std::optional<container::HostConfig> HostConfig;
  std::optional<network::NetworkingConfig> NetworkingConfig;
};
// The "-" tag keeps Config from being written under a key of its own; the codec below merges its
// fields instead. A request for the image "app" therefore has "Image":"app" at the top level, with
// HostConfig as a nested object beside it.
BOOST_DESCRIBE_STRUCT(CreateRequest, (), (Config, HostConfig, NetworkingConfig))
NORVAK_TAGS(CreateRequest, {"Config", R"(json:"-")"}, {"HostConfig", R"(json:"HostConfig,omitempty")"},
            {"NetworkingConfig", R"(json:"NetworkingConfig,omitempty")"})

}  // namespace norvak::engineclient::api::types::container

namespace norvak::base::json {
// Names the record, the embedded type and the member that holds it. It must be declared before any
// code makes the compiler instantiate the codec of CreateRequest.
template <>
struct Codec<engineclient::api::types::container::CreateRequest>
    : engineclient::api::types::container::EmbeddedOptionalCodec<
          engineclient::api::types::container::CreateRequest, engineclient::api::types::container::Config,
          &engineclient::api::types::container::CreateRequest::Config> {};
}  // namespace norvak::base::json
