// What the VM's half of a bundle holds: its system, network, engine and the Kubernetes
// containers on it, and the cluster's keys and certificates with the private keys redacted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/diagkit/gather/kinds.h"

namespace norvak::osmason::common::diagnostics {

namespace gather = diagkit::gather;

// Names the probes resolve and fetch; tests point them at this machine.
struct Settings {
  std::string registryHost = "registry-1.hub.norvak.com";
  std::string hostInternalName = "host.norvak.internal";
  std::string publicDNS = "8.8.8.8";
  std::string engineSocket = "/var/run/norvak.sock";
  std::string pkiDir = "/run/config/pki";
  std::string root;  // the VM's files ("/etc/os-release", "/proc/stat", ...) are read below it
};

gather::Gatherers systemLinux(const Settings& s);
// budget: the network probe's, made fresh by each request.
gather::Gatherers networkLinux(const Settings& s, std::shared_ptr<gather::sharedTimeout> budget);
gather::Gatherers NorvakItems(const Settings& s);
gather::Gatherers desktopGatherers(const Settings& s);

// "system.json": the VM's system information.
class systemInfo final : public gather::Gatherer {
 public:
  explicit systemInfo(Settings s) : s_(std::move(s)) {}
  void Gather(const base::Context& ctx, gather::ArchiveWriter& w) override;
  std::string String() const override { return "system"; }

 private:
  Settings s_;
};

class kubeNamespaceContainerDetails final : public gather::Gatherer {
 public:
  kubeNamespaceContainerDetails(std::string ns, std::string socket) : namespace_(std::move(ns)), socket_(std::move(socket)) {}
  void Gather(const base::Context& ctx, gather::ArchiveWriter& w) override;
  std::string String() const override { return "kubeNamespaceContainerDetails for namespace " + namespace_; }

 private:
  std::string namespace_;
  std::string socket_;
};

// A private key file: only its PEM blocks' boundary lines, around "<REDACTED>"; a file with no
// whole block becomes "<REDACTED>" alone, as it may hold a key in another form.
class redactedKeyFile final : public gather::Gatherer {
 public:
  redactedKeyFile(std::string prefix, std::string name) : file_(std::move(prefix), std::move(name)) {}
  void Gather(const base::Context& ctx, gather::ArchiveWriter& w) override;
  std::string String() const override { return file_.Name; }

 private:
  gather::File file_;
};

// The readers of the VM's files, each from the file's text.
struct OSRelease {
  std::string name = "Unknown", version = "Unknown";
  bool complete = false;  // both NAME and VERSION were found
};
OSRelease parseOSRelease(std::string_view text);
// Distributor ID and Release of lsb_release -a, over what os-release gave.
void parseLSBRelease(std::string_view text, OSRelease& into);
// The "btime" of /proc/stat, -1 when none.
int64_t parseBootTime(std::string_view text);
struct MemInfo {
  uint64_t total = 0, free = 0;  // bytes
};
MemInfo parseMemInfo(std::string_view text);
struct CPUInfo {
  int64_t threads = 0;
  std::string family, model, stepping, name;
  std::vector<std::string> flags;
};
CPUInfo parseCPUInfo(std::string_view text);
// A hypervisor name from what the VM's files say.
std::string HostHypervisor(const std::string& root);

}  // namespace norvak::osmason::common::diagnostics
