// Errors shown to the user: the error reporter that components call, the display that runs one
// error window at a time, and the window's own small API on the pipe "errorReporter". Every
// error also goes out as a crash report, redacted first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::ipc {
class Handler;
}  // namespace norvak::ipc

namespace norvak::corehost::report {

const errordef::Helper& errs();

// Shows an error to the user and returns the label of the chosen recovery action.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) = 0;
};

class NotifyError {
 public:
  virtual ~NotifyError() = default;
  virtual base::Result<std::string> DisplayError(const base::Context& ctx, const base::Error& err, bool unhandled) = 0;
};

// Starts the error window bound to ctx (ended with it) and returns once it was started.
using WindowOpener = std::function<base::Error(const base::Context& ctx)>;
// Whether any process of the UI program still runs.
using UIRunning = std::function<base::Result<bool>()>;

class errorDisplay : public NotifyError {
 public:
  errorDisplay(bool unattended, std::string socketPath, WindowOpener openErrorWindow, UIRunning uiRunning,
               std::shared_ptr<telemetrylink::Telemetry> tracker);
  base::Result<std::string> DisplayError(const base::Context& ctx, const base::Error& err, bool unhandled) override;

  // How often the exchange looks for the UI program.
  std::chrono::milliseconds pollEvery{100};
  // Served on the error window's server too, so that it can gather a bundle; set before use.
  std::shared_ptr<ipc::Handler> diagnostics;

 private:
  bool unattended;
  std::string socketPath;
  WindowOpener openErrorWindow;
  UIRunning uiRunning;
  std::mutex mutex;
  std::shared_ptr<telemetrylink::Telemetry> tracker;
};

class errorReport : public ErrorReporter {
 public:
  errorReport(std::shared_ptr<NotifyError> notifier, std::shared_ptr<telemetrylink::Telemetry> reports, bool unattended);
  base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) override;

 private:
  std::shared_ptr<NotifyError> notifier;
  std::shared_ptr<telemetrylink::Telemetry> reports;
  bool unattended;
};

// The error and the tab values with secrets and personal data masked, as every crash report
// and the error window carry them.
base::Error Redacted(const base::Error& err);
telemetrylink::Tabs Redacted(const telemetrylink::Tabs& tabs);

// "unattended mode - force original error return".
const base::Error& ErrUnattended();

}  // namespace norvak::corehost::report
