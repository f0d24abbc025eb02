// Gatherers that ask the running system's own services for their state over their pipes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/pkg/diagkit/gather/kinds.h"

namespace norvak::diagkit::gather {

inline constexpr const char* kComponent = "DiagkitPKG";

// The pipe path of a service: the pipe folder, the integration-test prefix and name.
std::string PipePath(std::string_view name);

// An error when corehost is not running.
base::Error isBackendProcessRunning();

// A process of the host: id, name and command line (arguments joined by blanks).
struct Process {
  int pid = 0;
  std::string name;
  base::Result<std::string> cmdline = std::string();
};
base::Result<std::vector<Process>> ListProcesses();
// Replaces the process listing (tests only: this machine may run a corehost of its own).
void SetProcessListerForTesting(std::function<base::Result<std::vector<Process>>()> lister);

class BackendGatherer : public Gatherer {
 public:
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "BackendGatherer"; }
};

// Writes corehost's stacks to "backendstacks.log" in the working folder.
class StackGatherer : public Gatherer {
 public:
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "StackGatherer"; }
};

class LifecycleServerGatherer : public Gatherer {
 public:
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "LifecycleServerGatherer"; }
};

class ProxyAPIGatherer : public Gatherer {
 public:
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "ProxyAPIGatherer"; }
};

class VirtualizationAPIGatherer : public Gatherer {
 public:
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "VirtualizationAPIGatherer"; }
};

class fuseVolumeGatherer : public Gatherer {
 public:
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "fuseVolumeGatherer"; }
};

class syncwrightGatherer : public Gatherer {
 public:
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "syncwrightGatherer"; }
};

Gatherers FuseGatherers();
Gatherers VMGatherers();
GathererPtr cadenzaDoctorGatherer();

}  // namespace norvak::diagkit::gather
