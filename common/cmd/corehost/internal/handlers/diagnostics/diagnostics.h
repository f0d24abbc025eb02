// The diagnostics routes: corehost runs medicor as a child, one run at a time and detached
// from the request that started it, and the caller polls for the outcome, which is handed
// out exactly once. Gather, upload and cancel are the host's alone: a process in the VM must
// not be able to have the user's host diagnostics gathered and uploaded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::diagnostics {

using State = std::string;
inline const State kNotStarted = "notStarted", kRunning = "running", kReady = "ready";

// medicor's combined output is kept up to its last this many bytes.
inline constexpr size_t kOutputLimit = 1 << 20;

struct Bundle {
  std::string Id;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(Bundle, (), (Id, Path))
NORVAK_TAGS(Bundle, {"Id", R"(json:"id")"}, {"Path", R"(json:"path")"})

struct Status {
  std::string State;
};
BOOST_DESCRIBE_STRUCT(Status, (), (State))
NORVAK_TAGS(Status, {"State", R"(json:"state")"})

class cmdLauncher {
 public:
  virtual ~cmdLauncher() = default;
  // Runs the program under ctx (killed when it ends) and returns its combined output (the last
  // kOutputLimit bytes) and its exit error.
  virtual base::Partial<std::string> run(const base::Context& ctx, const std::string& path,
                                                  const std::vector<std::string>& args) = 0;
};

class launcher final : public cmdLauncher {
 public:
  base::Partial<std::string> run(const base::Context& ctx, const std::string& path,
                                          const std::vector<std::string>& args) override;
};

class Handler : public ipc::Handler {
 public:
  // path: medicor's full path ("" when the installation is not known).
  Handler(std::string path, std::shared_ptr<cmdLauncher> l);
  ~Handler() override;
  std::vector<ipc::Route> Routes() override;

  base::Result<Bundle> GatherDiagnostics(const base::Context& ctx);
  base::Error UploadDiagnostics(const base::Context& ctx, const std::string& id, const std::string& path);
  void CancelDiagnostics(const base::Context& ctx);
  base::Result<State> GetDiagnosticsStatus(const base::Context& ctx);

 private:
  base::Error updateHandlerStatusToRunning();
  void setStatus(State s);
  base::Error launch(std::vector<std::string> args);

  base::CancelFunc cancel = [] {};
  std::mutex mutex;
  std::shared_ptr<cmdLauncher> launcher_;
  std::string path;
  State status = kNotStarted;
  std::shared_ptr<base::Error> result;
  // The background runs; joined when the handler goes.
  base::TaskGroup runs_;
};

// The handler of the installed medicor.
std::unique_ptr<Handler> NewHandler();

}  // namespace norvak::corehost::handlers::diagnostics
