// The desktop application's own files, identity record, folder rights and pipe descriptors.
#pragma once

#include <string>
#include <vector>

#include "common/pkg/diagkit/gather/kinds.h"

namespace norvak::diagkit::gather {

struct DesktopDiagInfo : Gatherer {
  std::string ID, Date, OS, OSLabel, AppVersion, AppChannel, BuildNumber, EngineVersion, ComposeVersion,
      KubernetesVersion, CredHelperVersion, QuarlenVersion;
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override;
  std::string JSON() const;
};

struct appLogs : Gatherer {
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "appLogs"; }
};
struct appACLs : Gatherer {
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "appACLs"; }
};
struct pipeSDDLs : Gatherer {
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "pipeSDDLs"; }
};

std::vector<std::string> allpipes();
Gatherers DesktopItems();
Gatherers desktopGatherers();
Gatherers DesktopDiagItems(const std::string& id);

// The redaction schema of the command-line configuration.
extern const char* const kCLIConfigSchema;

// "PROGRAMFILES" joined with "Norvak" and "cli-plugins".
base::Result<std::string> NorvakCLIPlugins();

}  // namespace norvak::diagkit::gather
