#include <signal.h>

#include <future>

#include "base/process.h"
#include "common/cmd/corehost/internal/config/config.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::config {

std::string FrontendExecutable() { return paths::InstallPaths().FrontendExecutable(); }

std::shared_ptr<report::ErrorReporter> NewErrorReporter(std::shared_ptr<electron::Launcher> ui,
                                                        std::shared_ptr<telemetrylink::Telemetry> telemetry,
                                                        bool unattended, std::shared_ptr<ipc::Handler> diagnostics) {
  const std::string pipe = services::HostPipe("errorReporter");
  // The window lives as long as the exchange: its context ending kills it.
  report::WindowOpener open = [unattended, pipe](const base::Context& ctx) -> base::Error {
    if (unattended) return {};
    const std::string exe = FrontendExecutable();
    if (exe.empty()) return base::Error::New("the desktop UI program is not installed");
    std::promise<base::Error> started;
    auto result = started.get_future();
    base::ProcessTasks().Go("error window", [exe, pipe, ctx, &started](const base::Context&) {
      base::Command cmd(ctx, exe, {"--name=error-dialog", "--socket=" + pipe});
      cmd.Path = exe;
      cmd.CancelSignal = SIGTERM;
      base::Error err = cmd.Start();
      started.set_value(err);
      if (!err) cmd.Wait().IgnoreError();
    });
    return result.get();
  };
  auto display = std::make_shared<report::errorDisplay>(unattended, pipe, open, [ui] { return ui->IsRunning(); },
                                                        telemetry);
  display->diagnostics = std::move(diagnostics);
  return std::make_shared<report::errorReport>(display, telemetry, unattended);
}

}  // namespace norvak::corehost::config
