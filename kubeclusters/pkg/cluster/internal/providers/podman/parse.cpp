/*
 * Turns the text that podman prints into versions, facts, subnets and endpoints, without running a
 * program or keeping state. JSON is parsed without exceptions, and fields are reached through
 * member and text, which turn a missing or wrongly typed field into null or an empty text.
 * Unreadable input is therefore an error or a plain false, while a missing optional field falls
 * back to a default. The provider runs the commands and hands their output here, and both endpoint
 * parsers join host and port through the same helper.
 */
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/podman/provider.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman {
namespace {

using json = nlohmann::json;
namespace version = pkg::internal::version;

// Null stands for both a missing key and a value that is not an object, so lookups can be chained
// with one null check per step. The pointer leads into j and is valid only as long as j is.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text(const json* j) { return j && j->is_string() ? j->get<std::string>() : std::string(); }

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and "40000" give
// "[::1]:40000".
std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Signs, spaces and the empty text are refused. The digits are checked but not converted, so
// callers go on using them as text.
bool isDecimal(std::string_view s, size_t maxDigits) {
  return !s.empty() && s.size() <= maxDigits && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Expects exactly "podman version 4.9.3": one line of three parts, the third being the version. A
// trailing word makes four parts and is refused rather than ignored.
base::Result<version::Version> ParseVersion(const std::vector<std::string>& lines) {
  if (lines.size() != 1) return errors::Errorf("podman version should only be one line, got %d", lines.size());
  auto parts = base::Split(lines[0], " ");
  if (parts.size() != 3) return errors::Errorf("podman --version contents should have 3 parts, got %q", lines[0]);
  return version::ParseSemantic(parts[2]);
}

// Display keeps the tag for the user and drops the digest; Full is what podman is given. With a
// digest the tag leaves Full, so "org/node:1.0@sha256:abc" becomes "org/node@sha256:abc" and then
// gets the default registry in front.
SanitizedImage SanitizeImage(const std::string& image) {
  SanitizedImage out{image, image};
  if (const size_t at = image.find("@sha256:"); at != std::string::npos) {
    out.Display = image.substr(0, at);
    // Only the tag goes: a registry's port is a ":" too, before the last "/".
    const size_t slash = out.Display.rfind('/');
    // For "localhost:5000/node" the last colon is at 9 and the slash at 14, so it is a port and
    // stays; in "localhost:5000/node:1.0" the last colon is at 19 and starts a tag.
    const size_t colon = out.Display.rfind(':');
    const bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
    out.Full = out.Display.substr(0, tagged ? colon : std::string::npos) + image.substr(at);
  }
  // A bare name gets "library/" before the registry is added: "busybox" ends as
  // "norvak.io/library/busybox".
  if (out.Full.find('/') == std::string::npos) out.Full = "library/" + out.Full;
  if (const size_t slash = out.Display.find('/'); slash != std::string::npos) {
    // The first component is a registry only if it has a "." or ":" or is "localhost";
    // "kubox/node" has none of these, so "kubox" counts as a path below the default registry.
    const std::string first = out.Display.substr(0, slash);
    if (first.find_first_of(".:") != std::string::npos || first == "localhost") return out;
  }
  out.Full = std::string(kDefaultRegistry) + "/" + out.Full;
  return out;
}

// Only text that is not a JSON object fails. Missing keys read as false, so "{}" from a 4.x podman
// reports no limit as supported.
base::Result<ProviderInfo> ParseInfo(const std::string& text_, const version::Version& v) {
  json j = json::parse(text_, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("invalid character in podman's information");
  const json* host = member(j, "host");
  const json* controllers = host ? member(*host, "cgroupControllers") : nullptr;
  // A missing or malformed controller list answers false for every controller.
  auto has = [&](const char* c) {
    if (!controllers || !controllers->is_array()) return false;
    for (const auto& e : *controllers) {
      if (e.is_string() && e.get<std::string>() == c) return true;
    }
    return false;
  };
  const json* security = host ? member(*host, "security") : nullptr;
  const json* rootless = security ? member(*security, "rootless") : nullptr;
  ProviderInfo info;
  info.Rootless = rootless && rootless->is_boolean() && rootless->get<bool>();
  info.Cgroup2 = text(host ? member(*host, "cgroupVersion") : nullptr) == "v2";
  // Before 4.0 podman does not say which controllers it may use.
  const bool detect = v.AtLeast(version::MustParseSemantic("4.0.0"));
  // Without detection a limit is taken as supported: 3.4.0 reports all three, while 4.3.1 with
  // only "cpu" and "memory" listed reports no pids limit.
  info.SupportsMemoryLimit = !detect || has("memory");
  info.SupportsPidsLimit = !detect || has("pids");
  info.SupportsCPUShares = !detect || has("cpu");
  return info;
}

// Looks first at the storage driver and then at the file system below it, so overlay on xfs
// answers true and overlay on extfs false. Names are compared with their case, and unreadable text
// answers false instead of failing.
bool NeedsDevMapper(const std::string& text_) {
  json j = json::parse(text_, nullptr, false);
  if (j.is_discarded()) return false;
  const json* store = member(j, "store");
  if (!store) return false;
  const std::string driver = text(member(*store, "graphDriverName"));
  if (driver == "btrfs" || driver == "zfs" || driver == "devicemapper") return true;
  const json* status = member(*store, "graphStatus");
  const std::string backing = text(status ? member(*status, "Backing Filesystem") : nullptr);
  return backing == "btrfs" || backing == "xfs" || backing == "zfs";
}

// Reads two layouts: a "subnets" list on the network itself, and lists of ranges under each
// plugin's "ipam". Entries without a text subnet are skipped, so an empty result is a success;
// only text that is no JSON array fails.
base::Result<std::vector<std::string>> ParseSubnets(const std::string& text_) {
  json j = json::parse(text_, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return errors::New("failed to decode networks");
  std::vector<std::string> out;
  // Anything that is not an array is passed over, which lets the nested walks below go without
  // checks of their own.
  auto each = [](const json* list, const auto& f) {
    if (list && list->is_array()) {
      for (const auto& e : *list) f(e);
    }
  };
  for (const auto& network : j) {
    each(member(network, "subnets"), [&](const json& s) {
      if (const json* subnet = member(s, "subnet"); subnet && subnet->is_string()) out.push_back(subnet->get<std::string>());
    });
    each(member(network, "plugins"), [&](const json& plugin) {
      const json* ipam = member(plugin, "ipam");
      each(ipam ? member(*ipam, "ranges") : nullptr, [&](const json& range) {
        each(&range, [&](const json& r) {
          if (const json* subnet = member(r, "subnet"); subnet && subnet->is_string()) out.push_back(subnet->get<std::string>());
        });
      });
    });
  }
  return out;
}

// An object maps "port/protocol" to bindings with text ports; an array holds flat bindings with
// numeric ports. An object without a usable 6443/tcp binding falls through to the error below,
// whereas an array without one gives an empty text, which the caller has to check.
base::Result<std::string> ParseAPIServerPorts(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    for (const auto& [key, bindings] : j.items()) {
      const size_t slash = key.find('/');
      // A key without a "/" counts as tcp, and the case of the protocol does not matter:
      // "6443/TCP" matches.
      const std::string protocol = slash == std::string::npos ? "tcp" : base::ToLower(key.substr(slash + 1));
      const std::string port = key.substr(0, slash);
      // A port that is no number fails the whole answer, even when it is not the one looked for.
      if (!isDecimal(port, 9)) return errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", port);
      if (port != "6443" || protocol != "tcp" || !bindings.is_array()) continue;
      for (const auto& b : bindings) {
        // The first binding that is an object wins; later ones for the same port are not read.
        if (b.is_object()) return joinHostPort(text(member(b, "HostIp")), text(member(b, "HostPort")));
      }
    }
  }
  if (j.is_discarded() || !j.is_array()) {
    return errors::Errorf("invalid network details: %v", j.is_discarded() ? "not JSON" : "not a list of port bindings");
  }
  for (const auto& b : j) {
    const json* container = member(b, "containerPort");
    const json* hostPort = member(b, "hostPort");
    if (!container || !container->is_number_integer() || container->get<int64_t>() != 6443) continue;
    if (text(member(b, "protocol")) != "tcp") continue;
    // A missing or non-numeric host port becomes "0" and the binding still counts as found.
    const std::string port = hostPort && hostPort->is_number_integer() ? std::to_string(hostPort->get<int64_t>()) : "0";
    return joinHostPort(text(member(b, "hostIP")), port);
  }
  return std::string();
}

base::Result<std::string> ParseLegacyAPIServerPort(const std::string& line) {
  auto parts = base::Split(base::TrimSpace(line), "/");
  if (parts.size() != 2) {
    return errors::Errorf("network details should be in the format IP/Port, received: %s", "[" + base::Join(parts, " ") + "]");
  }
  if (!isDecimal(parts[1], 9)) return errors::Errorf("network port not an integer: %v", parts[1]);
  return joinHostPort(parts[0], parts[1]);
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman
