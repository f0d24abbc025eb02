// The dashboard navigation routes: another program asks the desktop user interface to open one
// of its views.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::dashboard {

// Starts the desktop user interface at a destination with its arguments.
using UIOpener = std::function<base::Error(const std::string& page, const std::vector<std::string>& args)>;

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<telemetrylink::Telemetry> tracker, UIOpener electron)
      : tracker(std::move(tracker)), electron(std::move(electron)) {}

  std::vector<ipc::Route> Routes() override;

  base::Error OpenDashboard(const base::Context& ctx);
  base::Error OpenBuildHistory(const base::Context& ctx);
  base::Error OpenBuild(const base::Context& ctx, const std::string& builder, const std::string& node,
                        const std::string& ref);
  base::Error OpenBuildCloud(const base::Context& ctx, const std::string& account, const std::string& builder);
  base::Error OpenProject(const base::Context& ctx, const std::string& project);
  base::Error OpenComposeConfiguration(const base::Context& ctx, const std::string& project);
  base::Error OpenComposeConfigurationPage(const base::Context& ctx, const std::string& project,
                                           const std::string& page);
  base::Error OpenNorvakProject(const base::Context& ctx, const std::string& projectId,
                                const std::string& editRunCommandId, bool createRunCommand);
  base::Error CloneNorvakProject(const base::Context& ctx, const std::string& repo);
  base::Error OpenNorvakHub(const base::Context& ctx, const std::string& entityName, const std::string& entityType,
                            const std::string& tag, const std::string& digest, const std::string& autoRun);
  base::Error OpenDevCloud(const base::Context& ctx, bool createEngine);
  base::Error OpenExtensionsMarketplace(const base::Context& ctx, const std::string& url);
  base::Error OpenExtensionTab(const base::Context& ctx, const std::string& extensionId, const std::string& url);
  base::Error OpenDevEnvironments(const base::Context& ctx, const std::string& url);

 private:
  std::shared_ptr<telemetrylink::Telemetry> tracker;
  UIOpener electron;
};

}  // namespace norvak::corehost::handlers::dashboard
